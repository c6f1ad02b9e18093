/*
 * Wraps OpenSSL's EVP calls into the client's primitives: one-shot hashes, a keyed HMAC-SHA-256,
 * AES-GCM and AES-CTR contexts, ephemeral X25519 and P-256 key agreement, Ed25519 signing, and
 * checking the server's host key signature. init or generate sets up each class's OpenSSL contexts
 * once, and the per-packet methods then reuse them. Calling init or generate again frees and
 * replaces the old context, and the destructor frees it. Short-lived OpenSSL objects sit in
 * unique_ptr with small deleters, so every early failure return releases them. Host key checking
 * parses SSH wire blobs with reader, rebuilds an OpenSSL public key from them, and for ECDSA
 * converts the SSH signature into DER before verifying.
 */
#include "sshc/crypto.hpp"

#include <openssl/core_names.h>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "sshc/wire.hpp"

namespace sshc {

namespace {

// Each deleter lets a unique_ptr release its OpenSSL object on every return path, including the
// many early failure returns below.
struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct pctxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct mdctxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct bnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;
using pctxPtr = std::unique_ptr<EVP_PKEY_CTX, pctxFree>;
using mdctxPtr = std::unique_ptr<EVP_MD_CTX, mdctxFree>;
using bnPtr = std::unique_ptr<BIGNUM, bnFree>;

// The EVP calls take unsigned byte pointers; this reinterprets a string_view's bytes without
// copying them.
const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// One-shot hash: EVP_Digest writes the digest length into n (32 for SHA-256, 64 for SHA-512), and
// only those n bytes are returned.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// A P-256 public key from its uncompressed point; null when the point is not
// a valid point of the curve.
pkeyPtr p256FromPoint(std::string_view point) {
  // An uncompressed P-256 point is the 0x04 prefix followed by the 32-byte X and the 32-byte Y
  // coordinates, 65 bytes in all; any other length or prefix fails before OpenSSL is involved.
  if (point.size() != 65 || point[0] != 0x04) return nullptr;
  pctxPtr pc(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!pc || EVP_PKEY_fromdata_init(pc.get()) <= 0) return nullptr;
  // The copy gives the octet-string parameter a mutable buffer that lives until EVP_PKEY_fromdata
  // has read it.
  std::string buf(point);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, buf.data(), buf.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(pc.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0) return nullptr;
  pkeyPtr key(raw);
  // Building the key does not decide validity here; the separate public check on a context made
  // from the new key does.
  pctxPtr chk(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!chk || EVP_PKEY_public_check(chk.get()) != 1) return nullptr;
  return key;
}

// Pass a null md for Ed25519, which hashes internally, and a digest for RSA and ECDSA. Only a
// return of exactly 1 counts as valid, because EVP_DigestVerify returns 0 on mismatch and a
// negative value on error.
bool verifyWith(EVP_PKEY* key, const EVP_MD* md, std::string_view sig, std::string_view data) {
  mdctxPtr m(EVP_MD_CTX_new());
  if (!m || EVP_DigestVerifyInit(m.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(m.get(), u8(sig), sig.size(), u8(data), data.size()) == 1;
}

// DER INTEGER of an unsigned magnitude (at most 33 bytes).
bool derInteger(std::string& out, std::string_view mag) {
  // The 33-byte cap keeps the encoded INTEGER at no more than 36 bytes, so one length byte
  // suffices both here and in the SEQUENCE built from two of them.
  if (mag.size() > 33) return false;
  std::string body;
  // A zero byte is prepended when the top bit is set, so the value stays positive. For example,
  // magnitude 80 01 becomes 02 03 00 80 01, and an empty magnitude becomes 02 01 00, the integer
  // zero.
  if (mag.empty() || (static_cast<uint8_t>(mag[0]) & 0x80)) body.push_back(0);
  body.append(mag);
  out.push_back(0x02);
  out.push_back(static_cast<char>(body.size()));
  out.append(body);
  return true;
}

// Counts the bits from the highest set bit of the first byte. For example, bytes 01 00 give 16
// bits, and the loop shifts 0x01 seven times to reach 0x80, leaving 9.
int bitLen(std::string_view mag) {
  if (mag.empty()) return 0;
  int bits = static_cast<int>(mag.size()) * 8;
  for (uint8_t top = static_cast<uint8_t>(mag[0]); !(top & 0x80); top <<= 1) --bits;
  return bits;
}

base::Error badSignature() { return base::Error("подпись ключа сервера не прошла проверку"); }

}  // namespace

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string sha512(std::string_view data) { return digest(EVP_sha512(), data); }

hmacSha256::~hmacSha256() { EVP_MAC_CTX_free(ctx_); }

// Calling init again frees the previous context first. The fetched HMAC algorithm can be freed
// right after creating the context, because the context keeps its own reference.
base::Result<void> hmacSha256::init(std::string_view key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return base::Fail("sshc: HMAC недоступен");
  EVP_MAC_CTX_free(ctx_);
  ctx_ = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_end()};
  if (!ctx_ || EVP_MAC_init(ctx_, u8(key), key.size(), params) != 1) return base::Fail("sshc: HMAC недоступен");
  return {};
}

void hmacSha256::tag2(std::string_view a, std::string_view b, uint8_t out[32]) {
  size_t n = 0;
  // Re-initializing with a null key restarts the MAC under the key set in init, so each tag covers
  // only a and b.
  EVP_MAC_init(ctx_, nullptr, 0, nullptr);
  EVP_MAC_update(ctx_, u8(a), a.size());
  EVP_MAC_update(ctx_, u8(b), b.size());
  EVP_MAC_final(ctx_, out, &n, 32);
}

aesGcm::~aesGcm() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

base::Result<void> aesGcm::init(std::string_view key) {
  // The key length selects the variant: 16 bytes gives AES-128, 32 gives AES-256, and any other
  // length, such as 24, is rejected.
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 32 ? EVP_aes_256_gcm() : nullptr;
  if (!c) return base::Fail("sshc: неверная длина ключа AES-GCM");
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
  enc_ = EVP_CIPHER_CTX_new();
  dec_ = EVP_CIPHER_CTX_new();
  // Only the key is set here. The IV is left null because seal and open supply a fresh 12-byte
  // nonce for every packet.
  if (!enc_ || !dec_ || EVP_EncryptInit_ex(enc_, c, nullptr, u8(key), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_, c, nullptr, u8(key), nullptr) != 1)
    return base::Fail("sshc: AES-GCM недоступен");
  return {};
}

bool aesGcm::seal(const uint8_t iv[12], std::string_view aad, const uint8_t* in, size_t n, uint8_t* out) {
  int len = 0;
  // Setting just the IV resets the GCM state for a new message while keeping the key schedule from
  // init.
  if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, iv) != 1) return false;
  // Passing a null output buffer makes this update feed the AAD into the authentication tag only.
  if (EVP_EncryptUpdate(enc_, nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) return false;
  if (EVP_EncryptUpdate(enc_, out, &len, in, static_cast<int>(n)) != 1) return false;
  int fin = 0;
  if (EVP_EncryptFinal_ex(enc_, out + len, &fin) != 1) return false;
  // GCM produces exactly as many bytes as it takes in, so the ciphertext fills out[0..n) and the
  // 16-byte tag goes at out + n; for n = 40, out needs 56 bytes.
  return EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, 16, out + n) == 1;
}

