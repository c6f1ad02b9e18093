// mac1, mac2 and the cookie round between a responder under load and an
// initiator, on real handshake messages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "awg/cookie.hpp"
#include "awg/noise.hpp"

namespace awg {
namespace {

using namespace std::chrono_literals;

struct AwgCookie : ::testing::Test {
  Identity ini = Identity::FromPrivate(NewPrivateKey());
  Identity res = Identity::FromPrivate(NewPrivateKey());
  Handshake hi{ini, res.pub, Key{}};
  CookieGenerator gen{res.pub};   // the initiator's, toward the responder
  CookieChecker checker{res.pub}; // the responder's
  const std::vector<uint8_t> srcA{127, 0, 0, 1, 0x1f, 0x90};
  const std::vector<uint8_t> srcB{127, 0, 0, 1, 0x1f, 0x91};

  std::vector<uint8_t> initiation(uint32_t index) {
    std::vector<uint8_t> m(kInitiationSize);
    EXPECT_TRUE(hi.CreateInitiation(m.data(), 1, index, Tai64nNow()));
    gen.AddMacs(m);
    return m;
  }
  // The responder under load answers a message with a cookie reply, and the
  // initiator takes it.
  void cookieFor(const std::vector<uint8_t>& m, const std::vector<uint8_t>& src) {
    uint8_t reply[kCookieReplySize];
    checker.CreateReply(reply, 3, m, src);
    ASSERT_TRUE(gen.ConsumeReply(reply));
  }
};

TEST_F(AwgCookie, UnderLoadTheNextMessageCarriesMac2) {
  auto m1 = initiation(0xabcd);
  EXPECT_TRUE(checker.CheckMac1(m1));
  // No cookie yet: mac2 is zeroes, and no source makes it valid.
  EXPECT_EQ(std::vector<uint8_t>(m1.end() - 16, m1.end()), std::vector<uint8_t>(16, 0));
  EXPECT_FALSE(checker.CheckMac2(m1, srcA));

  uint8_t reply[kCookieReplySize];
  checker.CreateReply(reply, 0x1f2e3d4c, m1, srcA);
  EXPECT_EQ(GetU32(reply), 0x1f2e3d4cu);
  EXPECT_EQ(GetU32(reply + 4), 0xabcdu);  // the message's sender index
  uint8_t tampered[kCookieReplySize];
  for (size_t at : {size_t(8), size_t(31), size_t(32), size_t(63)}) {
    std::memcpy(tampered, reply, sizeof reply);
    tampered[at] ^= 1;
    EXPECT_FALSE(gen.ConsumeReply(tampered)) << "byte " << at;
  }
  ASSERT_TRUE(gen.ConsumeReply(reply));
  // One reply per message: the same reply again is not taken.
  EXPECT_FALSE(gen.ConsumeReply(reply));

  auto m2 = initiation(0xabce);
  EXPECT_TRUE(checker.CheckMac1(m2));
  EXPECT_TRUE(checker.CheckMac2(m2, srcA));
  // The cookie belongs to the source it was made for.
  EXPECT_FALSE(checker.CheckMac2(m2, srcB));
  // mac2 covers mac1 and everything before it.
  for (size_t at : {size_t(0), size_t(100), size_t(116), size_t(131), size_t(132)}) {
    auto bad = m2;
    bad[at] ^= 1;
    EXPECT_FALSE(checker.CheckMac2(bad, srcA)) << "byte " << at;
  }
}

TEST_F(AwgCookie, Mac1) {
  auto m = initiation(1);
  ASSERT_TRUE(checker.CheckMac1(m));
  // Covers every byte before it, and belongs to the receiver's key.
  for (size_t at : {size_t(0), size_t(4), size_t(115), size_t(116), size_t(131)}) {
    auto bad = m;
    bad[at] ^= 0x40;
    EXPECT_FALSE(checker.CheckMac1(bad)) << "byte " << at;
  }
  // mac2 is not under mac1.
  auto m2 = m;
  m2[140] ^= 1;
  EXPECT_TRUE(checker.CheckMac1(m2));
  CookieChecker other(ini.pub);
  EXPECT_FALSE(other.CheckMac1(m));
  EXPECT_FALSE(checker.CheckMac1(std::span<const uint8_t>(m.data(), 20)));

  // The response travels the other way with the same MACs, keyed by the
  // initiator's key.
  std::vector<uint8_t> resp(kResponseSize, 0x55);
  CookieGenerator toIni(ini.pub);
  toIni.AddMacs(resp);
  EXPECT_TRUE(other.CheckMac1(resp));
  EXPECT_FALSE(checker.CheckMac1(resp));
}

TEST_F(AwgCookie, ReplyToAnOlderMessageRefused) {
  auto m1 = initiation(1);
  auto m2 = initiation(2);
  uint8_t reply[kCookieReplySize];
  checker.CreateReply(reply, 3, m1, srcA);
  // Sealed with m1's mac1; the initiator now waits for m2's.
  EXPECT_FALSE(gen.ConsumeReply(reply));
  checker.CreateReply(reply, 3, m2, srcA);
  EXPECT_TRUE(gen.ConsumeReply(reply));
  // A generator that never sent anything takes nothing.
  CookieGenerator fresh(res.pub);
  checker.CreateReply(reply, 3, m2, srcA);
  EXPECT_FALSE(fresh.ConsumeReply(reply));
}

TEST_F(AwgCookie, CookieAndSecretLifetimes) {
  cookieFor(initiation(1), srcA);
  ASSERT_TRUE(checker.CheckMac2(initiation(2), srcA));

  // The initiator stops using a cookie after two minutes.
  gen.AgeForTest(119s);
  EXPECT_TRUE(checker.CheckMac2(initiation(3), srcA));
  gen.AgeForTest(2s);
  auto m = initiation(4);
  EXPECT_EQ(std::vector<uint8_t>(m.end() - 16, m.end()), std::vector<uint8_t>(16, 0));
  EXPECT_FALSE(checker.CheckMac2(m, srcA));

  // The responder's secret changes after two minutes: a cookie made under
  // the old one stops working, a new round works again.
  cookieFor(m, srcA);
  ASSERT_TRUE(checker.CheckMac2(initiation(5), srcA));
  checker.AgeSecretForTest(121s);
  auto m6 = initiation(6);
  EXPECT_FALSE(checker.CheckMac2(m6, srcA));
  cookieFor(m6, srcA);
  EXPECT_TRUE(checker.CheckMac2(initiation(7), srcA));
}

}  // namespace
}  // namespace awg
