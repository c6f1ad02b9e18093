#include "keys/keys.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>
#include <mutex>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/rand.hpp"
#include "keys/awglimits.hpp"

namespace keys {

namespace {

// RAND_bytes takes an int length, so large requests are filled in pieces of at most 2^30 bytes; a
// 3 GiB buffer takes three calls, and the first failing call ends the fill.
base::Result<void> opensslRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    int chunk = n > 1u << 30 ? 1 << 30 : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) return base::Fail("источник случайных чисел: %s", base::OpenSSLError());
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return {};
}

std::mutex sourceMu;
// Read and written only under sourceMu.
std::shared_ptr<RandomSource> source;  // null: OpenSSL

std::shared_ptr<RandomSource> currentSource() {
  std::lock_guard lk(sourceMu);
  return source;
}

base::Result<std::string> randomBytes(size_t n) {
  std::string s(n, '\0');
  if (auto r = ReadRandom(s.data(), n); !r) return base::Unexpected(r.error());
  return s;
}

}  // namespace

// An empty src puts OpenSSL back. When OpenSSL was in use, the previous source comes back as an
// empty function, so passing the returned value to a later call restores exactly the earlier
// state.
RandomSource SetRandomSource(RandomSource src) {
  std::lock_guard lk(sourceMu);
  auto prev = source;
  source = src ? std::make_shared<RandomSource>(std::move(src)) : nullptr;
  return prev ? *prev : RandomSource{};
}

base::Result<void> ReadRandom(void* buf, size_t n) {
  if (n == 0) return {};
  auto src = currentSource();
  if (src) return (*src)(buf, n);
  return opensslRandom(buf, n);
}

void jsonFields(base::json::IO& io, AWGObfuscation& o) {
  io.field("jc", o.Jc);
  io.field("jmin", o.Jmin);
  io.field("jmax", o.Jmax);
  io.field("s1", o.S1);
  io.field("s2", o.S2);
  io.field("h1", o.H1);
  io.field("h2", o.H2);
  io.field("h3", o.H3);
  io.field("h4", o.H4);
}

// Checks run in order (Jc, junk sizes, S1/S2 ranges, the S1+56 rule, H values) and the first
// failure is returned; S1 = 20 with S2 = 76 fails on the S1+56 rule although both are in range.
base::Result<void> AWGObfuscation::Validate() const {
  using namespace awglimits;
  if (Jc < 1 || Jc > kJcMax) return base::Fail("Jc=%d вне 1..%d", Jc, kJcMax);
  if (Jmin < 0 || Jmax < Jmin || Jmax > kJmaxMax) return base::Fail("Jmin/Jmax=%d/%d некорректны", Jmin, Jmax);
  if (S1 < 0 || S1 > kS1Max || S2 < 0 || S2 > kS2Max)
    return base::Fail("S1/S2=%d/%d вне допустимых пределов", S1, S2);
  if (S2 == S1 + 56) return base::Fail("S1+56 не должно равняться S2");
  const uint32_t hs[4] = {H1, H2, H3, H4};
  for (int i = 0; i < 4; i++) {
    if (hs[i] < 5) return base::Fail("H=%d: значения 1..4 зарезервированы", hs[i]);
    for (int j = 0; j < i; j++) {
      if (hs[j] == hs[i]) return base::Fail("H1..H4 должны быть разными");
    }
  }
  return {};
}

base::Result<std::string> X25519Public(std::string_view priv) {
  if (priv.size() != 32) return base::Fail("закрытый ключ X25519: %d байт вместо 32", priv.size());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(priv.data()),
                                   priv.size()),
      &EVP_PKEY_free);
  if (!key) return base::Fail("ключ X25519: %s", base::OpenSSLError());
  std::string pub(32, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 || len != 32)
    return base::Fail("ключ X25519: %s", base::OpenSSLError());
  return pub;
}

base::Result<X25519Pair> NewX25519() {
  auto priv = randomBytes(32);
  if (!priv) return base::Fail("генерация X25519: %w", priv.error());
  auto pub = X25519Public(*priv);
  if (!pub) return base::Fail("генерация X25519: %w", pub.error());
  return X25519Pair{std::move(*priv), std::move(*pub)};
}

