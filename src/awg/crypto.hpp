#pragma once
// The primitives of the tunnel: X25519, BLAKE2s (hash, keyed MAC, HMAC and
// the key derivation built on it), ChaCha20-Poly1305 and XChaCha20-Poly1305.
// Everything comes from OpenSSL's EVP interfaces except HChaCha20, which
// XChaCha20 needs and OpenSSL does not offer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace awg {

using Bytes = std::span<const uint8_t>;
using Key = std::array<uint8_t, 32>;
using Mac16 = std::array<uint8_t, 16>;

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kTagLen = 16;

// Cryptographic random bytes.
void RandomBytes(uint8_t* p, size_t n);
// A random X25519 private key, clamped.
Key NewPrivateKey();
// The public key of a private key.
Key PublicKeyOf(const Key& priv);
// X25519 of priv and pub; false when the result is all zeroes (a low-order
// public key), in which case out is unspecified.
bool SharedSecret(Key& out, const Key& priv, const Key& pub);

// BLAKE2s-256 of the parts, one after the other.
Key Hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (key 1..32 bytes).
Mac16 Mac(Bytes key, std::initializer_list<Bytes> parts);
// HMAC over BLAKE2s-256.
Key Hmac(const Key& key, std::initializer_list<Bytes> parts);
// The HKDF of the handshake: t0 = HMAC(key, input), t1 = HMAC(t0, 0x1),
// t2 = HMAC(t0, t1 || 0x2), t3 = HMAC(t0, t2 || 0x3); the wanted outputs are
// written, the others may be null.
void Kdf(const Key& key, Bytes input, Key* t1, Key* t2 = nullptr, Key* t3 = nullptr);

// ChaCha20-Poly1305 with the tunnel's nonce: four zero bytes, then the
// 64-bit counter little-endian. One object keeps its cipher contexts, so the
// data path sets a key once and seals or opens many packets; an object is
// used by one thread at a time.
class Aead {
 public:
  Aead();
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  void SetKey(const Key& key);
  // Writes src.size() + 16 bytes to dst (dst may be src itself).
  void Seal(uint8_t* dst, uint64_t counter, Bytes src, Bytes aad = {});
  // Writes src.size() - 16 bytes to dst (dst may be src itself); false when
  // src is shorter than the tag or the tag does not match.
  bool Open(uint8_t* dst, uint64_t counter, Bytes src, Bytes aad = {});

 private:
  void* enc_ = nullptr;  // EVP_CIPHER_CTX
  void* dec_ = nullptr;
};

// One-shot forms for the handshake.
void Seal(uint8_t* dst, const Key& key, uint64_t counter, Bytes src, Bytes aad);
bool Open(uint8_t* dst, const Key& key, uint64_t counter, Bytes src, Bytes aad);
// The same with a whole 12-byte nonce (RFC 8439's form; the tunnel's nonce
// is the one above).
void SealNonce(uint8_t* dst, const Key& key, const uint8_t nonce[12], Bytes src, Bytes aad);
bool OpenNonce(uint8_t* dst, const Key& key, const uint8_t nonce[12], Bytes src, Bytes aad);

// HChaCha20 of a 32-byte key and a 16-byte nonce.
Key HChaCha20(const Key& key, const uint8_t nonce[16]);
// XChaCha20-Poly1305 with a 24-byte nonce (the cookie reply's cipher).
void XSeal(uint8_t* dst, const Key& key, const uint8_t nonce[24], Bytes src, Bytes aad);
bool XOpen(uint8_t* dst, const Key& key, const uint8_t nonce[24], Bytes src, Bytes aad);

}  // namespace awg
