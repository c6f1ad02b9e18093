// The handshake between two of our own Handshake objects: the session keys
// each side derives and the data they carry both ways, and the messages each
// side must refuse.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "awg/noise.hpp"
#include "awg/wire.hpp"

namespace awg {
namespace {

struct AwgHandshake : ::testing::Test {
  Identity ini = Identity::FromPrivate(NewPrivateKey());
  Identity res = Identity::FromPrivate(NewPrivateKey());
  Key psk = NewPrivateKey();
  Handshake hi{ini, res.pub, psk};
  Handshake hr{res, ini.pub, psk};

  // Initiation from hi, taken by hr; the response back in resp.
  bool exchange(uint8_t* init, uint8_t* resp, Keypair& kpr, const Tai64n& ts = Tai64nNow()) {
    InitiationState st;
    return hi.CreateInitiation(init, 1, 0x1111, ts) && ConsumeInitiation(res, init, st) &&
           hr.AcceptInitiation(st) && hr.CreateResponse(resp, 2, 0x2222, kpr);
  }
};

// A timestamp moved by whole seconds.
Tai64n shifted(Tai64n t, int64_t secs) {
  uint64_t label = 0;
  for (int i = 0; i < 8; ++i) label = label << 8 | t[i];
  label += uint64_t(secs);
  for (int i = 0; i < 8; ++i) t[i] = uint8_t(label >> (56 - 8 * i));
  return t;
}

// Data sealed with one key opens with the other, and not with a wrong one.
void expectCarries(const Key& send, const Key& recv, const Key& wrong) {
  Aead tx, rx, bad;
  tx.SetKey(send);
  rx.SetKey(recv);
  bad.SetKey(wrong);
  const char text[] = "an IP packet";
  std::vector<uint8_t> pkt(sizeof text + kTagLen), out(sizeof text);
  tx.Seal(pkt.data(), 7, Bytes(reinterpret_cast<const uint8_t*>(text), sizeof text));
  EXPECT_FALSE(bad.Open(out.data(), 7, pkt));
  ASSERT_TRUE(rx.Open(out.data(), 7, pkt));
  EXPECT_EQ(std::memcmp(out.data(), text, sizeof text), 0);
}

TEST_F(AwgHandshake, FullHandshakeAndTransportBothWays) {
  uint8_t init[kInitiationSize], resp[kResponseSize];
  Tai64n ts = Tai64nNow();
  ASSERT_TRUE(hi.CreateInitiation(init, 1, 0x1111, ts));
  EXPECT_EQ(GetU32(init), 1u);
  EXPECT_EQ(GetU32(init + 4), 0x1111u);

  InitiationState st;
  ASSERT_TRUE(ConsumeInitiation(res, init, st));
  EXPECT_EQ(st.remoteStatic, ini.pub);
  EXPECT_EQ(st.remoteIndex, 0x1111u);
  EXPECT_EQ(st.timestamp, ts);
  ASSERT_TRUE(hr.AcceptInitiation(st));

  Keypair kr, ki;
  ASSERT_TRUE(hr.CreateResponse(resp, 0x7c10d4e9, 0x2222, kr));
  EXPECT_EQ(GetU32(resp), 0x7c10d4e9u);  // the type as given
  EXPECT_EQ(GetU32(resp + 4), 0x2222u);
  EXPECT_EQ(GetU32(resp + 8), 0x1111u);
  ASSERT_TRUE(hi.ConsumeResponse(resp, ki));

  EXPECT_TRUE(ki.initiator);
  EXPECT_FALSE(kr.initiator);
  EXPECT_EQ(ki.localIndex, 0x1111u);
  EXPECT_EQ(ki.remoteIndex, 0x2222u);
  EXPECT_EQ(kr.localIndex, 0x2222u);
  EXPECT_EQ(kr.remoteIndex, 0x1111u);
  EXPECT_EQ(ki.send, kr.recv);
  EXPECT_EQ(ki.recv, kr.send);
  EXPECT_NE(ki.send, ki.recv);
  expectCarries(ki.send, kr.recv, ki.recv);
  expectCarries(kr.send, ki.recv, kr.recv);

  // Both handshakes are spent.
  Keypair again;
  EXPECT_FALSE(hi.ConsumeResponse(resp, again));
  EXPECT_FALSE(hr.CreateResponse(resp, 2, 0x3333, again));

  // A second handshake gives new keys.
  uint8_t init2[kInitiationSize], resp2[kResponseSize];
  Keypair kr2, ki2;
  ASSERT_TRUE(exchange(init2, resp2, kr2));
  ASSERT_TRUE(hi.ConsumeResponse(resp2, ki2));
  EXPECT_EQ(ki2.send, kr2.recv);
  EXPECT_NE(ki2.send, ki.send);
}

TEST_F(AwgHandshake, TamperedInitiationRefused) {
  uint8_t init[kInitiationSize];
  ASSERT_TRUE(hi.CreateInitiation(init, 1, 0x1111, Tai64nNow()));
  // Ephemeral, sealed static key (and its tag), sealed timestamp (and its tag).
  for (size_t at : {size_t(8), size_t(39), size_t(40), size_t(80), size_t(87), size_t(88), size_t(100), size_t(115)}) {
    uint8_t bad[kInitiationSize];
    std::memcpy(bad, init, sizeof bad);
    bad[at] ^= 0x20;
    InitiationState st;
    EXPECT_FALSE(ConsumeInitiation(res, bad, st)) << "byte " << at;
  }
  // Sent to someone else, or under another responder key.
  Identity other = Identity::FromPrivate(NewPrivateKey());
  InitiationState st;
  EXPECT_FALSE(ConsumeInitiation(other, init, st));
  ASSERT_TRUE(ConsumeInitiation(res, init, st));
  Handshake fromOther(res, other.pub, psk);
  EXPECT_FALSE(fromOther.AcceptInitiation(st));
}

TEST_F(AwgHandshake, TamperedResponseRefusedThenRealOneTaken) {
  uint8_t init[kInitiationSize], resp[kResponseSize];
  Keypair kr, ki;
  ASSERT_TRUE(exchange(init, resp, kr));
  // Receiver index, ephemeral, the sealed empty payload's tag.
  for (size_t at : {size_t(8), size_t(12), size_t(43), size_t(44), size_t(59)}) {
    uint8_t bad[kResponseSize];
    std::memcpy(bad, resp, sizeof bad);
    bad[at] ^= 0x01;
    EXPECT_FALSE(hi.ConsumeResponse(bad, ki)) << "byte " << at;
  }
  // Failed attempts leave the initiation waiting.
  ASSERT_TRUE(hi.ConsumeResponse(resp, ki));
  EXPECT_EQ(ki.send, kr.recv);
}

TEST_F(AwgHandshake, ReplayedOrOlderInitiationRefused) {
  uint8_t init[kInitiationSize], resp[kResponseSize];
  Keypair kr;
  const Tai64n t1 = Tai64nNow();
  ASSERT_TRUE(exchange(init, resp, kr, t1));

  // The same initiation again, as an attacker would replay it.
  InitiationState st;
  ASSERT_TRUE(ConsumeInitiation(res, init, st));
  EXPECT_FALSE(hr.AcceptInitiation(st));

  // A fresh initiation with an older timestamp.
  uint8_t init2[kInitiationSize];
  ASSERT_TRUE(hi.CreateInitiation(init2, 1, 0x1111, shifted(t1, -1)));
  ASSERT_TRUE(ConsumeInitiation(res, init2, st));
  EXPECT_FALSE(hr.AcceptInitiation(st));
  EXPECT_FALSE(hr.CreateResponse(resp, 2, 0x2222, kr));

  // A newer one is taken; Clear does not forget the newest timestamp.
  ASSERT_TRUE(hi.CreateInitiation(init2, 1, 0x1111, shifted(t1, 1)));
  ASSERT_TRUE(ConsumeInitiation(res, init2, st));
  hr.Clear();
  EXPECT_TRUE(hr.AcceptInitiation(st));
  hr.Clear();
  EXPECT_FALSE(hr.AcceptInitiation(st));
}

TEST_F(AwgHandshake, WrongPresharedKeyRefused) {
  Key otherPsk = psk;
  otherPsk[0] ^= 1;
  Handshake hr2(res, ini.pub, otherPsk);
  uint8_t init[kInitiationSize], resp[kResponseSize];
  ASSERT_TRUE(hi.CreateInitiation(init, 1, 0x1111, Tai64nNow()));
  InitiationState st;
  // The psk enters only with the response: the responder cannot tell.
  ASSERT_TRUE(ConsumeInitiation(res, init, st));
  ASSERT_TRUE(hr2.AcceptInitiation(st));
  Keypair kr, ki;
  ASSERT_TRUE(hr2.CreateResponse(resp, 2, 0x2222, kr));
  EXPECT_FALSE(hi.ConsumeResponse(resp, ki));
}

TEST_F(AwgHandshake, LowOrderKeysRefused) {
  const Key zero{};
  Key one{};
  one[0] = 1;
  uint8_t init[kInitiationSize], resp[kResponseSize];
  // A peer whose public key is of small order.
  for (const Key& low : {zero, one}) {
    Handshake h(ini, low, psk);
    EXPECT_FALSE(h.CreateInitiation(init, 1, 1, Tai64nNow()));
  }

  // An initiation whose sealed static key is of small order (its sender
  // knows the responder's public key, which is all the sealing needs).
  Identity lowStatic{ini.priv, one};
  Handshake fake(lowStatic, res.pub, psk);
  ASSERT_TRUE(fake.CreateInitiation(init, 1, 1, Tai64nNow()));
  InitiationState st;
  EXPECT_FALSE(ConsumeInitiation(res, init, st));

  // An initiation or a response with a small-order ephemeral key.
  ASSERT_TRUE(hi.CreateInitiation(init, 1, 0x1111, Tai64nNow()));
  uint8_t bad[kInitiationSize];
  std::memcpy(bad, init, sizeof bad);
  std::memcpy(bad + 8, one.data(), 32);
  EXPECT_FALSE(ConsumeInitiation(res, bad, st));

  Keypair kr, ki;
  ASSERT_TRUE(exchange(init, resp, kr));
  uint8_t badResp[kResponseSize];
  std::memcpy(badResp, resp, sizeof badResp);
  std::memcpy(badResp + 12, zero.data(), 32);
  EXPECT_FALSE(hi.ConsumeResponse(badResp, ki));
  EXPECT_TRUE(hi.ConsumeResponse(resp, ki));
}

TEST_F(AwgHandshake, FixedEphemeralsGiveTheSameMessages) {
  // The test hook used by the fuzzer's seeds: with both ephemerals and the
  // timestamp fixed, a handshake is the same bytes every time.
  const Key ei = NewPrivateKey(), er = NewPrivateKey();
  const Tai64n ts = Tai64nNow();
  std::vector<uint8_t> first;
  for (int round = 0; round < 2; ++round) {
    Handshake a(ini, res.pub, psk), b(res, ini.pub, psk);
    a.FixEphemeralForTest(ei);
    b.FixEphemeralForTest(er);
    uint8_t init[kInitiationSize], resp[kResponseSize];
    InitiationState st;
    Keypair kr;
    ASSERT_TRUE(a.CreateInitiation(init, 1, 5, ts));
    ASSERT_TRUE(ConsumeInitiation(res, init, st));
    ASSERT_TRUE(b.AcceptInitiation(st));
    ASSERT_TRUE(b.CreateResponse(resp, 2, 6, kr));
    std::vector<uint8_t> all(init, init + sizeof init);
    all.insert(all.end(), resp, resp + sizeof resp);
    if (round == 0)
      first = all;
    else
      EXPECT_EQ(all, first);
    // The fixed key is used once: the next initiation has a fresh ephemeral.
    uint8_t init2[kInitiationSize];
    ASSERT_TRUE(a.CreateInitiation(init2, 1, 5, ts));
    EXPECT_NE(std::memcmp(init2 + 8, init + 8, 32), 0);
  }
}

TEST(AwgNoise, Tai64nNow) {
  Tai64n a = Tai64nNow();
  uint64_t label = 0;
  for (int i = 0; i < 8; ++i) label = label << 8 | a[i];
  uint64_t secs = label - ((uint64_t(1) << 62) + 10);
  uint64_t now = uint64_t(std::time(nullptr));
  EXPECT_LE(secs > now ? secs - now : now - secs, 2u);
  uint32_t nanos = uint32_t(a[8]) << 24 | a[9] << 16 | a[10] << 8 | a[11];
  EXPECT_LT(nanos, 1'000'000'000u);
  Tai64n b = Tai64nNow();
  EXPECT_GE(std::memcmp(b.data(), a.data(), a.size()), 0);
}

}  // namespace
}  // namespace awg