bool aesGcm::open(const uint8_t iv[12], std::string_view aad, const uint8_t* in, size_t n, uint8_t* out) {
  // Input shorter than the tag cannot be valid. For n = 48, the first 32 bytes are ciphertext and
  // the last 16 are the tag.
  if (n < 16) return false;
  size_t ct = n - 16;
  int len = 0;
  if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, iv) != 1) return false;
  if (EVP_DecryptUpdate(dec_, nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) return false;
  if (EVP_DecryptUpdate(dec_, out, &len, in, static_cast<int>(ct)) != 1) return false;
  uint8_t tag[16];
  std::memcpy(tag, in + ct, 16);
  // The expected tag must be set before the final call, which returns something other than 1 on a
  // mismatch; callers must then ignore out, since it already holds the decrypted bytes.
  if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) return false;
  int fin = 0;
  return EVP_DecryptFinal_ex(dec_, out + len, &fin) == 1;
}

aesCtr::~aesCtr() { EVP_CIPHER_CTX_free(ctx_); }

base::Result<void> aesCtr::init(std::string_view key, std::string_view iv) {
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ctr() : key.size() == 32 ? EVP_aes_256_ctr() : nullptr;
  // CTR needs a full 16-byte initial counter block along with a 16- or 32-byte key.
  if (!c || iv.size() != 16) return base::Fail("sshc: неверная длина ключа AES-CTR");
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_ || EVP_EncryptInit_ex(ctx_, c, nullptr, u8(key), u8(iv)) != 1) return base::Fail("sshc: AES-CTR недоступен");
  return {};
}

