// Endpoints as text.
#include "awg/bind.hpp"

#include <charconv>

#include "base/format.hpp"

namespace awg {

std::string Endpoint::String() const {
  return base::Sprintf("%d.%d.%d.%d:%d", int(ip & 0xff), int(ip >> 8 & 0xff), int(ip >> 16 & 0xff), int(ip >> 24),
                      int(port));
}

std::array<uint8_t, 6> Endpoint::Bytes() const {
  return {uint8_t(ip), uint8_t(ip >> 8), uint8_t(ip >> 16), uint8_t(ip >> 24), uint8_t(port >> 8), uint8_t(port)};
}

bool ParseEndpoint(std::string_view text, Endpoint& out) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  uint32_t ip = 0;
  for (int i = 0; i < 4; ++i) {
    auto dot = i < 3 ? host.find('.') : host.size();
    if (dot == std::string_view::npos || dot == 0 || dot > 3) return false;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(host.data(), host.data() + dot, v);
    if (ec != std::errc{} || p != host.data() + dot || v > 255) return false;
    ip |= uint32_t(v) << (8 * i);
    host.remove_prefix(dot == host.size() ? dot : dot + 1);
  }
  if (!host.empty()) return false;
  unsigned pv = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), pv);
  if (ec != std::errc{} || p != port.data() + port.size() || pv == 0 || pv > 65535) return false;
  out = Endpoint{ip, uint16_t(pv)};
  return true;
}

}  // namespace awg
