/*
 * Gives each test a fresh ServiceTable that points only at services on loopback addresses. SetUp
 * fills the table and routes reputation and geolocation requests to per-address replies held in
 * two maps. It also sets all four echo services to agree on A and the IPv6 echo to answer 404.
 * Tests change answers through voteFor, setRep and setGeo before calling the code under test.
 */
#pragma once
// The fixture of the IP-analysis tests that ask services: four echo services
// that vote, the IPv6 echo, the reputation and geolocation services (answers
// set per queried address), and the system and own DNS servers, all on this
// machine and named by the fixture's service table.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "ipinfo/ipinfo.hpp"
#include "ipinfo/testenv.hpp"

namespace ipinfotest {

using testenv::HttpsService;
using testenv::Reply;

inline const std::string A = "203.0.113.7";
inline const std::string B = "198.51.100.9";
inline const std::string kResolver = "198.51.100.53";

// A page in trace form, where the address sits on an ip= line among other key=value lines.
inline std::string trace(const std::string& ip) { return "fl=1f1\nh=1.1.1.1\nip=" + ip + "\nts=1700000000.1\nvisit_scheme=https\n"; }

class Ipinfo : public ::testing::Test {
 protected:
  HttpsService e1{"127.0.0.2"}, e2{"127.0.0.3"}, e3{"127.0.0.4"}, e4{"127.0.0.5"};
  HttpsService six{"::1"}, rep{"127.0.0.6"}, geo{"127.0.0.7"};
  testenv::DnsServer sysDns, ownDns;
  ipinfo::ServiceTable table;

  // Guards both reply maps, because the handlers read them on the services' threads while the test
  // body writes them.
  std::mutex mu;
  std::map<std::string, Reply> repReplies, geoReplies;  // by address

  void SetUp() override {
    // Only e4 is asked at the trace path; the external list used by ExternalIP holds just the
    // first three.
    table.visible = {e1.URL(), e2.URL(), e3.URL(), e4.URL("/cdn-cgi/trace")};
    table.external = {e1.URL(), e2.URL(), e3.URL()};
    table.ipv6Echo = six.URL();
    table.whoami = "whoami.quarn.test";
    table.reputation = rep.URL("");
    table.reputationDomain = "rep.quarn.test";
    table.geo = geo.URL("");
    table.dnsServers = {ownDns.Addr()};
    table.systemDNS = sysDns.Addr();
    table.extraCA = testenv::ClientCA();

    rep.Handle([this](const httplib::Request& req) {
      std::lock_guard lk(mu);
      // Strips "/v2/" to get the address. min keeps substr in range for a path shorter than four
      // characters, which then looks up the empty key. Unknown addresses get 404.
      auto it = repReplies.find(req.path.substr(std::min<size_t>(req.path.size(), 4)));  // "/v2/<addr>"
      return it != repReplies.end() ? it->second : Reply{.status = 404, .body = "no such page"};
    });
    geo.Handle([this](const httplib::Request& req) {
      std::lock_guard lk(mu);
      auto it = geoReplies.find(req.get_param_value("q"));
      return it != geoReplies.end() ? it->second : Reply{.status = 404, .body = "no such page"};
    });
    voteFor(A);
    six.Set(Reply{.status = 404});
  }

  // The same address in four wrappings, so every vote depends on trimming and on parsing the trace
  // page.
  void voteFor(const std::string& ip) {
    e1.Set(Reply{.body = ip + "\n"});
    e2.Set(Reply{.body = ip});
    e3.Set(Reply{.body = " " + ip + " \n"});
    e4.Set(Reply{.body = trace(ip)});
  }

  void setRep(const std::string& ip, Reply r) {
    std::lock_guard lk(mu);
    repReplies[ip] = std::move(r);
  }
  void setGeo(const std::string& ip, Reply r) {
    std::lock_guard lk(mu);
    geoReplies[ip] = std::move(r);
  }

  // A complete reputation reply for A.
  static std::string repJSON(const std::string& ip) {
    return R"({"status":"ok",")" + ip +
           R"(":{"asn":"AS64500","provider":"Example Net","organisation":"Example Org","country":"Germany",)"
           R"("isocode":"DE","region":"Hesse","city":"Frankfurt am Main","timezone":"Europe/Berlin",)"
           R"("proxy":"Yes","type":"Hosting","risk":66}})";
  }
  static std::string geoJSON() {
    return R"({"hostname":"static-7.host.example.net","company":"Geo Co","asn":"AS64501 Geo Co GmbH",)"
           R"("city":"Berlin","region":"Berlin","country":"Germany","timezone":"Europe/Berlin","extra":{"x":1}})";
  }
};

}  // namespace ipinfotest
