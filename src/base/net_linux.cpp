/*
 * Linux side of Conn and DialTCP on non-blocking sockets. Every read and write first waits in
 * waitReady, whose slices are single poll calls of at most 250 ms, then makes one MSG_DONTWAIT
 * call and retries on EAGAIN or EINTR. Close only shuts the socket down so that threads blocked in
 * poll wake; the descriptor itself is closed by the destructor. DialTCP resolves the address,
 * tries each result in turn under one deadline, and ties ctx to the connection so that cancelling
 * closes it mid-connect.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.hpp"
#include "base/net.hpp"

namespace base {

namespace {
Error netError(const char* op, int err) {
  Error e = Errorf("%s: %s", op, std::string(std::strerror(err)));
  if (err == ETIMEDOUT) e.kind = kErrTimeout;
  return e;
}

// Families other than IPv4 and IPv6 give an empty host and port 0, so the text with port is ":0".
std::string sockaddrText(const sockaddr_storage& ss, bool withPort) {
  char host[INET6_ADDRSTRLEN] = {0};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  return withPort ? JoinHostPort(host, port) : std::string(host);
}

int pollMillis(std::optional<SteadyTime> deadline) {
  if (!deadline) return 250;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Adds 1 ms because the cast truncates: 100.4 ms left becomes 100, and the wait of 101 ms ends
  // after the deadline, not just before it; without a deadline the wait is 250 ms, so Close is
  // noticed.
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 250));
}
}  // namespace

Conn::~Conn() {
  Close();
  ::close(fd_);
}

void Conn::Close() {
  // The exchange lets only the first call shut down, whether from several threads or from the
  // destructor; shutdown wakes pollers without freeing the descriptor under them.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

void Conn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

Result<bool> Conn::waitSlice(bool write, std::optional<SteadyTime> deadline) {
  pollfd p{fd_, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int r = ::poll(&p, 1, pollMillis(deadline));
  if (r < 0 && errno != EINTR) return Unexpected(netError("poll", errno));
  // EINTR counts as not ready, so waitReady loops and rechecks closing and the deadline; POLLERR
  // or POLLHUP also count as ready, and the following recv or send reports the error.
  return r > 0;
}

Result<size_t> Conn::Read(void* buf, size_t n) {
  for (;;) {
    if (auto r = waitReady(false); !r) return Unexpected(r.error());
    ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) {
      // After Close, the shutdown makes recv return 0, which would look like a clean end of
      // stream; the flag tells the two apart.
      if (closed_) return Unexpected(Error("use of closed network connection", kErrClosed));
      return Unexpected(Error("EOF", kErrEOF));
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    if (closed_) return Unexpected(Error("use of closed network connection", kErrClosed));
    return Unexpected(netError("чтение", errno));
  }
}

Result<void> Conn::WriteAll(const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  size_t off = 0;
  while (off < n) {
    if (auto r = waitReady(true); !r) return r;
    // MSG_NOSIGNAL turns a write to a vanished peer into EPIPE instead of a SIGPIPE.
    ssize_t w = ::send(fd_, p + off, n - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w >= 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    if (closed_) return Unexpected(Error("use of closed network connection", kErrClosed));
    return Unexpected(netError("запись", errno));
  }
  return {};
}

std::string Conn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  return sockaddrText(ss, true);
}

std::string Conn::LocalIP() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  return sockaddrText(ss, false);
}

uint16_t Conn::LocalPort() const {
  auto r = SplitHostPort(LocalAddr());
  return r ? r->second : 0;
}

std::string Conn::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  return sockaddrText(ss, true);
}

Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view addr, const DialOptions& opts) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Unexpected(hp.error());
  auto [host, port] = *hp;
  std::optional<SteadyTime> deadline = ctx.Deadline();
  if (opts.timeout.count() > 0) {
    auto t = std::chrono::steady_clock::now() + opts.timeout;
    // The earlier of ctx's deadline and now plus timeout wins: a ctx deadline 10 s away with a 3 s
    // timeout gives 3 s. It is computed once, so all the addresses tried share it.
    if (!deadline || t < *deadline) deadline = t;
  }
  std::string what = "dial tcp " + std::string(addr);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = opts.family == 4 ? AF_INET : opts.family == 6 ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (gai != 0) return Fail("%s: %s", what, std::string(gai_strerror(gai)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);

  Error last = Errorf("%s: нет адресов", what);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (auto e = ctx.Err()) return Unexpected(Errorf("%s: %w", what, *e));
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Errorf("%s: %s", what, std::string(std::strerror(errno)));
      continue;
    }
    // Once the fd is owned by a Conn, each continue below closes it through the destructor.
    auto conn = std::unique_ptr<Conn>(new Conn(fd));
    if (!opts.localAddr.empty()) {
      addrinfo lh{};
      lh.ai_family = ai->ai_family;
      lh.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
      addrinfo* la = nullptr;
      if (::getaddrinfo(opts.localAddr.c_str(), nullptr, &lh, &la) != 0 || !la) {
        last = Errorf("%s: неверный локальный адрес %s", what, opts.localAddr);
        continue;
      }
      int br = ::bind(fd, la->ai_addr, la->ai_addrlen);
      freeaddrinfo(la);
      if (br != 0) {
        last = Errorf("%s: bind: %s", what, std::string(std::strerror(errno)));
        continue;
      }
    }
    // Registered before connect, so that cancelling ctx closes the socket and ends the wait loop
    // below.
    OnDoneGuard cancelGuard(ctx, [c = conn.get()] { c->Close(); });
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = Errorf("%s: connect: %s", what, std::string(std::strerror(errno)));
      continue;
    }
    if (rc != 0) {
      bool timedOut = false;
      for (;;) {
        // Closed here means the cancel guard fired; the ctx check after the loop reports it.
        if (conn->Closed()) break;
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
          timedOut = true;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, pollMillis(deadline));
        if (r > 0) break;
      }
      // Cancellation ends the whole dial instead of moving on to the next address, and it is
      // reported ahead of a timeout.
      if (auto e = ctx.Err()) return Unexpected(Errorf("%s: %w", what, *e));
      if (timedOut) {
        last = KindErrorf(kErrTimeout, "%s: i/o timeout", what);
        continue;
      }
      // Writability only says that the connect finished; SO_ERROR tells whether it succeeded.
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr != 0) {
        last = Errorf("%s: connect: %s", what, std::string(std::strerror(soerr)));
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (opts.keepAlive.count() > 0) {
      // Rounded down to whole seconds with a floor of 1: 15 s gives 15, and 500 ms gives 1.
      int secs = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(opts.keepAlive).count()));
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    return conn;
  }
  return Unexpected(last);
}

}  // namespace base
