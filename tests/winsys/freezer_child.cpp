// The helper program of the Linux freezer tests and benchmark. The tests copy
// it under other file names, so that one program stands for a protected
// program and the processes it starts under other names. Its first argument
// picks what it does:
//   sleep               sleeps (at most 120 s)
//   parent PATH...      starts "PATH sleep" for each PATH, prints the started
//                       processes' identifiers on one line, then sleeps
//   freeze PATH...      freezes the programs of the paths with a Freezer of
//                       its own, prints "frozen N" (N: processes suspended),
//                       then sleeps until it is killed
// Every process it starts is killed when it ends (PR_SET_PDEATHSIG), so
// nothing outlives a test that fails or is killed.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "winsys/freezer.hpp"

namespace {

void sleepLong() { std::this_thread::sleep_for(std::chrono::seconds(120)); }

pid_t start(const std::string& path) {
  pid_t me = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != me) _exit(1);
    execl(path.c_str(), path.c_str(), "sleep", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "sleep";
  std::vector<std::string> rest(argv + (argc > 1 ? 2 : 1), argv + argc);
  if (mode == "sleep") {
    sleepLong();
    return 0;
  }
  if (mode == "parent") {
    std::string line;
    for (const auto& p : rest) {
      pid_t pid = start(p);
      if (pid < 0) return 1;
      line += (line.empty() ? "" : " ") + std::to_string(pid);
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    sleepLong();
    return 0;
  }
  if (mode == "freeze") {
    winsys::Freezer f;
    auto r = f.Freeze(rest);
    std::printf("frozen %zu\n", r.added.size());
    std::fflush(stdout);
    for (;;) pause();
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
