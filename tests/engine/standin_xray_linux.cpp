// The stand-in core on Linux: signals, and the TUN link made only inside a
// lab namespace of the tests ("quarnlab-…" in /run/netns), so that a run
// anywhere else never routes the machine's traffic into it.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/process.hpp"

namespace standin {

namespace {
std::atomic<int>* gStop = nullptr;
int tunFd = -1;

void onSignal(int sig) {
  int none = 0;
  gStop->compare_exchange_strong(none, sig == SIGINT ? 1 : 2);
}

bool inLab() {
  struct stat own {};
  if (::stat("/proc/self/ns/net", &own) != 0) return false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    if (e.path().filename().string().rfind("quarnlab-", 0) != 0) continue;
    struct stat ns {};
    if (::stat(e.path().c_str(), &ns) == 0 && ns.st_dev == own.st_dev && ns.st_ino == own.st_ino) return true;
  }
  return false;
}
}  // namespace

void catchStop(bool ignore, std::atomic<int>* stop) {
  gStop = stop;
  struct sigaction sa {};
  sa.sa_handler = ignore ? SIG_IGN : onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool makeTun(const std::string& name, const std::string& cidr, std::string& line) {
  if (::geteuid() != 0 || !inLab()) {
    line = "[Info] stand-in: no TUN link outside a test network namespace";
    return true;
  }
  tunFd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tunFd < 0) {
    line = "[Info] stand-in: no /dev/net/tun, no TUN link";
    return true;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(tunFd, TUNSETIFF, &ifr) != 0) {
    line = "[Error] app/tun: TUNSETIFF " + name + ": " + std::strerror(errno);
    return false;
  }
  base::ProcessOptions o;
  o.argv = {"ip", "-batch", "-"};
  o.stderrToStdout = true;
  std::string cmds = "address add " + cidr + " dev " + name + "\nlink set " + name + " up\nroute add 0.0.0.0/1 dev " +
                     name + "\nroute add 128.0.0.0/1 dev " + name + "\n";
  auto r = base::Run(base::Context::Background(), o, cmds);
  if (!r || !r->status.Success()) {
    line = "[Error] app/tun: ip: " + (r ? r->out : r.error().msg);
    return false;
  }
  line = "[Info] app/tun: stand-in TUN link " + name + " " + cidr + ", routes 0.0.0.0/1 and 128.0.0.0/1";
  return true;
}

// Closing the only descriptor removes the link and its routes.
void dropTun() {
  if (tunFd >= 0) ::close(tunFd);
  tunFd = -1;
}

}  // namespace standin
