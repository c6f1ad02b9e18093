// Windows: one IPv4 UDP socket; one datagram a call, with a short wait so
// Close is noticed.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <mutex>

#include "awg/bind.hpp"

namespace awg {
namespace {

void startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

class WinBind final : public Bind {
 public:
  WinBind(SOCKET s, uint16_t port) : s_(s), port_(port) {}
  ~WinBind() override { Close(); }
  uint16_t Port() const override { return port_; }

  int Receive(std::span<Datagram> out) override {
    if (closed_ || out.empty()) return -1;
    WSAPOLLFD p{s_, POLLRDNORM, 0};
    int r = WSAPoll(&p, 1, 500);
    if (closed_) return -1;
    if (r <= 0) return 0;
    int got = 0;
    while (size_t(got) < out.size()) {
      sockaddr_in from{};
      int flen = sizeof from;
      u_long avail = 0;
      if (got > 0 && (ioctlsocket(s_, FIONREAD, &avail) != 0 || avail == 0)) break;
      int n = recvfrom(s_, reinterpret_cast<char*>(out[got].data), int(out[got].cap), 0,
                       reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) {
        if (closed_) return got ? got : -1;
        break;  // WSAECONNRESET after an ICMP error, WSAEMSGSIZE: skip it
      }
      out[got].len = size_t(n);
      out[got].ep = Endpoint{from.sin_addr.s_addr, ntohs(from.sin_port)};
      ++got;
    }
    return got;
  }

  int Send(std::span<const Datagram> in) override {
    int sent = 0;
    for (const auto& d : in) {
      if (closed_) break;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = d.ep.ip;
      to.sin_port = htons(d.ep.port);
      if (sendto(s_, reinterpret_cast<const char*>(d.data), int(d.len), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) >= 0)
        ++sent;
    }
    return sent;
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    closesocket(s_);
  }

 private:
  SOCKET s_;
  uint16_t port_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::unique_ptr<Bind>> OpenBind(uint16_t port) {
  startup();
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return base::Fail("UDP-сокет: ошибка %d", int(WSAGetLastError()));
  // An ICMP "port unreachable" must not break the receive loop.
  BOOL off = FALSE;
  DWORD ret = 0;
  WSAIoctl(s, _WSAIOW(IOC_VENDOR, 12), &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
  int big = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&big), sizeof big);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&big), sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = WSAGetLastError();
    closesocket(s);
    return base::Fail("UDP-порт %d: ошибка %d", int(port), e);
  }
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return std::unique_ptr<Bind>(new WinBind(s, ntohs(a.sin_port)));
}

}  // namespace awg
