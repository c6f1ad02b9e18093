// The program for the leak tests: quarn-vpn's own entry point in a process of
// its own, run by the test inside its lab, with its look-ups sent to local
// services instead of the internet's. The IP echo services answer the
// server's address while one of the program's tunnel links exists and the
// home address otherwise, as the real ones would; everything else (filters,
// groups, the freezer, the cores, the children it starts) is the program's.
//
//   leak_program <data folder> <resolver file>
//
// The resolver file stands for /etc/resolv.conf (the lab's own copy).
#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/entry.hpp"
#include "engine/resolvconf.hpp"
#include "engine/routes.hpp"
#include "ipinfo/ipinfo.hpp"
#include "ipinfo/testenv.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
constexpr const char* kServerIP = "203.0.113.5";
constexpr const char* kHomeIP = "198.51.100.7";

bool tunnelLink() {
  return ::if_nametoindex(engine::kXrayAdapter) != 0 || ::if_nametoindex(engine::kAWGAdapter) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: leak_program <data folder> <resolver file>\n");
    return 2;
  }
  std::string data = argv[1];
  engine::ResolvConfPath() = argv[2];

  using testenv::HttpsService;
  using testenv::Reply;
  std::vector<std::unique_ptr<HttpsService>> echo;
  auto dns = std::make_unique<testenv::DnsServer>();
  ipinfo::ServiceTable t = ipinfo::DefaultServices();
  t.external.clear();
  for (int i = 0; i < 3; i++) {
    std::string ip = "127.0.0." + std::to_string(i + 2), name = "e" + std::to_string(i + 1) + ".quarn.test";
    echo.push_back(std::make_unique<HttpsService>(ip));
    echo.back()->Handle([](const httplib::Request&) {
      return Reply{.body = std::string(tunnelLink() ? kServerIP : kHomeIP) + "\n"};
    });
    dns->A(name, ip);
    t.external.push_back(echo.back()->NamedURL(name));
  }
  auto geo = std::make_unique<HttpsService>("127.0.0.7");
  auto rep = std::make_unique<HttpsService>("127.0.0.6");
  geo->Set(Reply{.status = 404});
  rep->Set(Reply{.status = 404});
  auto tcp = std::make_unique<testsupport::Listener>("127.0.0.9");
  t.visible = t.external;
  t.geo = geo->URL("");
  t.reputation = rep->URL("");
  t.dnsServers = {dns->Addr()};
  t.systemDNS = dns->Addr();
  t.extraCA = testenv::ClientCA();
  ipinfo::SetServices(t);

  auto& tm = app::Timing();
  tm.probeWindow = 3s;
  tm.probePause = 100ms;
  tm.probeRequest = 1s;
  tm.probeDNS = 1s;
  tm.probeTCP = 1s;
  tm.probeTCPHold = 500ms;
  tm.probeTCPAddr = "127.0.0.9:" + std::to_string(tcp->Port());
  tm.geoDelay = 0ms;
  tm.geoPeriod = 60s;
  tm.geoLookup = 1s;
  auto& g = app::GuardTimes();
  g.ipFirst = 100ms;
  g.ipPeriodOn = 400ms;
  g.ipPeriodOff = 400ms;
  g.wakePause = 50ms;
  g.tick = 150ms;
  g.reevalEvery = 2;
  g.stable = 1s;
  g.confirmLimit = 3s;

  // No desktop: no tray, no window, no browser of the user's.
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "SUDO_UID", "PKEXEC_UID",
                        "DBUS_SESSION_BUS_ADDRESS"})
    testsupport::UnsetEnv(v);
  int code = app::Main("quarn-vpn", {"-nowindow", "-data", data, "-port", "0"});
  echo.clear();
  geo.reset(), rep.reset(), dns.reset(), tcp.reset();
  std::fflush(nullptr);
  // The program's request threads end with the process, as in quarn-vpn.
  std::_Exit(code);
}
