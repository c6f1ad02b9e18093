#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <thread>

#include "app/app.hpp"
#include "app/entry.hpp"

namespace app {

const char* OSName() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#else
  return "linux";
#endif
}

const char* ChromePath() { return "/opt/google/chrome/chrome"; }

void WatchTerminationSignals(std::function<void()> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onSignal = std::move(onSignal)] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) onSignal();
  }).detach();
}

void RaiseDescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return;
  l.rlim_cur = l.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &l);
}

}  // namespace app

namespace app {

std::vector<std::string> CommandArgs(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::string DefaultDataDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/QUARN_VPN";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.config/QUARN_VPN";
  return "./QUARN_VPN";
}

}  // namespace app
