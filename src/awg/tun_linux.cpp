// Linux: the adapter is a TUN link from /dev/net/tun (layer 3, no packet
// information header). It is not persistent, so the kernel removes the link
// with its addresses and routes once the descriptor is closed. The link lives
// in the network namespace of the thread that creates it.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "awg/tun.hpp"
#include "base/format.hpp"

namespace awg {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

// An interface request on a throw-away datagram socket of the calling
// thread's namespace.
base::Result<void> ifaceIoctl(unsigned long req, ifreq& ifr, const char* what) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Fail("%s: %s", what, errnoText(errno));
  int rc = ::ioctl(s, req, &ifr);
  int e = errno;
  ::close(s);
  if (rc < 0) return base::Fail("%s: %s", what, errnoText(e));
  return {};
}

class LinuxTun final : public Tun {
 public:
  LinuxTun(int fd, int wake, std::string name, int index, int mtu)
      : fd_(fd), wake_(wake), name_(std::move(name)), index_(index), mtu_(mtu) {}
  ~LinuxTun() override { Close(); }

  const std::string& Name() const override { return name_; }
  int IfIndex() const override { return index_; }
  int Mtu() const override { return mtu_; }

  int TryRead(uint8_t* buf, size_t cap) override {
    std::shared_lock lk(mu_);
    if (closed_) return -1;
    ssize_t r = ::read(fd_, buf, cap);
    if (r >= 0) return static_cast<int>(r);
    return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
  }

  int Read(uint8_t* buf, size_t cap) override {
    std::shared_lock lk(mu_);
    if (closed_) return -1;
    // Under load a packet is usually waiting: take it without the poll.
    if (ssize_t r = ::read(fd_, buf, cap); r >= 0) return static_cast<int>(r);
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (p[1].revents) return -1;  // Close was called
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
    if (!(p[0].revents & POLLIN)) return 0;
    // Non-blocking: another reader may have taken the packet meanwhile.
    ssize_t r = ::read(fd_, buf, cap);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EAGAIN || errno == EINTR) return 0;
    return -1;
  }

  bool Write(const uint8_t* p, size_t n) override {
    std::shared_lock lk(mu_);
    if (closed_) return false;
    for (;;) {
      ssize_t r = ::write(fd_, p, n);
      if (r == static_cast<ssize_t>(n)) return true;
      if (r < 0 && errno == EINTR) continue;
      return false;  // a full queue (EAGAIN) or a bad packet drops it
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    // The counter stays set, so every reader now and later wakes at once.
    (void)!::write(wake_, &one, sizeof one);
    std::unique_lock lk(mu_);  // the readers have left
    ::close(fd_);
    ::close(wake_);
  }

 private:
  int fd_, wake_;
  std::string name_;
  int index_, mtu_;
  std::atomic<bool> closed_{false};
  std::shared_mutex mu_;  // shared by readers and writers, taken whole by Close
};

}  // namespace

base::Result<std::unique_ptr<Tun>> CreateTun(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return base::Fail("недопустимое имя адаптера %q", name);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail("/dev/net/tun: %s", errnoText(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    return base::Fail("TUN %s: %s", name, errnoText(e));
  }
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<Tun>> {
    ::close(fd);  // the link goes with it
    return base::Unexpected(std::move(e));
  };
  if (mtu > 0) {
    ifreq m{};
    std::memcpy(m.ifr_name, name.data(), name.size());
    m.ifr_mtu = mtu;
    if (auto r = ifaceIoctl(SIOCSIFMTU, m, "MTU"); !r) return fail(r.error());
  }
  ifreq f{};
  std::memcpy(f.ifr_name, name.data(), name.size());
  if (auto r = ifaceIoctl(SIOCGIFFLAGS, f, "флаги адаптера"); !r) return fail(r.error());
  f.ifr_flags = static_cast<short>(f.ifr_flags | IFF_UP);
  if (auto r = ifaceIoctl(SIOCSIFFLAGS, f, "включение адаптера"); !r) return fail(r.error());
  int index = static_cast<int>(::if_nametoindex(name.c_str()));
  if (index == 0) return fail(base::Errorf("индекс адаптера %s: %s", name, errnoText(errno)));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(base::Errorf("eventfd: %s", errnoText(errno)));
  return std::unique_ptr<Tun>(new LinuxTun(fd, wake, name, index, mtu));
}

}  // namespace awg
