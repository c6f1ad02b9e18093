/*
 * Implements the same socket layer on Windows over Winsock. WSAStartup runs once, on the first
 * ListenLoopback. Sockets are made non-blocking with ioctlsocket and kept out of child processes,
 * and WSAPoll backs both Poll and Alive. Recv and Send cap each call so the length fits Winsock's
 * int, and error codes fold into kWouldBlock or kFailed.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include "app/sockets.hpp"
#include "base/format.hpp"
#include "base/win_windows.hpp"

namespace app::sock {

namespace {

void startWinsock() {
  static std::once_flag once;
  // call_once makes concurrent first calls start Winsock only once. The WSAStartup result is not
  // checked.
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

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

bool nonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

// Both codes count as "try again later" and map to kWouldBlock.
bool wouldBlock(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }

}  // namespace

base::Result<Handle> ListenLoopback(int port) {
  startWinsock();
  // WSA_FLAG_NO_HANDLE_INHERIT keeps the listening socket out of started programs.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET)
    return base::Fail("listen tcp 127.0.0.1:%d: %s", port, base::WinErrorText(static_cast<DWORD>(WSAGetLastError())));
  // No other program may bind the same port beside us.
  BOOL one = TRUE;
  (void)setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking mode is set after listen. A failure of bind, listen or ioctlsocket closes the
  // socket and reports that step's error.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0 || !nonBlocking(s)) {
    int err = WSAGetLastError();
    closesocket(s);
    return base::Fail("listen tcp 127.0.0.1:%d: %s", port, base::WinErrorText(static_cast<DWORD>(err)));
  }
  return s;
}

int LocalPort(Handle h) {
  std::string ip;
  int port = 0;
  LocalAddr(h, ip, port);
  return port;
}

Handle Accept(Handle listener, bool& exhausted) {
  exhausted = false;
  SOCKET s = accept(listener, nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    int err = WSAGetLastError();
    // Only WSAEMFILE and WSAENOBUFS set exhausted.
    exhausted = err == WSAEMFILE || err == WSAENOBUFS;
    return INVALID_SOCKET;
  }
  // Accepted sockets would be inherited by the programs we start.
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // A socket that cannot be made non-blocking is closed and reported as no connection, with
  // exhausted left false.
  if (!nonBlocking(s)) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  BOOL one = TRUE;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}

long Recv(Handle h, char* buf, size_t n) {
  // 1 << 30 is 1073741824 bytes. A larger n reads at most that much, which callers already handle
  // as a short count.
  int r = recv(h, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (r >= 0) return r;
  return wouldBlock(WSAGetLastError()) ? kWouldBlock : kFailed;
}

long Send(Handle h, const char* buf, size_t n) {
  int r = send(h, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (r >= 0) return r;
  return wouldBlock(WSAGetLastError()) ? kWouldBlock : kFailed;
}

bool Alive(Handle h) {
  WSAPOLLFD p{h, POLLRDNORM, 0};
  int r = WSAPoll(&p, 1, 0);
  if (r == 0) return true;
  if (r < 0) return false;
  char c;
  // Peeks one byte without consuming it. 0 means the peer closed, and a would-block error means
  // open with nothing waiting.
  int n = recv(h, &c, 1, MSG_PEEK);
  return n > 0 || (n < 0 && wouldBlock(WSAGetLastError()));
}

void ShutdownWrite(Handle h) { (void)shutdown(h, SD_SEND); }
void ShutdownBoth(Handle h) { (void)shutdown(h, SD_BOTH); }
void Close(Handle h) { (void)closesocket(h); }

bool Poll(std::vector<Wait>& waits, int ms) {
  // An empty set just sleeps for ms milliseconds and reports success, without calling WSAPoll.
  if (waits.empty()) {
    Sleep(static_cast<DWORD>(ms));
    return true;
  }
  std::vector<WSAPOLLFD> fds(waits.size());
  for (size_t i = 0; i < waits.size(); ++i) {
    fds[i].fd = waits[i].h;
    fds[i].events = static_cast<SHORT>((waits[i].in ? POLLRDNORM : 0) | (waits[i].out ? POLLWRNORM : 0));
  }
  int r = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
  for (size_t i = 0; i < waits.size(); ++i) {
    // revents is read only when WSAPoll reported ready sockets, so a timeout or failure clears
    // every flag.
    SHORT ev = r > 0 ? fds[i].revents : 0;
    // As on Linux, hang-up and errors mark a socket both readable and writable, so the caller's
    // next call meets the failure.
    waits[i].readable = (ev & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
    waits[i].writable = (ev & (POLLWRNORM | POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return r >= 0;
}

void PeerAddr(Handle h, std::string& ip, int& port) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getpeername(h, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addrText(ss, ip, port);
}

void LocalAddr(Handle h, std::string& ip, int& port) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(h, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addrText(ss, ip, port);
}

}  // namespace app::sock
