#pragma once
// Random secrets and parameters for a VPN server set-up: Curve25519 key pairs,
// VLESS client identifiers, REALITY short identifiers, preshared keys, random
// integers in a range and the AmneziaWG obfuscation parameters with the rules
// that decide whether a set of them is acceptable. Nothing here keeps state;
// every function is safe to call from many threads at once.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace keys {

// Junk and header parameters of an AmneziaWG tunnel.
struct AWGObfuscation {
  int64_t Jc = 0;    // junk packets before a handshake
  int64_t Jmin = 0;  // smallest junk packet
  int64_t Jmax = 0;  // largest junk packet
  int64_t S1 = 0;    // junk bytes before the handshake initiation
  int64_t S2 = 0;    // junk bytes before the handshake response
  uint32_t H1 = 0, H2 = 0, H3 = 0, H4 = 0;  // message type values

  // Checks the parameters; the first broken rule gives the error.
  base::Result<void> Validate() const;

  friend bool operator==(const AWGObfuscation&, const AWGObfuscation&) = default;
};
void jsonFields(base::json::IO& io, AWGObfuscation& o);

// An X25519 key pair, 32 raw bytes each.
struct X25519Pair {
  std::string Private;  // exactly the random bytes drawn (not clamped)
  std::string Public;   // the clamped scalar times the base point
};

base::Result<X25519Pair> NewX25519();
// The public key of a 32-byte private key (clamped internally).
base::Result<std::string> X25519Public(std::string_view priv);

// A random (version 4) UUID in its 36-character lower-case text form.
base::Result<std::string> UUIDv4();
// n random bytes (1..8) as 2n lower-case hex digits.
base::Result<std::string> ShortID(int n);
// 32 random bytes in standard base64 with padding.
base::Result<std::string> PresharedKey();
// A uniformly distributed integer from lo to hi inclusive.
base::Result<int64_t> IntRange(int64_t lo, int64_t hi);
// A fresh set of obfuscation parameters that passes Validate.
base::Result<AWGObfuscation> NewAWGObfuscation();

// Where every function above takes its random bytes from: OpenSSL's
// generator unless replaced. Replacing it is meant for tests; the call
// returns the previous source.
using RandomSource = std::function<base::Result<void>(void* buf, size_t n)>;
RandomSource SetRandomSource(RandomSource src);
// Fills buf from the current source.
base::Result<void> ReadRandom(void* buf, size_t n);

}  // namespace keys
