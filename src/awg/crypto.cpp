#include "awg/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/rand.hpp"

namespace awg {

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: awg crypto: %s: %s\n", what, base::OpenSSLError().c_str());
  std::abort();
}

// The algorithms fetched once for the whole process: fetching by name takes
// a lock and a look-up, too slow for every packet or MAC. The MAC contexts
// are templates with their fixed parameters set; each use works on a copy.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_CIPHER* chacha = nullptr;
  EVP_MAC_CTX* keyed = nullptr;  // BLAKE2SMAC, 16-byte output
  EVP_MAC_CTX* hmac = nullptr;   // HMAC over BLAKE2S-256

  Algorithms() {
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (!blake2s) fatal("BLAKE2S-256");
    chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!chacha) fatal("ChaCha20-Poly1305");

    EVP_MAC* b2mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!b2mac) fatal("BLAKE2SMAC");
    keyed = EVP_MAC_CTX_new(b2mac);
    EVP_MAC_free(b2mac);
    size_t size = 16;
    OSSL_PARAM kp[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    if (!keyed || !EVP_MAC_CTX_set_params(keyed, kp)) fatal("BLAKE2SMAC size");

    EVP_MAC* hm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!hm) fatal("HMAC");
    hmac = EVP_MAC_CTX_new(hm);
    EVP_MAC_free(hm);
    char digest[] = "BLAKE2S-256";
    OSSL_PARAM hp[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                       OSSL_PARAM_construct_end()};
    if (!hmac || !EVP_MAC_CTX_set_params(hmac, hp)) fatal("HMAC digest");
  }
};

// Kept for the life of the process on purpose (threads may still use them
// while static objects are destroyed).
const Algorithms& algos() {
  static const Algorithms* a = new Algorithms();
  return *a;
}

template <size_t N>
void macOver(EVP_MAC_CTX* tmpl, const uint8_t* key, size_t keyLen, std::initializer_list<Bytes> parts,
             uint8_t (&out)[N]) {
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(tmpl);
  if (!c) fatal("MAC context");
  if (!EVP_MAC_init(c, key, keyLen, nullptr)) fatal("MAC key");
  for (Bytes p : parts)
    if (!p.empty() && !EVP_MAC_update(c, p.data(), p.size())) fatal("MAC update");
  size_t len = 0;
  if (!EVP_MAC_final(c, out, &len, N) || len != N) fatal("MAC final");
  EVP_MAC_CTX_free(c);
}

// X25519 keys as OpenSSL objects.
EVP_PKEY* privateKey(const Key& priv) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (!k) fatal("X25519 private key");
  return k;
}

void nonceOf(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(counter >> (8 * i));
}

EVP_CIPHER_CTX* newCipher(const uint8_t* key, bool encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) fatal("cipher context");
  if (!EVP_CipherInit_ex2(c, algos().chacha, key, nullptr, encrypt ? 1 : 0, nullptr)) fatal("cipher init");
  return c;
}

// One AEAD operation on a context that holds its key: only the nonce is set.
void sealWith(EVP_CIPHER_CTX* c, uint8_t* dst, const uint8_t nonce[12], Bytes src, Bytes aad) {
  int outl = 0;
  if (!EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce, nullptr)) fatal("seal nonce");
  if (!aad.empty() && !EVP_EncryptUpdate(c, nullptr, &outl, aad.data(), int(aad.size()))) fatal("seal aad");
  if (!src.empty() && !EVP_EncryptUpdate(c, dst, &outl, src.data(), int(src.size()))) fatal("seal");
  if (!EVP_EncryptFinal_ex(c, dst + src.size(), &outl)) fatal("seal final");
  if (!EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagLen), dst + src.size())) fatal("seal tag");
}

