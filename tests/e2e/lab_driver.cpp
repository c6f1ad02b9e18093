// The fixtures of the browser tests that need root, for node to use:
//
//   lab_driver provision
//     The fake provisioning host (sshd in a private mount namespace on a
//     loopback address of its own, stand-in system tools). Prints one JSON
//     line {"address","ip","port","password","fingerprint"}; then reads
//     commands, one a line, and answers each with one JSON line:
//       expire   root's password must be changed at the next login
//       hostkey  a new host key (sshd restarted on the same port)
//       calls    the stand-in commands called so far
//
//   lab_driver connect
//     A lab network namespace with two uplinks, the local HTTPS echo,
//     geolocation and reputation services, a DNS server, and the program
//     itself (its own entry point, in this process, inside the lab) with the
//     stand-in proxy core in its data folder and its look-ups sent to those
//     services. Prints {"lab","data"} and then the program's own address line.
//     The echo services answer the server's address while the core's TUN link
//     exists and another address otherwise, as the real ones would.
//
// Everything is removed when standard input ends. When the machine cannot
// host the fixture, one line {"skip": reason} is printed and the exit code
// is 77.
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/entry.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "engine/resolvconf.hpp"
#include "ipinfo/ipinfo.hpp"
#include "ipinfo/lookups.hpp"
#include "ipinfo/testenv.hpp"
#include "provision/fakehost.hpp"
#include "support/netlab.hpp"
#include "support/support.hpp"

#ifndef QUARN_STANDIN_XRAY
#error "QUARN_STANDIN_XRAY must name the stand-in proxy core"
#endif

namespace {

using J = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPassword = "Root-Pass-1x";
constexpr const char* kServerIP = "203.0.113.5";  // the address the test's server profile names
constexpr const char* kHomeIP = "198.51.100.7";   // the visible address without the tunnel

void say(const J& j) {
  std::string line = j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int skip(const std::string& why) {
  say({{"skip", why}});
  return 77;
}

int provision() {
  std::string why;
  auto host = provtest::FakeHost::Start(kPassword, &why);
  if (!host) return skip(why);
  say({{"address", host->Address()},
       {"ip", host->IP()},
       {"port", host->Port()},
       {"password", kPassword},
       {"fingerprint", host->Fingerprint()}});
  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd == "expire") {
      auto r = host->ExpirePassword();
      say(r ? J{{"ok", true}} : J{{"error", r.error().msg}});
    } else if (cmd == "hostkey") {
      auto r = host->NewHostKey();
      say(r ? J{{"fingerprint", host->Fingerprint()}} : J{{"error", r.error().msg}});
    } else if (cmd == "calls") {
      say({{"calls", host->Calls()}});
    } else {
      say({{"error", "unknown command " + cmd}});
    }
  }
  return 0;
}

int connect() {
  std::string why;
  if (!testsupport::NetLabAvailable(&why)) return skip(why);
  // The program's signal watcher takes these; every thread made from here on
  // has them blocked, so a stop request always reaches that watcher.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto lab = std::make_unique<testsupport::NetLab>();
  if (!lab->Ok() || !lab->AddUplink("hw0", 1, 100) || !lab->AddUplink("hw1", 2)) return skip("the lab was not made");
  // From here on every thread and child of this process lives in the lab.
  auto inside = std::make_unique<testsupport::NetLab::Inside>(*lab);
  if (!inside->Ok()) return skip("cannot enter the lab");
  // The application points the system resolver into its tunnel: at a file
  // of the lab's own, never the machine's /etc/resolv.conf.
  testsupport::TempDir resolvDir("lab-resolv");
  std::string resolvFile = resolvDir.str() + "/resolv.conf";
  if (!base::WriteFileAtomic(resolvFile, "nameserver 127.0.0.1\n")) return skip("cannot write the lab's resolver file");
  engine::ResolvConfPath() = resolvFile;

  // The echo services answer the server's address while the core's link
  // exists, as the real ones would.
  auto lookups = std::make_unique<testenv::LocalLookups>(
      [] { return std::string(::if_nametoindex("quarn0") != 0 ? kServerIP : kHomeIP); });
  auto tcp = std::make_unique<testsupport::Listener>("127.0.0.9");

  app::AppOptions opts;
  opts.services = lookups->table;
  auto& tm = opts.connect;
  tm.probeWindow = 5s;
  tm.probePause = 100ms;
  tm.probeRequest = 2s;
  tm.probeDNS = 2s;
  tm.probeTCP = 2s;
  tm.probeTCPAddr = "127.0.0.9:" + std::to_string(tcp->Port());
  tm.geoDelay = 0ms;
  tm.geoPeriod = 1s;
  tm.geoBackoff = 1s;
  tm.geoLookup = 2s;
  opts.guard.ipPeriodOff = 2s;

  auto dir = std::make_unique<testsupport::TempDir>("browser-lab");
  auto keys = std::make_unique<testsupport::TempDir>("browser-lab-keys");
  std::string data = dir->str() + "/data";
  fs::create_directories(data);
  fs::copy_file(QUARN_STANDIN_XRAY, data + "/xray");
  // No desktop: no tray, no window, no browser of the user's.
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "SUDO_UID", "PKEXEC_UID",
                        "DBUS_SESSION_BUS_ADDRESS"})
    testsupport::UnsetEnv(v);
  testsupport::SetEnv("XDG_DATA_HOME", keys->str());
  say({{"lab", lab->Name()}, {"data", data}});

  // The end of the input stops the program as a terminate signal would.
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int code = app::Main("quarn-vpn", {"-nowindow", "-data", data, "-port", "0"}, opts);

  lookups.reset(), tcp.reset();
  inside.reset();
  lab.reset();
  dir.reset(), keys.reset();
  std::fflush(nullptr);
  // The program's request threads end with the process, as in quarn-vpn.
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "provision") return provision();
  if (mode == "connect") return connect();
  std::fprintf(stderr, "usage: %s provision|connect\n", argv[0]);
  return 2;
}
