// Linux: one IPv4 UDP socket, recvmmsg/sendmmsg, and an eventfd that wakes a
// waiting receiver on Close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "awg/bind.hpp"

namespace awg {
namespace {

constexpr size_t kMaxBatch = 64;

class LinuxBind final : public Bind {
 public:
  LinuxBind(int fd, int wake, uint16_t port) : fd_(fd), wake_(wake), port_(port) {}
  ~LinuxBind() override {
    Close();
    ::close(wake_);
  }
  uint16_t Port() const override { return port_; }

  int Receive(std::span<Datagram> out) override {
    if (closed_) return -1;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, 1000) < 0) return errno == EINTR ? 0 : -1;
    if (closed_ || p[1].revents) return -1;
    if (!(p[0].revents & POLLIN)) return 0;
    size_t n = std::min(out.size(), kMaxBatch);
    mmsghdr msgs[kMaxBatch];
    iovec iov[kMaxBatch];
    sockaddr_in from[kMaxBatch];
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {out[i].data, out[i].cap};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int got = ::recvmmsg(fd_, msgs, unsigned(n), MSG_DONTWAIT, nullptr);
    if (got < 0) return (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) ? 0 : (closed_ ? -1 : 0);
    for (int i = 0; i < got; ++i) {
      out[i].len = msgs[i].msg_len;
      out[i].ep = Endpoint{from[i].sin_addr.s_addr, ntohs(from[i].sin_port)};
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) out[i].len = 0;  // too large for the buffer: dropped
    }
    return got;
  }

  int Send(std::span<const Datagram> in) override {
    int sent = 0;
    while (!in.empty() && !closed_) {
      size_t n = std::min(in.size(), kMaxBatch);
      mmsghdr msgs[kMaxBatch];
      iovec iov[kMaxBatch];
      sockaddr_in to[kMaxBatch];
      for (size_t i = 0; i < n; ++i) {
        iov[i] = {in[i].data, in[i].len};
        to[i] = {};
        to[i].sin_family = AF_INET;
        to[i].sin_addr.s_addr = in[i].ep.ip;
        to[i].sin_port = htons(in[i].ep.port);
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &to[i];
        msgs[i].msg_hdr.msg_namelen = sizeof to[i];
      }
      int r = ::sendmmsg(fd_, msgs, unsigned(n), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS || errno == EAGAIN) {
          ::poll(nullptr, 0, 1);  // the queue is full: a short pause, then go on
          continue;
        }
        r = 1;  // this datagram cannot go (no route, refused): skip it
      } else {
        sent += r;
      }
      in = in.subspan(size_t(r));
    }
    return sent;
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }

 private:
  int fd_, wake_;
  uint16_t port_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::unique_ptr<Bind>> OpenBind(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("UDP-сокет: %s", std::string(std::strerror(errno)));
  int big = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return base::Fail("UDP-порт %d: %s", int(port), e);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return base::Fail("eventfd: %s", std::string(std::strerror(errno)));
  }
  return std::unique_ptr<Bind>(new LinuxBind(fd, wake, ntohs(a.sin_port)));
}

}  // namespace awg