base::Result<std::string> UUIDv4() {
  auto b = randomBytes(16);
  if (!b) return base::Unexpected(b.error());
  std::string& s = *b;
  // Sets the high nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10, then groups
  // the 32 hex digits 8-4-4-4-12.
  s[6] = static_cast<char>((static_cast<unsigned char>(s[6]) & 0x0F) | 0x40);
  s[8] = static_cast<char>((static_cast<unsigned char>(s[8]) & 0x3F) | 0x80);
  std::string hex = base::HexEncode(s);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

base::Result<std::string> ShortID(int n) {
  if (n < 1 || n > 8) return base::Fail("длина shortId %d вне 1..8", n);
  auto b = randomBytes(static_cast<size_t>(n));
  if (!b) return base::Unexpected(b.error());
  return base::HexEncode(*b);
}

base::Result<std::string> PresharedKey() {
  auto b = randomBytes(32);
  if (!b) return base::Unexpected(b.error());
  return base::Base64Encode(*b, base::B64::Std);
}

base::Result<int64_t> IntRange(int64_t lo, int64_t hi) {
  if (hi < lo) return base::Fail("пустой диапазон %d..%d", lo, hi);
  // Width of the range minus one, computed without overflow.
  const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  uint64_t v = 0;
  // Here lo = INT64_MIN and hi = INT64_MAX, where span + 1 would wrap to 0; every 64-bit draw is
  // already uniform over the whole range.
  if (span == std::numeric_limits<uint64_t>::max()) {
    if (auto r = ReadRandom(&v, sizeof v); !r) return base::Unexpected(r.error());
  } else {
    // Rejection sampling: only draws below the largest multiple of n are used,
    // so every value of the range is equally likely.
    const uint64_t n = span + 1;
    // limit + 1 is the largest multiple of n not above 2^64. For n = 3, 2^64 − 1 is divisible by
    // 3, so limit = 2^64 − 2 and only the top draw is rejected; for n = 2 nothing is rejected.
    const uint64_t limit = std::numeric_limits<uint64_t>::max() - (std::numeric_limits<uint64_t>::max() % n + 1) % n;
    for (;;) {
      if (auto r = ReadRandom(&v, sizeof v); !r) return base::Unexpected(r.error());
      if (v <= limit) break;
    }
    v %= n;
  }
  // Unsigned addition wraps modulo 2^64, so negative bounds work: lo = −5, hi = 5 gives span 10, v
  // in 0..10 and results −5..5.
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + v);
}

base::Result<AWGObfuscation> NewAWGObfuscation() {
  AWGObfuscation o;
  auto jc = IntRange(3, 10);
  if (!jc) return base::Unexpected(jc.error());
  o.Jc = *jc;
  o.Jmin = 50;
  o.Jmax = 1000;
  auto s1 = IntRange(15, 150);
  if (!s1) return base::Unexpected(s1.error());
  o.S1 = *s1;
  // S2 is redrawn while it equals S1 + 56, the one pair Validate refuses; the other values drawn
  // here already lie within awglimits.
  do {
    auto s2 = IntRange(15, 150);
    if (!s2) return base::Unexpected(s2.error());
    o.S2 = *s2;
  } while (o.S2 == o.S1 + 56);
  uint32_t* hs[4] = {&o.H1, &o.H2, &o.H3, &o.H4};
  // i advances only when the drawn value differs from those already set, so duplicates are
  // redrawn; every value starts at 5, clearing the reserved-value check.
  for (int i = 0; i < 4;) {
    auto h = IntRange(5, 2147483646);
    if (!h) return base::Unexpected(h.error());
    bool seen = false;
    for (int j = 0; j < i; j++) seen = seen || *hs[j] == static_cast<uint32_t>(*h);
    if (seen) continue;
    *hs[i++] = static_cast<uint32_t>(*h);
  }
  return o;
}

}  // namespace keys
