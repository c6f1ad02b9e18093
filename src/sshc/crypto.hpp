#pragma once
// The cryptographic primitives of the SSH client, all on OpenSSL's EVP
// interfaces: hashes, HMAC, AES-GCM and AES-CTR packet ciphers, ephemeral
// X25519 / P-256 key agreement, Ed25519 signing and host key verification.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;
typedef struct evp_pkey_st EVP_PKEY;

namespace sshc {

std::string sha256(std::string_view data);
std::string sha512(std::string_view data);

// HMAC-SHA-256 with a fixed key; the key is set once, every tag reuses it.
class hmacSha256 {
 public:
  hmacSha256() = default;
  ~hmacSha256();
  hmacSha256(const hmacSha256&) = delete;
  hmacSha256& operator=(const hmacSha256&) = delete;
  base::Result<void> init(std::string_view key);
  // Tag over a ‖ b into out (32 bytes).
  void tag2(std::string_view a, std::string_view b, uint8_t out[32]);

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

// AES in GCM mode with a 16-byte tag; the nonce is passed per packet.
class aesGcm {
 public:
  aesGcm() = default;
  ~aesGcm();
  aesGcm(const aesGcm&) = delete;
  aesGcm& operator=(const aesGcm&) = delete;
  base::Result<void> init(std::string_view key);
  // out receives the ciphertext of in followed by the tag (in.size() + 16 bytes).
  bool seal(const uint8_t iv[12], std::string_view aad, const uint8_t* in, size_t n, uint8_t* out);
  // in is ciphertext followed by the tag; out receives n - 16 bytes.
  bool open(const uint8_t iv[12], std::string_view aad, const uint8_t* in, size_t n, uint8_t* out);

 private:
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// AES in counter mode as one continuous key stream.
class aesCtr {
 public:
  aesCtr() = default;
  ~aesCtr();
  aesCtr(const aesCtr&) = delete;
  aesCtr& operator=(const aesCtr&) = delete;
  base::Result<void> init(std::string_view key, std::string_view iv);
  void apply(const uint8_t* in, size_t n, uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// An ephemeral key pair for the key exchange.
class ecdhKey {
 public:
  enum class Curve { X25519, P256 };
  ecdhKey() = default;
  ~ecdhKey();
  ecdhKey(const ecdhKey&) = delete;
  ecdhKey& operator=(const ecdhKey&) = delete;
  base::Result<void> generate(Curve c);
  // 32 bytes for X25519, the 65-byte uncompressed point for P-256.
  const std::string& publicKey() const { return pub_; }
  // Shared secret with the peer's public value; fails with the cause text
  // when the peer value is unusable.
  base::Result<std::string> derive(std::string_view peer);

 private:
  Curve curve_ = Curve::X25519;
  EVP_PKEY* key_ = nullptr;
  std::string pub_;
};

// Ed25519: signature over data with the 32-byte seed (first half of the
// 64-byte private key).
base::Result<std::string> ed25519Sign(std::string_view seed, std::string_view data);
// The 32-byte public key of a seed.
base::Result<std::string> ed25519Public(std::string_view seed);

// Verifies the server's signature blob over h with the host key blob ks
// under the negotiated host key algorithm.
base::Result<void> verifyHostSignature(std::string_view alg, std::string_view ks, std::string_view sigBlob,
                                       std::string_view h);

// "SHA256:" + unpadded Base64 of SHA-256 of the key blob.
std::string fingerprint(std::string_view keyBlob);

}  // namespace sshc
