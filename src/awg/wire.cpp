#include "awg/wire.hpp"

#include "awg/crypto.hpp"
#include "base/rand.hpp"

namespace awg {

Classified Classify(const Obfuscation& o, std::span<const uint8_t> d) {
  const size_t n = d.size();
  // A size can fit more than one kind (a transport packet may be as long as a
  // padded initiation); the type field at the kind's place decides, and a
  // mismatch leaves the next kind to try.
  if (n == size_t(o.S1) + kInitiationSize && GetU32(d.data() + o.S1) == o.H1)
    return {MsgKind::Initiation, o.S1, kInitiationSize};
  if (n == size_t(o.S2) + kResponseSize && GetU32(d.data() + o.S2) == o.H2)
    return {MsgKind::Response, o.S2, kResponseSize};
  if (n == kCookieReplySize && GetU32(d.data()) == o.H3) return {MsgKind::CookieReply, 0, kCookieReplySize};
  if (n >= kTransportMinSize && GetU32(d.data()) == o.H4) return {MsgKind::Transport, 0, n};
  return {};
}

std::vector<std::vector<uint8_t>> JunkPackets(const Obfuscation& o) {
  std::vector<std::vector<uint8_t>> out(o.Jc);
  for (auto& p : out) {
    size_t len = o.Jmin;
    if (o.Jmax > o.Jmin) {
      // Uniform over [Jmin, Jmax]: draws from the top partial range of 2^64
      // are taken again.
      uint64_t span = uint64_t(o.Jmax) - o.Jmin + 1;
      uint64_t limit = UINT64_MAX - UINT64_MAX % span;
      uint64_t r;
      do r = base::RandUint64();
      while (r >= limit);
      len += size_t(r % span);
    }
    p.resize(len);
    if (len) RandomBytes(p.data(), len);
  }
  return out;
}

void Padding(uint8_t* p, size_t n) {
  if (n) RandomBytes(p, n);
}

}  // namespace awg