bool openWith(EVP_CIPHER_CTX* c, uint8_t* dst, const uint8_t nonce[12], Bytes src, Bytes aad) {
  if (src.size() < kTagLen) return false;
  size_t n = src.size() - kTagLen;
  // The tag is copied first: dst may be src itself and is written below.
  uint8_t tag[kTagLen];
  std::memcpy(tag, src.data() + n, kTagLen);
  int outl = 0;
  if (!EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce, nullptr)) fatal("open nonce");
  if (!aad.empty() && !EVP_DecryptUpdate(c, nullptr, &outl, aad.data(), int(aad.size()))) fatal("open aad");
  if (n > 0 && !EVP_DecryptUpdate(c, dst, &outl, src.data(), int(n))) fatal("open");
  if (!EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagLen), tag)) fatal("open tag");
  if (EVP_DecryptFinal_ex(c, dst + n, &outl) > 0) return true;
  // What came out of a forged packet is not left behind.
  if (n > 0) OPENSSL_cleanse(dst, n);
  return false;
}

uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarterRound(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
}

}  // namespace

void RandomBytes(uint8_t* p, size_t n) { base::RandFill(p, n); }

Key NewPrivateKey() {
  Key k;
  RandomBytes(k.data(), k.size());
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key PublicKeyOf(const Key& priv) {
  EVP_PKEY* k = privateKey(priv);
  Key pub;
  size_t len = pub.size();
  if (!EVP_PKEY_get_raw_public_key(k, pub.data(), &len) || len != pub.size()) fatal("X25519 public key");
  EVP_PKEY_free(k);
  return pub;
}

bool SharedSecret(Key& out, const Key& priv, const Key& pub) {
  EVP_PKEY* mine = privateKey(priv);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  if (!theirs) fatal("X25519 public key");
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr);
  if (!c) fatal("X25519 context");
  size_t len = out.size();
  // OpenSSL itself refuses a result of all zeroes; the check below holds
  // whatever the library version does.
  bool ok = EVP_PKEY_derive_init(c) > 0 && EVP_PKEY_derive_set_peer(c, theirs) > 0 &&
            EVP_PKEY_derive(c, out.data(), &len) > 0 && len == out.size();
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine);
  static const Key zero{};
  if (ok && CRYPTO_memcmp(out.data(), zero.data(), zero.size()) == 0) ok = false;
  if (!ok) OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

Key Hash(std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c || !EVP_DigestInit_ex2(c, algos().blake2s, nullptr)) fatal("BLAKE2s init");
  for (Bytes p : parts)
    if (!p.empty() && !EVP_DigestUpdate(c, p.data(), p.size())) fatal("BLAKE2s update");
  Key out;
  unsigned len = 0;
  if (!EVP_DigestFinal_ex(c, out.data(), &len) || len != out.size()) fatal("BLAKE2s final");
  EVP_MD_CTX_free(c);
  return out;
}

Mac16 Mac(Bytes key, std::initializer_list<Bytes> parts) {
  uint8_t out[16];
  macOver(algos().keyed, key.data(), key.size(), parts, out);
  Mac16 m;
  std::memcpy(m.data(), out, m.size());
  return m;
}

Key Hmac(const Key& key, std::initializer_list<Bytes> parts) {
  uint8_t out[32];
  macOver(algos().hmac, key.data(), key.size(), parts, out);
  Key k;
  std::memcpy(k.data(), out, k.size());
  OPENSSL_cleanse(out, sizeof out);
  return k;
}

void Kdf(const Key& key, Bytes input, Key* t1, Key* t2, Key* t3) {
  Key t0 = Hmac(key, {input});
  const uint8_t one = 1, two = 2, three = 3;
  Key a = Hmac(t0, {Bytes(&one, 1)});
  Key b{}, c{};
  if (t2 || t3) b = Hmac(t0, {a, Bytes(&two, 1)});
  if (t3) c = Hmac(t0, {b, Bytes(&three, 1)});
  if (t1) *t1 = a;
  if (t2) *t2 = b;
  if (t3) *t3 = c;
  OPENSSL_cleanse(t0.data(), t0.size());
  OPENSSL_cleanse(a.data(), a.size());
  OPENSSL_cleanse(b.data(), b.size());
  OPENSSL_cleanse(c.data(), c.size());
}

Aead::Aead() {
  // Contexts without a key until SetKey; the cipher is bound here once.
  static const Key none{};
  enc_ = newCipher(none.data(), true);
  dec_ = newCipher(none.data(), false);
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
}

