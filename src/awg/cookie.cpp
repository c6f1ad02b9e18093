#include "awg/cookie.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace awg {

namespace {

constexpr auto kCookieLife = std::chrono::seconds(120);
constexpr auto kSecretLife = std::chrono::seconds(120);

const uint8_t kLabelMac1[8] = {'m', 'a', 'c', '1', '-', '-', '-', '-'};
const uint8_t kLabelCookie[8] = {'c', 'o', 'o', 'k', 'i', 'e', '-', '-'};

// Reply layout: type, receiver, nonce[24], sealed cookie[16 + 16].
constexpr size_t kReplyNonce = 8, kReplyCookie = 32;

bool equal16(const uint8_t* a, const uint8_t* b) { return CRYPTO_memcmp(a, b, 16) == 0; }

}  // namespace

CookieGenerator::CookieGenerator(const Key& remoteStatic)
    : mac1Key_(Hash({kLabelMac1, remoteStatic})), cookieKey_(Hash({kLabelCookie, remoteStatic})) {}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  const size_t n = msg.size();
  if (n < kMac1FromEnd) return;
  std::lock_guard lock(mu_);
  Mac16 mac1 = Mac(mac1Key_, {msg.first(n - kMac1FromEnd)});
  std::memcpy(msg.data() + n - kMac1FromEnd, mac1.data(), mac1.size());
  lastMac1_ = mac1;
  haveLast_ = true;
  if (haveCookie_ && Clock::now() - cookieAt_ >= kCookieLife) {
    haveCookie_ = false;
    OPENSSL_cleanse(cookie_.data(), cookie_.size());
  }
  uint8_t* mac2 = msg.data() + n - kMac2FromEnd;
  if (haveCookie_) {
    Mac16 m = Mac(cookie_, {msg.first(n - kMac2FromEnd)});
    std::memcpy(mac2, m.data(), m.size());
  } else {
    std::memset(mac2, 0, 16);
  }
}

bool CookieGenerator::ConsumeReply(const uint8_t* reply) {
  std::lock_guard lock(mu_);
  if (!haveLast_) return false;
  Mac16 cookie;
  if (!XOpen(cookie.data(), cookieKey_, reply + kReplyNonce, Bytes(reply + kReplyCookie, 32), lastMac1_))
    return false;
  cookie_ = cookie;
  OPENSSL_cleanse(cookie.data(), cookie.size());
  cookieAt_ = Clock::now();
  haveCookie_ = true;
  // One reply per message sent: a copy of the same reply is not taken again.
  haveLast_ = false;
  return true;
}

void CookieGenerator::AgeForTest(Clock::duration d) {
  std::lock_guard lock(mu_);
  cookieAt_ -= d;
}

CookieChecker::CookieChecker(const Key& localStatic)
    : mac1Key_(Hash({kLabelMac1, localStatic})), cookieKey_(Hash({kLabelCookie, localStatic})) {}

bool CookieChecker::CheckMac1(std::span<const uint8_t> msg) const {
  const size_t n = msg.size();
  if (n < kMac1FromEnd) return false;
  Mac16 mac1 = Mac(mac1Key_, {msg.first(n - kMac1FromEnd)});
  return equal16(mac1.data(), msg.data() + n - kMac1FromEnd);
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> source) {
  const size_t n = msg.size();
  if (n < kMac1FromEnd) return false;
  Mac16 cookie = cookieFor(source);
  Mac16 mac2 = Mac(cookie, {msg.first(n - kMac2FromEnd)});
  OPENSSL_cleanse(cookie.data(), cookie.size());
  return equal16(mac2.data(), msg.data() + n - kMac2FromEnd);
}

void CookieChecker::CreateReply(uint8_t* out, uint32_t type, std::span<const uint8_t> msg,
                                std::span<const uint8_t> source) {
  const size_t n = msg.size();
  PutU32(out, type);
  PutU32(out + 4, n >= 8 ? GetU32(msg.data() + 4) : 0);
  RandomBytes(out + kReplyNonce, 24);
  Mac16 cookie = cookieFor(source);
  uint8_t mac1[16] = {};
  if (n >= kMac1FromEnd) std::memcpy(mac1, msg.data() + n - kMac1FromEnd, sizeof mac1);
  XSeal(out + kReplyCookie, cookieKey_, out + kReplyNonce, cookie, Bytes(mac1, sizeof mac1));
  OPENSSL_cleanse(cookie.data(), cookie.size());
}

void CookieChecker::AgeSecretForTest(Clock::duration d) {
  std::lock_guard lock(mu_);
  secretAt_ -= d;
}

Mac16 CookieChecker::cookieFor(std::span<const uint8_t> source) {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  if (!haveSecret_ || now - secretAt_ >= kSecretLife) {
    RandomBytes(secret_.data(), secret_.size());
    secretAt_ = now;
    haveSecret_ = true;
  }
  return Mac(secret_, {source});
}

}  // namespace awg
