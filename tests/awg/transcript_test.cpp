// A handshake recorded against wireguard-go (Debian's 0.0.20220316) with
// fixed keys, ephemeral key and timestamp: our side must rebuild the same
// initiation, open wireguard-go's response with the same session keys, seal
// the same first packet and open wireguard-go's answer. The exchange itself
// is repeated live by the namespace test Interop.HandshakeByHandWithFixedKeys.
#include <gtest/gtest.h>

#include "awg/cookie.hpp"
#include "awg/noise.hpp"
#include "base/encoding.hpp"

namespace {

std::vector<uint8_t> H(std::string_view hex) {
  auto s = base::HexDecode(hex);
  return {s->begin(), s->end()};
}

const char* kInitiation =
    "0100000044332211605a725d2a4adfeeb1a29e17edd621c1b7593ee8cdbc44ac6c4ab6e2f805d23c91bc3d881b61a303bb4a3cfb11f6"
    "2e0246d372cf58d376099b66ec30c878e5aedaabb217197d5a8762e4d80c6806d36f2b25b25b6d9666dbdcad9f76fa5098b34d2ba7c6"
    "fc9ac24214e964c566e8469b2d28c85b2f9a1e4dedc8c67c00000000000000000000000000000000";
const char* kResponse =
    "020000002baa046f44332211283eebf1371032597ef81461cfc87d7e46ee1dcedf34ea1e573983a3e5ba7255358c8142b872281a3bf1"
    "0b4fcc10df74d0429d7c729e1c791d8d89d5106f039b00000000000000000000000000000000";
const char* kRequest =
    "040000002baa046f0000000000000000fe8695020b830e825c2df51c039acf7f7437acdf9d3726449bafaf655bf97b657cc4b5fb9a59"
    "c9a8438013163b5852d7";
const char* kReply =
    "04000000443322110000000000000000d18476cca9edb2ea1484bfb530c1511720cbc17580af686a8df7b213b1d5d141b2d28b61a3c5"
    "a56098fddee0e036c3cc";

struct Fixed {
  awg::Key our{}, their{}, psk{}, eph{};
  awg::Tai64n ts{};
  Fixed() {
    for (int i = 0; i < 32; ++i)
      our[i] = uint8_t(0x10 + i), their[i] = uint8_t(0x40 + i), psk[i] = uint8_t(0x70 + i), eph[i] = uint8_t(0xa0 + i);
    ts[0] = 0x40, ts[7] = 0x0a, ts[3] = 0x6a;
  }
};

TEST(Transcript, OurInitiatorMatchesTheRecordedExchange) {
  Fixed f;
  awg::Handshake hs(awg::Identity::FromPrivate(f.our), awg::PublicKeyOf(f.their), f.psk);
  hs.FixEphemeralForTest(f.eph);
  std::vector<uint8_t> init(148);
  ASSERT_TRUE(hs.CreateInitiation(init.data(), 1, 0x11223344, f.ts));
  awg::CookieGenerator gen(awg::PublicKeyOf(f.their));
  gen.AddMacs(init);
  EXPECT_EQ(init, H(kInitiation));

  auto resp = H(kResponse);
  awg::CookieChecker check(awg::PublicKeyOf(f.our));
  EXPECT_TRUE(check.CheckMac1(resp)) << "wireguard-go's mac1";
  auto bad = resp;
  bad[20] ^= 0x80;
  awg::Handshake copy = hs;
  awg::Keypair kp;
  EXPECT_FALSE(copy.ConsumeResponse(bad.data(), kp)) << "a changed ephemeral key";
  ASSERT_TRUE(hs.ConsumeResponse(resp.data(), kp));
  EXPECT_TRUE(kp.initiator);
  EXPECT_EQ(kp.remoteIndex, 0x6f04aa2bu);

  // The first transport packet: the same bytes wireguard-go took.
  auto req = H(kRequest);
  std::vector<uint8_t> plain(req.size() - 32);
  ASSERT_TRUE(awg::Open(plain.data(), kp.send, 0, {&req[16], req.size() - 16}, {}));
  std::vector<uint8_t> sealed(req.size() - 16);
  awg::Seal(sealed.data(), kp.send, 0, plain, {});
  EXPECT_EQ(sealed, std::vector<uint8_t>(req.begin() + 16, req.end()));
  // wireguard-go's answer opens with the receiving key: an echo reply with
  // our payload.
  auto reply = H(kReply);
  std::vector<uint8_t> got(reply.size() - 32);
  ASSERT_TRUE(awg::Open(got.data(), kp.recv, awg::GetU64(&reply[8]), {&reply[16], reply.size() - 16}, {}));
  EXPECT_EQ(got[9], 1) << "ICMP";
  EXPECT_EQ(got[20], 0) << "echo reply";
  EXPECT_EQ(std::string(got.begin() + 28, got.end()), "quar");
}

TEST(Transcript, OurResponderOpensTheRecordedInitiation) {
  Fixed f;
  awg::InitiationState st;
  auto init = H(kInitiation);
  ASSERT_TRUE(awg::ConsumeInitiation(awg::Identity::FromPrivate(f.their), init.data(), st));
  EXPECT_EQ(st.remoteStatic, awg::PublicKeyOf(f.our));
  EXPECT_EQ(st.timestamp, f.ts);
  EXPECT_EQ(st.remoteIndex, 0x11223344u);
  init[100] ^= 1;  // inside the sealed timestamp
  EXPECT_FALSE(awg::ConsumeInitiation(awg::Identity::FromPrivate(f.their), init.data(), st));
}

}  // namespace
