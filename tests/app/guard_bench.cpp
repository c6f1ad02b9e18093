// The idle cost of the running program with protection on: the tunnel watch
// ticking three times a second, the IP monitor every 10 s, a protected
// program in the list. Measured over 60 s inside a lab namespace without any
// uplink, so the IP checks fail at once and nothing leaves the namespace.
// Prints the CPU share of one core and the resident memory.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "prefs/prefs.hpp"
#include "process_fixture.hpp"
#include "support/netlab.hpp"

using namespace std::chrono;

namespace {

// User plus system time of a process in clock ticks.
long cpuTicks(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  // After the name: state is field 3 of the file, utime 14 and stime 15.
  auto fields = base::Split(stat->substr(stat->rfind(')') + 2), " ");
  return std::stol(fields[11]) + std::stol(fields[12]);
}

std::string status(int pid, const std::string& key) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return "?";
  for (const auto& line : base::Split(*text, "\n"))
    if (base::HasPrefix(line, key + ":")) return std::string(base::TrimSpace(std::string_view(line).substr(key.size() + 1)));
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::string why;
  if (!testsupport::NetLabAvailable(&why)) {
    std::fprintf(stderr, "needs a lab: %s\n", why.c_str());
    return 1;
  }
  testsupport::NetLab lab;
  std::string dir = TempDir("bench-guard");
  {
    auto p = std::move(prefs::Store::Open(dir).value);
    p->Update([&](prefs::Prefs& x) {
      x.DefaultsApplied = true;
      x.Protect = true;
      x.ApprovedIP = "203.0.113.5";
      x.Apps = {prefs::App{dir + "/protected-app", "protected-app", base::Time::Now()}};
    });
  }
  auto p = Program::Start({"-nowindow", "-data", dir, "-port", "0"}, std::chrono::seconds(10), lab.Wrap({}));
  if (!p || p->url.empty()) {
    std::fprintf(stderr, "start failed\n");
    return 1;
  }
  int pid = p->proc->Pid();
  std::this_thread::sleep_for(std::chrono::seconds(5));  // past the start
  long t0 = cpuTicks(pid);
  auto w0 = steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long t1 = cpuTicks(pid);
  double wall = duration<double>(steady_clock::now() - w0).count();
  double cpu = double(t1 - t0) / double(sysconf(_SC_CLK_TCK));
  std::printf("idle with protection on: %.3f %% of one core over %.0f s (%.2f s CPU); resident %s, peak %s, threads %s\n",
              100.0 * cpu / wall, wall, cpu, status(pid, "VmRSS").c_str(), status(pid, "VmHWM").c_str(),
              status(pid, "Threads").c_str());
  ::kill(pid, SIGTERM);
  p->wait(std::chrono::seconds(5));
  return 0;
}