void Aead::SetKey(const Key& key) {
  if (!EVP_EncryptInit_ex2(static_cast<EVP_CIPHER_CTX*>(enc_), nullptr, key.data(), nullptr, nullptr) ||
      !EVP_DecryptInit_ex2(static_cast<EVP_CIPHER_CTX*>(dec_), nullptr, key.data(), nullptr, nullptr))
    fatal("AEAD key");
}

void Aead::Seal(uint8_t* dst, uint64_t counter, Bytes src, Bytes aad) {
  uint8_t nonce[12];
  nonceOf(nonce, counter);
  sealWith(static_cast<EVP_CIPHER_CTX*>(enc_), dst, nonce, src, aad);
}

bool Aead::Open(uint8_t* dst, uint64_t counter, Bytes src, Bytes aad) {
  uint8_t nonce[12];
  nonceOf(nonce, counter);
  return openWith(static_cast<EVP_CIPHER_CTX*>(dec_), dst, nonce, src, aad);
}

void SealNonce(uint8_t* dst, const Key& key, const uint8_t nonce[12], Bytes src, Bytes aad) {
  EVP_CIPHER_CTX* c = newCipher(key.data(), true);
  sealWith(c, dst, nonce, src, aad);
  EVP_CIPHER_CTX_free(c);
}

bool OpenNonce(uint8_t* dst, const Key& key, const uint8_t nonce[12], Bytes src, Bytes aad) {
  EVP_CIPHER_CTX* c = newCipher(key.data(), false);
  bool ok = openWith(c, dst, nonce, src, aad);
  EVP_CIPHER_CTX_free(c);
  return ok;
}

void Seal(uint8_t* dst, const Key& key, uint64_t counter, Bytes src, Bytes aad) {
  uint8_t nonce[12];
  nonceOf(nonce, counter);
  SealNonce(dst, key, nonce, src, aad);
}

bool Open(uint8_t* dst, const Key& key, uint64_t counter, Bytes src, Bytes aad) {
  uint8_t nonce[12];
  nonceOf(nonce, counter);
  return OpenNonce(dst, key, nonce, src, aad);
}

Key HChaCha20(const Key& key, const uint8_t nonce[16]) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load32(nonce + 4 * i);
  for (int i = 0; i < 10; ++i) {
    quarterRound(x, 0, 4, 8, 12);
    quarterRound(x, 1, 5, 9, 13);
    quarterRound(x, 2, 6, 10, 14);
    quarterRound(x, 3, 7, 11, 15);
    quarterRound(x, 0, 5, 10, 15);
    quarterRound(x, 1, 6, 11, 12);
    quarterRound(x, 2, 7, 8, 13);
    quarterRound(x, 3, 4, 9, 14);
  }
  // The first and the last row of the state, without the final addition.
  static constexpr int kRows[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  Key out;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(x[kRows[i]] >> (8 * j));
  OPENSSL_cleanse(x, sizeof x);
  return out;
}

namespace {
// XChaCha20-Poly1305: the subkey from the first 16 nonce bytes, then
// ChaCha20-Poly1305 with four zero bytes and the last 8 nonce bytes.
void xnonce(uint8_t out[12], const uint8_t nonce[24]) {
  std::memset(out, 0, 4);
  std::memcpy(out + 4, nonce + 16, 8);
}
}  // namespace

void XSeal(uint8_t* dst, const Key& key, const uint8_t nonce[24], Bytes src, Bytes aad) {
  Key sub = HChaCha20(key, nonce);
  uint8_t n[12];
  xnonce(n, nonce);
  SealNonce(dst, sub, n, src, aad);
  OPENSSL_cleanse(sub.data(), sub.size());
}

bool XOpen(uint8_t* dst, const Key& key, const uint8_t nonce[24], Bytes src, Bytes aad) {
  Key sub = HChaCha20(key, nonce);
  uint8_t n[12];
  xnonce(n, nonce);
  bool ok = OpenNonce(dst, sub, n, src, aad);
  OPENSSL_cleanse(sub.data(), sub.size());
  return ok;
}

}  // namespace awg
