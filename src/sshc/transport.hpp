#pragma once
// The SSH binary packet layer over one byte stream: framing, padding,
// encryption, integrity and sequence numbers, in the plain, AES-GCM and
// AES-CTR + HMAC-SHA-256 shapes.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sshc/crypto.hpp"

namespace sshc {

inline constexpr const char* kCipherAES128GCM = "aes128-gcm@openssh.com";
inline constexpr const char* kCipherAES256GCM = "aes256-gcm@openssh.com";
inline constexpr const char* kMACHMACSHA256 = "hmac-sha2-256";
inline constexpr uint32_t kMaxPacket = 262144;

struct cipherSpec {
  size_t keyLen;
  size_t ivLen;
  bool gcm;
};
// The supported ciphers by SSH name; nullptr for any other name.
const cipherSpec* findCipher(std::string_view name);

// The byte stream under a transport: read some bytes (an error at end of
// stream) and write all bytes.
struct stream {
  std::function<base::Result<size_t>(char* buf, size_t n)> read;
  std::function<base::Result<void>(const char* buf, size_t n)> write;
};

// Cryptographic state of one direction: plain, AEAD or CTR+MAC.
struct direction {
  uint32_t seq = 0;
  std::unique_ptr<aesGcm> aead;
  std::array<uint8_t, 12> iv{};
  std::unique_ptr<aesCtr> stream;
  std::unique_ptr<hmacSha256> mac;

  base::Result<void> setup(size_t keyLen, size_t ivLen, bool gcm, std::string_view key, std::string_view iv,
                           std::string_view macKey);
  void incIV();
  bool plain() const { return !aead && !stream; }
};

class transport {
 public:
  explicit transport(stream s);

  base::Result<void> writePacket(std::string_view payload);
  // The next payload, decrypted in place in the receive buffer: the view is
  // valid until the next read on this transport.
  base::Result<std::string_view> readPacketView();
  base::Result<std::string> readPacket() {
    auto v = readPacketView();
    if (!v) return base::Unexpected(v.error());
    return std::string(*v);
  }
  // One text line up to a line feed (the feed not included); fails with
  // tooLong set when max bytes pass without a line feed.
  base::Result<std::string> readLine(size_t max, bool* tooLong);
  base::Result<void> writeRaw(std::string_view data) { return s_.write(data.data(), data.size()); }

  direction in;
  direction out;

 private:
  // Makes n unread bytes available at buf_ + pos_ (n never exceeds the
  // buffer), reading as much as the socket has and room allows.
  base::Result<void> fill(size_t n);

  stream s_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0, end_ = 0;
  std::string wbuf_;
};

}  // namespace sshc
