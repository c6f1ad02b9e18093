// A stand-in for the proxy core, for the runner's tests. It keeps the core's
// side of the contract: started as "<exe> run -c <file>", it reads and checks
// the configuration (an inbound of protocol "tun" naming its adapter), prints
// log lines with the core's markers, on Linux inside a test network namespace
// makes the TUN link of the configuration with the two half-default routes,
// and stops on an interrupt or terminate signal (a console break on Windows)
// or at the end of its input, printing "[Info] Xray-core остановлен".
//
// Files beside the executable change what it does:
//   <exe>.mode   "exit-error": fails at once with exit code 23;
//                "crash": aborts at once;
//                "ignore-stop": ignores both signals and the end of input.
//   <exe>.lines  lines to print instead of the usual ones, each starting with
//                "out:" or "err:" for the stream; "out:long:N" prints a line
//                of N letters after "[Info] ".
// Started as "<exe> version" it prints two lines the way the core does, or
// with mode "version-fail" fails with code 1, with "version-hang" sleeps.
// After its lines it prints "[Info] stand-in: stdout done" and
// "[Info] stand-in: stderr done" on the two streams.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "support/support.hpp"

// Defined in standin_xray_linux.cpp and standin_xray_windows.cpp.
namespace standin {
// Turns the stop requests into *stop (or ignores them); the reason is kept
// for the last message.
void catchStop(bool ignore, std::atomic<int>* stop);
// The adapter of the configuration where this system and place allow it: a
// log line that says what was done; false when making it failed.
bool makeTun(const std::string& name, const std::string& cidr, std::string& line);
void dropTun();
}  // namespace standin

namespace {

enum Stop { kNone = 0, kInterrupt = 1, kTerminate = 2, kEOF = 3 };
// Static: the input task may still touch them while the program ends.
std::atomic<int> stop{kNone};  // set by the signals
std::atomic<bool> eof{false};

void out(const std::string& s) {
  std::fprintf(stdout, "%s\n", s.c_str());
  std::fflush(stdout);
}
void err(const std::string& s) {
  std::fprintf(stderr, "%s\n", s.c_str());
  std::fflush(stderr);
}

int failStart(const std::string& why) {
  err("[Error] Failed to start: main: failed to load config files > " + why);
  return 23;
}

// Both half-default routes go through the adapter; its address is the first
// IPv4 gateway of the configuration.
struct Tun {
  std::string name, cidr = "172.19.0.1/30";
};

base::Result<Tun> check(const std::string& text) {
  auto j = base::json::Parse(text);
  if (!j) return base::Unexpected(j.error());
  const auto* in = base::json::FindMember(*j, "inbounds");
  if (!in || !in->is_array()) return base::Fail("no inbounds");
  for (const auto& ib : *in) {
    if (!ib.is_object() || ib.value("protocol", "") != "tun") continue;
    const auto* s = base::json::FindMember(ib, "settings");
    if (!s || !s->is_object() || !s->contains("name") || !(*s)["name"].is_string()) return base::Fail("tun without a name");
    Tun t;
    t.name = (*s)["name"].get<std::string>();
    if (t.name.empty()) return base::Fail("tun without a name");
    if (s->contains("gateway") && (*s)["gateway"].is_array())
      for (const auto& g : (*s)["gateway"])
        if (g.is_string() && g.get<std::string>().find('.') != std::string::npos) {
          t.cidr = g.get<std::string>();
          break;
        }
    return t;
  }
  return base::Fail("no inbound of protocol tun");
}

void printLines(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    out("[Warning] core: Xray 25.1.30 started");
    out("[Info] app/dispatcher: taking detour [proxy] for [tcp:1.1.1.1:443]");
    out("[Info] proxy/freedom: connection opened to tcp:1.1.1.1:53, local endpoint 172.19.0.1:40000");
    out("[Info] transport/internet/tcp: dialing TCP to tcp:203.0.113.5:443");
    err("[Info] app/proxyman/outbound: failed to process outbound traffic > proxy/vless/outbound: connection ends");
    return;
  }
  for (const auto& l : base::Split(*text, "\n")) {
    std::string_view v = l;
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    if (base::HasPrefix(v, "out:long:")) {
      out("[Info] " + std::string(std::strtoul(std::string(v.substr(9)).c_str(), nullptr, 10), 'x'));
    } else if (base::HasPrefix(v, "out:")) {
      out(std::string(v.substr(4)));
    } else if (base::HasPrefix(v, "err:")) {
      err(std::string(v.substr(4)));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::BinaryStdio();
  auto args = testsupport::Args(argc, argv);
  if (args.size() == 2 && args[1] == "version") {
    std::string self = base::ExecutablePath().value_or(args[0]);
    std::string mode(base::TrimSpace(base::ReadFile(self + ".mode").value_or("")));
    if (mode == "version-fail") return 1;
    if (mode == "version-hang") std::this_thread::sleep_for(std::chrono::seconds(60));
    out("Xray 25.1.30 (stand-in) Custom (go1.23.5 amd64)");
    out("A unified platform for anti-censorship.");
    return 0;
  }
  if (args.size() != 4 || args[1] != "run" || args[2] != "-c") {
    err("[Error] usage: xray run -c <file>");
    return 2;
  }
  std::string self = base::ExecutablePath().value_or(args[0]);
  std::string mode(base::TrimSpace(base::ReadFile(self + ".mode").value_or("")));

  auto text = base::ReadFile(args[3]);
  if (!text) return failStart(text.error().msg);
  auto tun = check(*text);
  if (!tun) return failStart(tun.error().msg);
  out("[Info] infra/conf/serial: Reading config: &{Name:" + args[3] + " Format:json}");
  out("[Debug] stand-in: working folder " + testsupport::CurrentDir());

  if (mode == "exit-error") {
    err("[Error] Failed to start: main: failed to create server > app/tun: stand-in told to fail");
    return 23;
  }
  if (mode == "crash") {
    err("[Error] stand-in: crashing");
    std::abort();
  }

  bool ignore = mode == "ignore-stop";
  standin::catchStop(ignore, &stop);
  // The end of the input stops the core too.
  std::thread([ignore] {
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    if (!ignore) eof = true;
  }).detach();

  std::string line;
  bool made = standin::makeTun(tun->name, tun->cidr, line);
  out(line);
  if (!made) return 23;

  printLines(self + ".lines");
  out("[Info] stand-in: stdout done");
  err("[Info] stand-in: stderr done");

  // The runner sends the break before it closes the input: a signal on its
  // way to another thread is given a moment, so the first cause is named.
  int settle = 0;
  while (stop.load() == kNone && (!eof || settle++ < 4)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int expected = kNone;
  stop.compare_exchange_strong(expected, kEOF);
  const char* why[] = {"", "interrupt", "terminate", "end of input"};
  out(std::string("[Info] stand-in: stop on ") + why[stop.load()]);
  standin::dropTun();
  out("[Info] Xray-core остановлен");
  return 0;
}
