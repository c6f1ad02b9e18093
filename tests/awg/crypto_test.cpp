// The primitives against published vectors: RFC 7693 (BLAKE2s), RFC 7748
// (X25519), RFC 8439 (ChaCha20-Poly1305), draft-irtf-cfrg-xchacha-03
// (HChaCha20, XChaCha20-Poly1305). Keyed BLAKE2s with a 16-byte output and
// HMAC-BLAKE2s have no published vectors; theirs were computed with Python's
// hashlib and hmac modules, whose BLAKE2 is their own code, not OpenSSL's.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "awg/crypto.hpp"
#include "base/encoding.hpp"

namespace awg {
namespace {

std::vector<uint8_t> unhex(std::string_view h) {
  auto s = base::HexDecode(h);
  EXPECT_TRUE(s.has_value()) << h;
  return std::vector<uint8_t>(s->begin(), s->end());
}
Key key(std::string_view h) {
  Key k{};
  auto v = unhex(h);
  EXPECT_EQ(v.size(), 32u);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}
template <class T>
std::string hex(const T& b) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
Bytes text(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
std::vector<uint8_t> seq(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i);
  return v;
}

// Every allocation OpenSSL makes, counted from the start of the program (the
// counter has to be in place before OpenSSL's first allocation).
std::atomic<long> sslAllocs{0};
void* countMalloc(size_t n, const char*, int) {
  sslAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* countRealloc(void* p, size_t n, const char*, int) {
  sslAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void countFree(void* p, const char*, int) { std::free(p); }
const bool countingAllocs = CRYPTO_set_mem_functions(countMalloc, countRealloc, countFree) == 1;

const char kSunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
    "be it.";

TEST(AwgCrypto, Blake2sHash) {
  // RFC 7693, appendix B.
  EXPECT_EQ(hex(Hash({text("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts are hashed one after the other, empty ones included.
  EXPECT_EQ(Hash({text("a"), {}, text("bc")}), Hash({text("abc")}));
  auto big = seq(200);
  EXPECT_EQ(Hash({Bytes(big).first(64), Bytes(big).subspan(64)}), Hash({big}));
}

TEST(AwgCrypto, KeyedBlake2sAndHmac) {
  const auto k32 = seq(32), k16 = seq(16), m65 = seq(65), m200 = seq(200);
  struct MacCase {
    Bytes key, msg;
    const char* want;
  } macs[] = {
      {k32, {}, "9536f9b267655743dee97b8a670f9f53"},
      {k16, text("abc"), "75296c2d2c0f51210b383f386bc8b1ff"},
      {k32, m65, "811ff8686d23a435ecbd0bdafcd27b1b"},  // one block and one byte
  };
  for (const auto& c : macs) EXPECT_EQ(hex(Mac(c.key, {c.msg})), c.want);
  EXPECT_EQ(Mac(k32, {Bytes(m65).first(10), Bytes(m65).subspan(10)}), Mac(k32, {m65}));

  const Key hk = key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(hex(Hmac(hk, {text("abc")})), "82623be5bc0a391b24dce53e67d028eff92d586de0485ac37822e597d049c74f");
  EXPECT_EQ(hex(Hmac(hk, {m200})), "543eec9b22646365ef782d72dae137cc761d018005f8d33d0f20bfbd01e62974");
  // And against HMAC's definition with the plain hash (block of 64 bytes).
  uint8_t ipad[64], opad[64];
  for (int i = 0; i < 64; ++i) {
    uint8_t k = i < 32 ? hk[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  Key inner = Hash({ipad, m200});
  EXPECT_EQ(Hmac(hk, {m200}), Hash({opad, inner}));
}

TEST(AwgCrypto, Kdf) {
  const Key k = key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Key t1, t2, t3;
  Kdf(k, text("input"), &t1, &t2, &t3);
  EXPECT_EQ(hex(t1), "87b7f70b24183c6db5dc4f6d9f4c47cdb203321aa2a0bef714896adb3107a040");
  EXPECT_EQ(hex(t2), "538a02e1eb2e31b7e4d4b82476d1fe2acf50085d3fb584537279195f5d1f5824");
  EXPECT_EQ(hex(t3), "9ad858025593be88de0f9442a589cfe84a88dc19e4753d93684d1c5efc4837f9");
  // Fewer outputs are the same prefix; an output may be the key itself.
  Key a, b, c = k;
  Kdf(k, text("input"), &a);
  EXPECT_EQ(a, t1);
  Kdf(k, text("input"), nullptr, &b);
  EXPECT_EQ(b, t2);
  Kdf(c, text("input"), &c);
  EXPECT_EQ(c, t1);
}

TEST(AwgCrypto, X25519) {
  // RFC 7748, section 6.1.
  const Key a = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key b = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Key aPub = PublicKeyOf(a), bPub = PublicKeyOf(b);
  EXPECT_EQ(hex(aPub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key s1{}, s2{};
  ASSERT_TRUE(SharedSecret(s1, a, bPub));
  ASSERT_TRUE(SharedSecret(s2, b, aPub));
  EXPECT_EQ(hex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(s1, s2);

  // Points of small order give all zeroes: 0, 1, and p and p + 1 (the same
  // two as field elements).
  for (const char* low : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    Key out{};
    EXPECT_FALSE(SharedSecret(out, a, key(low))) << low;
  }

  Key p = NewPrivateKey();
  EXPECT_EQ(p[0] & 7, 0);
  EXPECT_EQ(p[31] & 0xc0, 0x40);
  EXPECT_NE(NewPrivateKey(), p);
}

struct AeadVector {
  Key key;
  std::vector<uint8_t> aad, plain, sealed;  // sealed: ciphertext || tag
};

AeadVector rfc8439() {
  return {key("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"),
          unhex("50515253c0c1c2c3c4c5c6c7"),
          std::vector<uint8_t>(kSunscreen, kSunscreen + sizeof kSunscreen - 1),
          unhex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
                "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
                "3ff4def08e4b7a9de576d26586cec64b6116"
                "1ae10b594f09e26a7e902ecbd0600691")};
}

TEST(AwgCrypto, ChaCha20Poly1305) {
  // RFC 8439, section 2.8.2.
  const AeadVector v = rfc8439();
  const auto nonce = unhex("070000004041424344454647");
  std::vector<uint8_t> out(v.plain.size() + kTagLen);
  SealNonce(out.data(), v.key, nonce.data(), v.plain, v.aad);
  EXPECT_EQ(hex(out), hex(v.sealed));

  std::vector<uint8_t> back(v.plain.size());
  ASSERT_TRUE(OpenNonce(back.data(), v.key, nonce.data(), v.sealed, v.aad));
  EXPECT_EQ(back, v.plain);
  // A changed byte anywhere (ciphertext, tag, associated data) is refused.
  for (size_t at : {size_t(0), v.plain.size() - 1, v.plain.size(), v.sealed.size() - 1}) {
    auto bad = v.sealed;
    bad[at] ^= 1;
    EXPECT_FALSE(OpenNonce(back.data(), v.key, nonce.data(), bad, v.aad)) << at;
  }
  auto badAad = v.aad;
  badAad[0] ^= 0x80;
  EXPECT_FALSE(OpenNonce(back.data(), v.key, nonce.data(), v.sealed, badAad));
}

TEST(AwgCrypto, TunnelNonceAndAeadObject) {
  const AeadVector v = rfc8439();
  Aead seal, open;
  seal.SetKey(v.key);
  open.SetKey(v.key);
  for (uint64_t counter : {uint64_t(0), uint64_t(1), uint64_t(0x0102030405060708), UINT64_MAX}) {
    // The tunnel's nonce: four zero bytes, then the counter little-endian.
    uint8_t nonce[12] = {};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(counter >> (8 * i));
    std::vector<uint8_t> want(v.plain.size() + kTagLen), got(want.size()), oneShot(want.size());
    SealNonce(want.data(), v.key, nonce, v.plain, v.aad);
    seal.Seal(got.data(), counter, v.plain, v.aad);
    Seal(oneShot.data(), v.key, counter, v.plain, v.aad);
    EXPECT_EQ(got, want) << counter;
    EXPECT_EQ(oneShot, want) << counter;

    std::vector<uint8_t> back(v.plain.size());
    ASSERT_TRUE(open.Open(back.data(), counter, got, v.aad));
    EXPECT_EQ(back, v.plain);
    ASSERT_TRUE(Open(back.data(), v.key, counter, got, v.aad));
    EXPECT_FALSE(open.Open(back.data(), counter + 1, got, v.aad));
    EXPECT_FALSE(open.Open(back.data(), counter, got, {}));
  }

  // In place, packets of every size the tunnel sends, one object for all;
  // a failed open does not disturb the next one.
  Key k2 = v.key;
  k2[0] ^= 1;
  Aead other;
  other.SetKey(k2);
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(64), size_t(1420)}) {
    std::vector<uint8_t> buf(n + kTagLen);
    for (size_t i = 0; i < n; ++i) buf[i] = uint8_t(i * 7);
    const std::vector<uint8_t> plain(buf.begin(), buf.begin() + n);
    seal.Seal(buf.data(), n, Bytes(buf.data(), n));
    auto copy = buf;
    EXPECT_FALSE(other.Open(copy.data(), n, copy));
    ASSERT_TRUE(open.Open(buf.data(), n, buf)) << n;
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), plain);
  }
  uint8_t shortBuf[15] = {};
  EXPECT_FALSE(open.Open(shortBuf, 0, Bytes(shortBuf, sizeof shortBuf)));

  // A new key on the same object.
  const std::vector<uint8_t> zeros(16);
  std::vector<uint8_t> a(16 + kTagLen), b(a.size());
  seal.SetKey(k2);
  seal.Seal(a.data(), 5, zeros);
  Seal(b.data(), k2, 5, zeros, {});
  EXPECT_EQ(a, b);
}

TEST(AwgCrypto, AeadMakesNoAllocationPerPacket) {
  if (!countingAllocs) GTEST_SKIP() << "OpenSSL allocated before the counter could be installed";
  Aead seal, open;
  Key k{};
  k[3] = 9;
  seal.SetKey(k);
  open.SetKey(k);
  std::vector<uint8_t> buf(1420 + kTagLen), aad(16);
  seal.Seal(buf.data(), 0, Bytes(buf.data(), 1420), aad);  // warm
  ASSERT_TRUE(open.Open(buf.data(), 0, buf, aad));
  long before = sslAllocs.load();
  for (uint64_t i = 1; i <= 100; ++i) {
    seal.Seal(buf.data(), i, Bytes(buf.data(), 1420), aad);
    ASSERT_TRUE(open.Open(buf.data(), i, buf, aad));
  }
  buf[0] ^= 1;
  EXPECT_FALSE(open.Open(buf.data(), 100, buf, aad));
  EXPECT_EQ(sslAllocs.load() - before, 0);
}

TEST(AwgCrypto, HChaCha20) {
  // draft-irtf-cfrg-xchacha-03, section 2.2.1.
  const Key k = key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto nonce = unhex("000000090000004a0000000031415927");
  EXPECT_EQ(hex(HChaCha20(k, nonce.data())), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(AwgCrypto, XChaCha20Poly1305) {
  // draft-irtf-cfrg-xchacha-03, appendix A.3.1.
  const Key k = key("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::vector<uint8_t> plain(kSunscreen, kSunscreen + sizeof kSunscreen - 1);
  std::vector<uint8_t> out(plain.size() + kTagLen);
  XSeal(out.data(), k, nonce.data(), plain, aad);
  EXPECT_EQ(hex(out),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6"
            "708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c976"
            "37da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  std::vector<uint8_t> back(plain.size());
  ASSERT_TRUE(XOpen(back.data(), k, nonce.data(), out, aad));
  EXPECT_EQ(back, plain);
  // Each nonce byte counts: the first 16 go into the subkey, the last 8 into
  // the inner nonce.
  for (size_t at : {size_t(0), size_t(15), size_t(16), size_t(23)}) {
    auto n2 = nonce;
    n2[at] ^= 1;
    EXPECT_FALSE(XOpen(back.data(), k, n2.data(), out, aad)) << at;
  }
  out[0] ^= 1;
  EXPECT_FALSE(XOpen(back.data(), k, nonce.data(), out, aad));
}

}  // namespace
}  // namespace awg