// The context is never reset, so the key stream carries on from call to call: applying 5 bytes and
// then 11 gives the same result as applying 16 at once. The same call serves both encryption and
// decryption.
void aesCtr::apply(const uint8_t* in, size_t n, uint8_t* out) {
  int len = 0;
  EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(n));
}

ecdhKey::~ecdhKey() { EVP_PKEY_free(key_); }

base::Result<void> ecdhKey::generate(Curve c) {
  // curve_ is recorded first, because derive later picks how to parse the peer value from it.
  curve_ = c;
  EVP_PKEY_free(key_);
  key_ = c == Curve::X25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                            : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key_) return base::Fail("sshc: не удалось создать ключ обмена");
  unsigned char buf[80];
  size_t n = sizeof buf;
  // X25519 exports its 32 raw public bytes, and P-256 exports its 65-byte encoded point; the
  // 80-byte buffer holds either.
  int ok = c == Curve::X25519
               ? EVP_PKEY_get_raw_public_key(key_, buf, &n)
               : EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf, &n);
  if (ok != 1) return base::Fail("sshc: не удалось создать ключ обмена");
  pub_.assign(reinterpret_cast<char*>(buf), n);
  return {};
}

// The peer value is first turned into an OpenSSL key for the curve in use. The secret is then
// derived in two calls: the first reports its size, the second fills the buffer.
base::Result<std::string> ecdhKey::derive(std::string_view peer) {
  pkeyPtr pk;
  if (curve_ == Curve::X25519) {
    if (peer.size() != 32) return base::Fail("длина %d вместо 32", peer.size());
    pk.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u8(peer), peer.size()));
  } else {
    pk = p256FromPoint(peer);
    if (!pk) return base::Fail("точка не лежит на кривой P-256");
  }
  // Catches a 32-byte X25519 value that OpenSSL would not turn into a key.
  if (!pk) return base::Fail("ключ не принят");
  pctxPtr ctx(EVP_PKEY_CTX_new(key_, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pk.get()) != 1)
    return base::Fail("ключ не принят");
  size_t n = 0;
  if (EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1) return base::Fail("ключ не принят");
  std::string out(n, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1) {
    // X25519 refuses to derive exactly when the result is all zeros (a
    // small-order peer value); report that as the zero secret it is.
    if (curve_ == Curve::X25519) return std::string(32, '\0');
    return base::Fail("ключ не принят");
  }
  // The second derive call may report a shorter length than the size query, so out is trimmed to
  // it.
  out.resize(n);
  return out;
}

// Pure Ed25519 signing needs no digest, hence the null md, and the signature is always 64 bytes.
base::Result<std::string> ed25519Sign(std::string_view seed, std::string_view data) {
  if (seed.size() != 32) return base::Fail("неверный ключ Ed25519");
  pkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed), seed.size()));
  mdctxPtr m(EVP_MD_CTX_new());
  if (!key || !m || EVP_DigestSignInit(m.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return base::Fail("неверный ключ Ed25519");
  unsigned char sig[64];
  size_t n = sizeof sig;
  if (EVP_DigestSign(m.get(), sig, &n, u8(data), data.size()) != 1) return base::Fail("подпись Ed25519 не удалась");
  return std::string(reinterpret_cast<char*>(sig), n);
}

// The public key is computed from the 32-byte seed and returned as its raw 32 bytes.
base::Result<std::string> ed25519Public(std::string_view seed) {
  if (seed.size() != 32) return base::Fail("неверный ключ Ed25519");
  pkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed), seed.size()));
  unsigned char pub[32];
  size_t n = sizeof pub;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub, &n) != 1) return base::Fail("неверный ключ Ed25519");
  return std::string(reinterpret_cast<char*>(pub), n);
}

