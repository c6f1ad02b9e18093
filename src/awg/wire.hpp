#pragma once
// The tunnel's messages on the wire and AmneziaWG's obfuscation of them.
//
// The four messages keep WireGuard's layout (all integers little-endian):
//   initiation   148 bytes: type, sender, ephemeral[32], static[32+16],
//                           timestamp[12+16], mac1[16], mac2[16]
//   response      92 bytes: type, sender, receiver, ephemeral[32],
//                           empty[0+16], mac1[16], mac2[16]
//   cookie reply  64 bytes: type, receiver, nonce[24], cookie[16+16]
//   transport   >= 32 bytes: type, receiver, counter (u64), data + tag[16]
// The type field is 4 bytes. Plain WireGuard writes 1..4 there; AmneziaWG
// writes H1..H4. An initiation goes out behind S1 random bytes and a
// response behind S2 random bytes, in the same datagram; before every
// initiation Jc datagrams of random bytes, each of a random length between
// Jmin and Jmax, are sent to the peer. With H1..H4 = 1..4, S1 = S2 = 0 and
// Jc = 0 this is plain WireGuard.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace awg {

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + 16;
// Offsets of the two MACs from the end of a handshake message.
inline constexpr size_t kMac1FromEnd = 32;
inline constexpr size_t kMac2FromEnd = 16;

struct Obfuscation {
  uint32_t Jc = 0, Jmin = 0, Jmax = 0, S1 = 0, S2 = 0;
  uint32_t H1 = 1, H2 = 2, H3 = 3, H4 = 4;
  bool operator==(const Obfuscation&) const = default;
};

enum class MsgKind { Invalid, Initiation, Response, CookieReply, Transport };

// Where the message of a received datagram starts and how long it is.
struct Classified {
  MsgKind kind = MsgKind::Invalid;
  size_t offset = 0;  // bytes of padding in front of the message
  size_t size = 0;    // the message itself, from its type field on
};

// Sorts a received datagram by its size and type field under the
// obfuscation values: S1 + 148 bytes with H1 at offset S1 is an initiation,
// S2 + 92 with H2 at S2 a response, 64 with H3 at 0 a cookie reply, at least
// 32 with H4 at 0 transport data; anything else is invalid.
Classified Classify(const Obfuscation& o, std::span<const uint8_t> datagram);

// The junk datagrams to send before an initiation: Jc of them, random bytes,
// each between Jmin and Jmax bytes long (Jmin when Jmax is below it).
std::vector<std::vector<uint8_t>> JunkPackets(const Obfuscation& o);
// Fills n bytes at p with random padding.
void Padding(uint8_t* p, size_t n);

inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}
inline uint64_t GetU64(const uint8_t* p) { return uint64_t(GetU32(p)) | uint64_t(GetU32(p + 4)) << 32; }
inline void PutU64(uint8_t* p, uint64_t v) { PutU32(p, uint32_t(v)), PutU32(p + 4, uint32_t(v >> 32)); }

}  // namespace awg
