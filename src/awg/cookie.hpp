#pragma once
// The handshake MACs and cookies that keep a busy responder from doing work
// for spoofed senders. mac1 = MAC(HASH("mac1----" || receiver's public key),
// message up to mac1); mac2 = MAC(cookie, message up to mac2) or zeroes
// without a fresh cookie. A responder under load answers a handshake message
// without a valid mac2 with a cookie reply: the cookie MAC(secret, source
// address), XChaCha20-Poly1305-sealed under HASH("cookie--" || its public
// key) with the message's mac1 as associated data. The secret changes every
// two minutes; a cookie is used for two minutes after it came.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>

#include "awg/crypto.hpp"
#include "awg/wire.hpp"

namespace awg {

using Clock = std::chrono::steady_clock;

// The sender's side, one per peer: MACs on outgoing handshake messages and
// the cookies that come back.
class CookieGenerator {
 public:
  CookieGenerator() = default;
  explicit CookieGenerator(const Key& remoteStatic);

  // Fills mac1 and mac2 of a whole handshake message (initiation or
  // response, from the type field on) and remembers mac1 for a reply.
  void AddMacs(std::span<uint8_t> msg);
  // Takes a cookie reply (64 bytes) to the last message sent; false when it
  // does not open.
  bool ConsumeReply(const uint8_t* reply);

  // Tests: the cookie taken last came this much earlier.
  void AgeForTest(Clock::duration d);

 private:
  std::mutex mu_;
  Key mac1Key_{}, cookieKey_{};
  Mac16 lastMac1_{}, cookie_{};
  bool haveLast_ = false, haveCookie_ = false;
  Clock::time_point cookieAt_{};
};

// The receiver's side, one per device.
class CookieChecker {
 public:
  CookieChecker() = default;
  explicit CookieChecker(const Key& localStatic);

  bool CheckMac1(std::span<const uint8_t> msg) const;
  // mac2 made with the cookie of this source (address and port bytes).
  bool CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> source);
  // Writes a 64-byte cookie reply with this type to the message msg (whose
  // sender index becomes the reply's receiver) from source.
  void CreateReply(uint8_t* out, uint32_t type, std::span<const uint8_t> msg, std::span<const uint8_t> source);

  // Tests: the current secret was made this much earlier.
  void AgeSecretForTest(Clock::duration d);

 private:
  Mac16 cookieFor(std::span<const uint8_t> source);
  std::mutex mu_;
  Key mac1Key_{}, cookieKey_{};
  Key secret_{};
  Clock::time_point secretAt_{};
  bool haveSecret_ = false;
};

}  // namespace awg