base::Result<void> verifyHostSignature(std::string_view alg, std::string_view ks, std::string_view sigBlob,
                                       std::string_view h) {
  // The signature blob holds the algorithm name and the raw signature; the host key blob starts
  // with the key type. Both readers are checked once, after the first fields are parsed.
  reader sr(sigBlob);
  std::string sigName = sr.string();
  std::string_view sig = sr.stringView();
  reader kr(ks);
  std::string keyType = kr.string();
  if (sr.failed() || kr.failed()) return base::Fail("неверный формат подписи сервера");
  if (sigName != alg) return base::Fail("подпись сервера %s, а согласован %s", sigName, std::string(alg));

  if (alg == "ssh-ed25519") {
    std::string_view pub = kr.stringView();
    // An Ed25519 host key is a 32-byte public key, and its signature is 64 bytes; any other size
    // is rejected before OpenSSL is called.
    if (keyType != "ssh-ed25519" || kr.failed() || pub.size() != 32 || sig.size() != 64)
      return base::Unexpected(badSignature());
    pkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(pub), pub.size()));
    if (!key || !verifyWith(key.get(), nullptr, sig, h)) return base::Unexpected(badSignature());
    return {};
  }
  if (alg == "rsa-sha2-256" || alg == "rsa-sha2-512") {
    std::string e = kr.mpint();
    std::string n = kr.mpint();
    // An exponent of more than 4 bytes is rejected, and so is a modulus under 2048 bits: a
    // 2047-bit modulus fails with its own message.
    if (keyType != "ssh-rsa" || kr.failed() || e.empty() || e.size() > 4 || n.empty())
      return base::Unexpected(badSignature());
    int bits = bitLen(n);
    if (bits < 2048) return base::Fail("RSA-ключ сервера слишком короткий (%d бит)", bits);
    bnPtr bn(BN_bin2bn(u8(n), static_cast<int>(n.size()), nullptr));
    bnPtr be(BN_bin2bn(u8(e), static_cast<int>(e.size()), nullptr));
    // The builder turns the two big numbers into an OSSL_PARAM array. It is freed at once, and bn
    // and be are freed when the block ends.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    if (bld && bn && be && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn.get()) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be.get()) == 1)
      params = OSSL_PARAM_BLD_to_param(bld);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY* raw = nullptr;
    pctxPtr pc(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // built is false if any step failed; raw then stays null and the signature counts as bad.
    bool built = params && pc && EVP_PKEY_fromdata_init(pc.get()) == 1 &&
                 EVP_PKEY_fromdata(pc.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
    OSSL_PARAM_free(params);
    pkeyPtr key(raw);
    const EVP_MD* md = alg == "rsa-sha2-256" ? EVP_sha256() : EVP_sha512();
    if (!built || !verifyWith(key.get(), md, sig, h)) return base::Unexpected(badSignature());
    return {};
  }
  if (alg == "ecdsa-sha2-nistp256") {
    std::string curve = kr.string();
    std::string_view point = kr.stringView();
    // An ECDSA host key blob carries its type, the curve name and the uncompressed point, in that
    // order.
    if (keyType != alg || kr.failed() || curve != "nistp256") return base::Unexpected(badSignature());
    pkeyPtr key = p256FromPoint(point);
    // SSH sends the signature as two mpints, r and s, while OpenSSL expects a DER SEQUENCE. With
    // both at 33 bytes, each INTEGER is 35 bytes, the body 70, and the DER 30 46 plus the body, 72
    // bytes.
    reader rs(sig);
    std::string r = rs.mpint();
    std::string s = rs.mpint();
    std::string body;
    if (!key || rs.failed() || !derInteger(body, r) || !derInteger(body, s)) return base::Unexpected(badSignature());
    std::string der;
    der.push_back(0x30);
    der.push_back(static_cast<char>(body.size()));
    der.append(body);
    if (!verifyWith(key.get(), EVP_sha256(), der, h)) return base::Unexpected(badSignature());
    return {};
  }
  // Any algorithm not handled above is refused, even if it was negotiated.
  return base::Fail("алгоритм ключа %s не поддерживается", std::string(alg));
}

// The fingerprint is computed over the whole key blob, not just the raw key.
std::string fingerprint(std::string_view keyBlob) {
  return "SHA256:" + base::Base64Encode(sha256(keyBlob), base::B64::RawStd);
}

}  // namespace sshc
