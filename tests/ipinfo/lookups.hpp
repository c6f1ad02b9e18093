#pragma once
// The program's look-ups sent to services on this machine's loopback, for
// the drivers that run the program's own entry point in a lab: three IP echo
// services by name (e1..e3.quarn.test on 127.0.0.2-4, each answering what
// `visible` says at the moment), geolocation and reputation that know
// nothing (404), and the name server for those names; `table` names them,
// for the program's options. Everything goes with the object.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipinfo/ipinfo.hpp"
#include "ipinfo/testenv.hpp"

namespace testenv {

struct LocalLookups {
  std::vector<std::unique_ptr<HttpsService>> echo;
  std::unique_ptr<HttpsService> geo, rep;
  std::unique_ptr<DnsServer> dns;
  ipinfo::ServiceTable table;

  explicit LocalLookups(std::function<std::string()> visible) {
    dns = std::make_unique<DnsServer>();
    ipinfo::ServiceTable t = ipinfo::DefaultServices();
    t.external.clear();
    for (int i = 0; i < 3; i++) {
      std::string ip = "127.0.0." + std::to_string(i + 2), name = "e" + std::to_string(i + 1) + ".quarn.test";
      echo.push_back(std::make_unique<HttpsService>(ip));
      echo.back()->Handle([visible](const httplib::Request&) { return Reply{.body = visible() + "\n"}; });
      dns->A(name, ip);
      t.external.push_back(echo.back()->NamedURL(name));
    }
    geo = std::make_unique<HttpsService>("127.0.0.7");
    rep = std::make_unique<HttpsService>("127.0.0.6");
    geo->Set(Reply{.status = 404});
    rep->Set(Reply{.status = 404});
    t.visible = t.external;
    t.geo = geo->URL("");
    t.reputation = rep->URL("");
    t.dnsServers = {dns->Addr()};
    t.systemDNS = dns->Addr();
    t.extraCA = ClientCA();
    table = std::move(t);
  }
};

}  // namespace testenv
