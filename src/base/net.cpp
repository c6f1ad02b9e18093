// Address texts and the connection logic shared by every platform.
#include "base/format.hpp"
#include "base/net.hpp"

namespace base {

std::string JoinHostPort(std::string_view host, uint16_t port) {
  // Any colon marks an IPv6 literal: ("::1", 443) gives "[::1]:443".
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr) {
  std::string host;
  std::string_view portText;
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    // The bracketed form needs ":" right after "]": "[::1]:80" yields "::1" and 80, while
    // "[::1]80" and "[::1]" fail.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return Fail("адрес %s: неверный формат", std::string(addr));
    host = std::string(addr.substr(1, close - 1));
    portText = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Fail("адрес %s: нет порта", std::string(addr));
    host = std::string(addr.substr(0, colon));
    // An unbracketed host may hold no colon, so "::1:80" is refused instead of being split at its
    // last colon; an empty host, as in ":80", passes.
    if (host.find(':') != std::string::npos) return Fail("адрес %s: слишком много двоеточий", std::string(addr));
    portText = addr.substr(colon + 1);
  }
  // Five digits at most keep the sum far from overflow before the range check: "65536" passes here
  // and fails below.
  if (portText.empty() || portText.size() > 5) return Fail("адрес %s: неверный порт", std::string(addr));
  unsigned port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return Fail("адрес %s: неверный порт", std::string(addr));
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return Fail("адрес %s: неверный порт", std::string(addr));
  return std::make_pair(host, static_cast<uint16_t>(port));
}

void Conn::SetReadDeadline(std::optional<SteadyTime> t) {
  std::lock_guard lk(mu_);
  readDeadline_ = t;
}

void Conn::SetWriteDeadline(std::optional<SteadyTime> t) {
  std::lock_guard lk(mu_);
  writeDeadline_ = t;
}

Result<void> Conn::waitReady(bool write) {
  for (;;) {
    if (closed_) return Unexpected(Error("use of closed network connection", kErrClosed));
    std::optional<SteadyTime> dl;
    {
      std::lock_guard lk(mu_);
      // The deadline is reread on every round, so a deadline set from another thread takes effect
      // within one wait slice.
      dl = write ? writeDeadline_ : readDeadline_;
    }
    if (dl && std::chrono::steady_clock::now() >= *dl) return Unexpected(Error("i/o timeout", kErrTimeout));
    auto ready = waitSlice(write, dl);
    if (!ready) {
      // A wait that fails after Close is reported as a closed connection rather than with its raw
      // error.
      if (closed_) return Unexpected(Error("use of closed network connection", kErrClosed));
      return Unexpected(ready.error());
    }
    if (*ready) return {};
  }
}

Result<void> Conn::ReadFull(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t off = 0;
  // On a read error the bytes already copied stay in buf, but no count comes back; n of 0 returns
  // at once.
  while (off < n) {
    auto r = Read(p + off, n - off);
    if (!r) return Unexpected(r.error());
    off += *r;
  }
  return {};
}

}  // namespace base
