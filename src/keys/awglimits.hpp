#pragma once
// The limits of AmneziaWG's settings: one set, used by the check of a profile
// and by the tunnel device, so that nothing the profile accepts is refused or
// mishandled by the device.
#include <cstdint>

namespace keys::awglimits {

inline constexpr int64_t kJcMax = 128;    // junk packets before a handshake
inline constexpr int64_t kJmaxMax = 1280;  // largest junk packet
// The handshake messages (148 and 92 bytes) with the junk in front of them
// stay within 1280 bytes.
inline constexpr int64_t kS1Max = 1280 - 148;
inline constexpr int64_t kS2Max = 1280 - 92;
// Tunnel MTU: the IPv4 minimum, and the largest whose datagram (the packet
// plus 32 bytes of header and tag) still fits a UDP payload over IPv4.
inline constexpr int kMTUMin = 576;
inline constexpr int kMTUMax = 65507 - 32;

}  // namespace keys::awglimits
