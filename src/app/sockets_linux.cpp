/*
 * Implements the control listener's socket operations on Linux. Every socket is created or
 * accepted non-blocking and close-on-exec, calls cut short by a signal are retried, and errors
 * fold into kWouldBlock or kFailed. The listener opens a loopback socket with ListenLoopback,
 * takes connections with Accept and waits on many sockets at once with Poll. One address helper
 * serves both PeerAddr and LocalAddr.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/sockets.hpp"
#include "base/format.hpp"

namespace app::sock {

namespace {

// An unknown family leaves ip empty and port unchanged.
void addrText(const sockaddr_storage& ss, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

}  // namespace

base::Result<Handle> ListenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("listen tcp 127.0.0.1:%d: %s", port, std::string(std::strerror(errno)));
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno is saved before close, which may change it, so the message names the bind or listen
  // error.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail("listen tcp 127.0.0.1:%d: %s", port, std::string(std::strerror(err)));
  }
  return fd;
}

int LocalPort(Handle h) {
  std::string ip;
  int port = 0;
  LocalAddr(h, ip, port);
  return port;
}

Handle Accept(Handle listener, bool& exhausted) {
  exhausted = false;
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  // Only shortages of descriptors or memory set exhausted. Other errors just give INVALID_SOCKET.
  exhausted = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
  return INVALID_SOCKET;
}

long Recv(Handle h, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(h, buf, n, 0);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

long Send(Handle h, const char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::send(h, buf, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

bool Alive(Handle h) {
  pollfd p{h, POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  // No event within a zero timeout means nothing happened, so the peer is still there.
  if (r == 0) return true;
  if (r < 0) return false;
  char c;
  // The peek consumes nothing. More than 0 means data is waiting, 0 means the peer closed, and
  // EAGAIN means nothing to read but still open.
  ssize_t n = ::recv(h, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

void ShutdownWrite(Handle h) { (void)::shutdown(h, SHUT_WR); }
void ShutdownBoth(Handle h) { (void)::shutdown(h, SHUT_RDWR); }
void Close(Handle h) { (void)::close(h); }

bool Poll(std::vector<Wait>& waits, int ms) {
  std::vector<pollfd> fds(waits.size());
  for (size_t i = 0; i < waits.size(); ++i) {
    fds[i].fd = waits[i].h;
    fds[i].events = static_cast<short>((waits[i].in ? POLLIN : 0) | (waits[i].out ? POLLOUT : 0));
  }
  int r;
  do {
    r = ::poll(fds.data(), fds.size(), ms);
  } while (r < 0 && errno == EINTR);
  for (size_t i = 0; i < waits.size(); ++i) {
    short ev = fds[i].revents;
    // Hang-up and errors mark a socket both readable and writable, so the caller's next recv or
    // send meets the failure.
    waits[i].readable = (ev & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    waits[i].writable = (ev & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return r >= 0;
}

void PeerAddr(Handle h, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(h, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addrText(ss, ip, port);
}

void LocalAddr(Handle h, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(h, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addrText(ss, ip, port);
}

}  // namespace app::sock
