#include <signal.h>
#include <sys/resource.h>

#include <atomic>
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

struct SignalWatcher::Impl {
  sigset_t set;
  std::atomic<bool> stop{false};
  std::thread thread;
};

SignalWatcher::SignalWatcher(std::function<void()> onSignal) : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &impl_->set, nullptr);
  impl_->thread = std::thread([impl = impl_.get(), onSignal = std::move(onSignal)] {
    int sig = 0;
    while (sigwait(&impl->set, &sig) == 0) {
      if (impl->stop) return;
      onSignal();
    }
  });
}

SignalWatcher::~SignalWatcher() {
  // The watcher's own thread is sent one of the signals it waits for: the
  // flag tells it that this one means the end. The signals stay blocked, so
  // one that comes later waits unseen instead of ending the process halfway
  // through its exit.
  impl_->stop = true;
  pthread_kill(impl_->thread.native_handle(), SIGTERM);
  impl_->thread.join();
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
