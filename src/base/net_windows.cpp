/*
 * Windows TCP connections over Winsock. DialTCP resolves a host and port, tries each address in
 * turn with a non-blocking socket, and returns the first one that connects as a Conn whose int
 * field holds the socket. Waiting is done with select in slices of at most 250 ms. Close only
 * shuts the socket down in both directions and sets closed_, so a Close from another thread is
 * seen between slices. The handle is released only in the destructor, so a read blocked in another
 * thread never has the handle freed under it. Winsock is started once per process, before the
 * first dial.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <mstcpip.h>

#include <algorithm>
#include <mutex>

#include "base/format.hpp"
#include "base/net.hpp"
#include "base/win_windows.hpp"

namespace base {

namespace {
// Conn keeps the socket in an int: Windows keeps socket handles within 32 bits.
SOCKET sock(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }

// call_once makes concurrent first dials wait until WSAStartup has run, and it runs at most once
// per process.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

// Winsock error codes are Windows error codes, so they are wrapped by WinError under the operation
// name op.
Error netError(const std::string& op, int err) { return WinError(op, static_cast<DWORD>(err)); }

// An address of any family other than IPv4 or IPv6, such as a zeroed sockaddr_storage, yields an
// empty host and port 0. ntohs turns the port from network byte order into a number.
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

// Waits in slices of at most 250 ms, so that Close from another thread is
// noticed even where shutdown does not wake select.
timeval sliceUntil(std::optional<SteadyTime> deadline) {
  // Without a deadline every slice is 250 ms. With one, the time left rounds up by 1 ms because
  // duration_cast truncates, so a slice never ends just before the deadline. For example, 40 ms
  // left gives 41 ms, 1500 ms left is clamped to 250, and a deadline already past gives 0, which
  // makes select only poll.
  int64_t ms = 250;
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    ms = std::clamp<int64_t>(left.count() + 1, 0, 250);
  }
  // Splits the milliseconds into seconds and microseconds: 250 gives {0, 250000}.
  return timeval{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
}

// 1 ready, 0 not yet, -1 failed (error in err). For a connect, a failure shows
// in the exception set.
int waitSocket(SOCKET s, bool write, std::optional<SteadyTime> deadline, int& err) {
  // The sets are built fresh on every call because select overwrites them with the ready sockets.
  fd_set rs, ws, es;
  FD_ZERO(&rs);
  FD_ZERO(&ws);
  FD_ZERO(&es);
  FD_SET(s, write ? &ws : &rs);
  FD_SET(s, &es);
  timeval tv = sliceUntil(deadline);
  // Winsock ignores select's first argument, so it is passed as 0.
  int r = ::select(0, &rs, &ws, &es, &tv);
  if (r == SOCKET_ERROR) {
    err = WSAGetLastError();
    return -1;
  }
  // With one socket, any positive count means it is ready or is in the exception set. The caller
  // learns which by checking the socket's error afterwards.
  return r > 0 ? 1 : 0;
}
}  // namespace

// Close comes first, so a connection not yet closed is shut down and closed_ is set before the
// handle is released.
Conn::~Conn() {
  Close();
  ::closesocket(sock(fd_));
}

void Conn::Close() {
  // exchange makes the shutdown happen once, even when Close is called from several threads or
  // again by the destructor.
  if (closed_.exchange(true)) return;
  ::shutdown(sock(fd_), SD_BOTH);
}

// Shuts down only the sending direction: the peer sees end of stream while reading stays possible.
void Conn::CloseWrite() { ::shutdown(sock(fd_), SD_SEND); }

// Runs one wait slice. It returns true when the socket is ready, false when the slice ran out, and
// an error when select failed.
Result<bool> Conn::waitSlice(bool write, std::optional<SteadyTime> deadline) {
  int err = 0;
  int r = waitSocket(sock(fd_), write, deadline, err);
  if (r < 0) return Unexpected(netError("select", err));
  return r > 0;
}

Result<size_t> Conn::Read(void* buf, size_t n) {
  // recv takes an int length, so a request is capped at 2^30 bytes and a larger buffer gets a
  // shorter read.
  int want = static_cast<int>(std::min<size_t>(n, 1 << 30));
  for (;;) {
    if (auto r = waitReady(false); !r) return Unexpected(r.error());
    int got = ::recv(sock(fd_), static_cast<char*>(buf), want, 0);
    // Data is returned before closed_ is looked at. After that, closed_ is checked ahead of end of
    // stream, so a read woken by Close reports the closed connection rather than EOF or the
    // shutdown's error.
    if (got > 0) return static_cast<size_t>(got);
    if (closed_) return Unexpected(Error("use of closed network connection", kErrClosed));
    if (got == 0) return Unexpected(Error("EOF", kErrEOF));
    int err = WSAGetLastError();
    // On a non-blocking socket WSAEWOULDBLOCK means there was no data after all, so the loop waits
    // again.
    if (err == WSAEWOULDBLOCK || err == WSAEINTR) continue;
    return Unexpected(netError("чтение", err));
  }
}

Result<void> Conn::WriteAll(const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  size_t off = 0;
  while (off < n) {
    if (auto r = waitReady(true); !r) return r;
    // Each send is capped like recv. A partial send only advances off, and the rest goes on the
    // next pass.
    int w = ::send(sock(fd_), p + off, static_cast<int>(std::min<size_t>(n - off, 1 << 30)), 0);
    if (w >= 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAEINTR) continue;
    // closed_ is consulted only after a real failure, so a send that failed because Close shut the
    // socket down reports the closed connection.
    if (closed_) return Unexpected(Error("use of closed network connection", kErrClosed));
    return Unexpected(netError("запись", err));
  }
  return {};
}

// If getsockname fails, ss stays zeroed, its family matches neither case, and the text is built
// from an empty host and port 0.
std::string Conn::LocalAddr() const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  ::getsockname(sock(fd_), reinterpret_cast<sockaddr*>(&ss), &len);
  return sockaddrText(ss, true);
}

std::string Conn::LocalIP() const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  ::getsockname(sock(fd_), reinterpret_cast<sockaddr*>(&ss), &len);
  return sockaddrText(ss, false);
}

// The port is parsed back out of LocalAddr's text. It is 0 when that text cannot be split.
uint16_t Conn::LocalPort() const {
  auto r = SplitHostPort(LocalAddr());
  return r ? r->second : 0;
}

std::string Conn::RemoteAddr() const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  ::getpeername(sock(fd_), reinterpret_cast<sockaddr*>(&ss), &len);
  return sockaddrText(ss, true);
}

// Returns the first connected address. When none connects, it returns the error of the last
// attempt.
Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view addr, const DialOptions& opts) {
  startWinsock();
  auto hp = SplitHostPort(addr);
  if (!hp) return Unexpected(hp.error());
  auto [host, port] = *hp;
  // The effective deadline is the earlier of the context's and now plus opts.timeout: a context
  // deadline 10 s away and a 3 s timeout give 3 s.
  std::optional<SteadyTime> deadline = ctx.Deadline();
  if (opts.timeout.count() > 0) {
    auto t = std::chrono::steady_clock::now() + opts.timeout;
    if (!deadline || t < *deadline) deadline = t;
  }
  std::string what = "dial tcp " + std::string(addr);
  if (auto e = ctx.Err()) return Unexpected(Errorf("%s: %w", what, *e));

  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_STREAM;
  // opts.family 4 or 6 restricts the lookup to IPv4 or IPv6. Any other value accepts both.
  hints.ai_family = opts.family == 4 ? AF_INET : opts.family == 6 ? AF_INET6 : AF_UNSPEC;
  ADDRINFOW* res = nullptr;
  // GetAddrInfoW returns its error code directly rather than through WSAGetLastError.
  int gai = GetAddrInfoW(Widen(host).c_str(), std::to_wstring(port).c_str(), &hints, &res);
  if (gai != 0) return Unexpected(netError(what, gai));
  // The guard frees the address list on every return, including the returns from inside the loop.
  std::unique_ptr<ADDRINFOW, void (*)(ADDRINFOW*)> guard(res, FreeAddrInfoW);

  // Each failed address replaces last, so the caller sees the failure of the last one tried. An
  // empty list keeps this message.
  Error last = Errorf("%s: нет адресов", what);
  for (ADDRINFOW* ai = res; ai; ai = ai->ai_next) {
    // Checked before each address, so a cancelled dial starts no further attempt.
    if (auto e = ctx.Err()) return Unexpected(Errorf("%s: %w", what, *e));
    // Not inherited by child processes.
    SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      last = netError(what, WSAGetLastError());
      continue;
    }
    // conn owns the socket from here on: every continue destroys it, and that closes the failed
    // socket.
    auto conn = std::unique_ptr<Conn>(new Conn(static_cast<int>(s)));
    // Non-blocking, so connect returns at once and the wait below can keep to the deadline and
    // notice Close.
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    if (!opts.localAddr.empty()) {
      ADDRINFOW lh{};
      lh.ai_family = ai->ai_family;
      lh.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
      ADDRINFOW* la = nullptr;
      // Only numeric hosts are accepted, with no name lookup. The family of the current address is
      // used so that the bound address fits the socket. No port is given, so the local port is the
      // one bind leaves it to the system to pick, that is port 0.
      if (GetAddrInfoW(Widen(opts.localAddr).c_str(), nullptr, &lh, &la) != 0 || !la) {
        last = Errorf("%s: неверный локальный адрес %s", what, opts.localAddr);
        continue;
      }
      int br = ::bind(s, la->ai_addr, static_cast<int>(la->ai_addrlen));
      FreeAddrInfoW(la);
      if (br != 0) {
        last = netError(what + ": bind", WSAGetLastError());
        continue;
      }
    }
    // The guard holds a Close of this connection tied to ctx. A Close sets closed_ and shuts the
    // socket down, and the wait loop below checks for it before each slice.
    OnDoneGuard cancelGuard(ctx, [c = conn.get()] { c->Close(); });
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      int err = WSAGetLastError();
      // WSAEWOULDBLOCK is the normal answer of a non-blocking connect that is still in progress.
      // Any other code fails this address.
      if (err != WSAEWOULDBLOCK) {
        last = netError(what + ": connect", err);
        continue;
      }
      bool timedOut = false;
      int werr = 0;
      // Each pass checks for a Close, then the deadline, then waits one slice. A ready socket or a
      // select failure (werr set) ends the loop.
      for (;;) {
        if (conn->Closed()) break;
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
          timedOut = true;
          break;
        }
        int r = waitSocket(s, true, deadline, werr);
        if (r != 0) break;
      }
      // A cancelled or expired context takes precedence over this address's own result and ends
      // the dial with the context's error.
      if (auto e = ctx.Err()) return Unexpected(Errorf("%s: %w", what, *e));
      if (timedOut) {
        last = KindErrorf(kErrTimeout, "%s: i/o timeout", what);
        continue;
      }
      // A select failure is reported as it is. Otherwise SO_ERROR tells a completed connect (0)
      // from a failed one, whose socket lands in the exception set.
      int soerr = werr;
      int sl = sizeof soerr;
      if (soerr == 0) ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &sl);
      if (soerr != 0) {
        last = netError(what + ": connect", soerr);
        continue;
      }
    }
    // TCP_NODELAY sends small writes at once instead of holding them back to combine them.
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    if (opts.keepAlive.count() > 0) {
      // Keep-alive uses whole milliseconds, at least 1000: 500 ms becomes 1000 and 30 s becomes
      // 30000. The same value serves as both the idle time and the interval between probes in
      // tcp_keepalive.
      auto ms = std::max<int64_t>(1000, std::chrono::duration_cast<std::chrono::milliseconds>(opts.keepAlive).count());
      ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
      tcp_keepalive ka{1, static_cast<ULONG>(ms), static_cast<ULONG>(ms)};
      DWORD ret = 0;
      WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &ret, nullptr, nullptr);
    }
    return conn;
  }
  return Unexpected(last);
}

}  // namespace base
