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
#include "ipinfo/lookups.hpp"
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

  auto lookups = std::make_unique<testenv::LocalLookups>(
      [] { return std::string(tunnelLink() ? kServerIP : kHomeIP); });
  auto tcp = std::make_unique<testsupport::Listener>("127.0.0.9");

  app::AppOptions opts;
  opts.services = lookups->table;
  auto& tm = opts.connect;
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
  auto& g = opts.guard;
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
  int code = app::Main("quarn-vpn", {"-nowindow", "-data", data, "-port", "0"}, opts);
  lookups.reset(), tcp.reset();
  std::fflush(nullptr);
  // The program's request threads end with the process, as in quarn-vpn.
  std::_Exit(code);
}
