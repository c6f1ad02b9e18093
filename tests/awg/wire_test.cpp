// Sorting received datagrams by size and type under plain WireGuard and under
// an obfuscation set, and the junk sent before an initiation.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "awg/wire.hpp"

namespace awg {
namespace {

const Obfuscation kPlain{};
const Obfuscation kObf{.Jc = 4, .Jmin = 40, .Jmax = 70, .S1 = 15, .S2 = 20,
                       .H1 = 0x5a3e1b27, .H2 = 0x7c10d4e9, .H3 = 0x1f2e3d4c, .H4 = 0x6b5a4938};

// A datagram of n bytes with this 32-bit value at offset at.
std::vector<uint8_t> dgram(size_t n, size_t at, uint32_t type) {
  std::vector<uint8_t> d(n, 0xee);
  if (at + 4 <= n) PutU32(d.data() + at, type);
  return d;
}

TEST(AwgWire, Classify) {
  using K = MsgKind;
  struct Case {
    const char* what;
    const Obfuscation& o;
    size_t size, at;
    uint32_t type;
    K kind;
    size_t offset, msgSize;
  } cases[] = {
      {"plain initiation", kPlain, 148, 0, 1, K::Initiation, 0, 148},
      {"plain initiation, one byte short", kPlain, 147, 0, 1, K::Invalid, 0, 0},
      {"plain initiation, one byte long", kPlain, 149, 0, 1, K::Invalid, 0, 0},
      {"plain response", kPlain, 92, 0, 2, K::Response, 0, 92},
      {"plain response, wrong type", kPlain, 92, 0, 1, K::Invalid, 0, 0},
      {"plain cookie reply", kPlain, 64, 0, 3, K::CookieReply, 0, 64},
      {"plain cookie reply, long", kPlain, 65, 0, 3, K::Invalid, 0, 0},
      {"plain keepalive", kPlain, 32, 0, 4, K::Transport, 0, 32},
      {"plain transport, short", kPlain, 31, 0, 4, K::Invalid, 0, 0},
      {"plain transport of initiation size", kPlain, 148, 0, 4, K::Transport, 0, 148},
      {"plain transport of cookie size", kPlain, 64, 0, 4, K::Transport, 0, 64},
      {"plain transport, big", kPlain, 1452, 0, 4, K::Transport, 0, 1452},
      {"plain, type 0", kPlain, 148, 0, 0, K::Invalid, 0, 0},
      {"plain, type in high bytes", kPlain, 148, 0, 0x01000001, K::Invalid, 0, 0},
      {"plain, empty", kPlain, 0, 0, 0, K::Invalid, 0, 0},
      {"plain, 3 bytes", kPlain, 3, 0, 0, K::Invalid, 0, 0},

      {"obfuscated initiation", kObf, 15 + 148, 15, kObf.H1, K::Initiation, 15, 148},
      {"obfuscated initiation without padding", kObf, 148, 0, kObf.H1, K::Invalid, 0, 0},
      {"obfuscated initiation, H1 at 0", kObf, 15 + 148, 0, kObf.H1, K::Invalid, 0, 0},
      {"obfuscated initiation, plain type", kObf, 15 + 148, 15, 1, K::Invalid, 0, 0},
      {"obfuscated initiation, H2 at S1", kObf, 15 + 148, 15, kObf.H2, K::Invalid, 0, 0},
      {"obfuscated response", kObf, 20 + 92, 20, kObf.H2, K::Response, 20, 92},
      {"obfuscated response, S1 padding", kObf, 15 + 92, 15, kObf.H2, K::Invalid, 0, 0},
      {"obfuscated response, plain type", kObf, 20 + 92, 20, 2, K::Invalid, 0, 0},
      {"obfuscated cookie reply", kObf, 64, 0, kObf.H3, K::CookieReply, 0, 64},
      {"obfuscated cookie reply, plain type", kObf, 64, 0, 3, K::Invalid, 0, 0},
      {"obfuscated transport", kObf, 100, 0, kObf.H4, K::Transport, 0, 100},
      {"obfuscated keepalive", kObf, 32, 0, kObf.H4, K::Transport, 0, 32},
      {"obfuscated transport, short", kObf, 31, 0, kObf.H4, K::Invalid, 0, 0},
      {"obfuscated transport, plain type", kObf, 100, 0, 4, K::Invalid, 0, 0},
      // A transport packet as long as a padded initiation is still transport.
      {"obfuscated transport of initiation size", kObf, 15 + 148, 0, kObf.H4, K::Transport, 0, 163},
  };
  for (const auto& c : cases) {
    auto d = dgram(c.size, c.at, c.type);
    Classified got = Classify(c.o, d);
    EXPECT_EQ(got.kind, c.kind) << c.what;
    if (got.kind == c.kind && c.kind != K::Invalid) {
      EXPECT_EQ(got.offset, c.offset) << c.what;
      EXPECT_EQ(got.size, c.msgSize) << c.what;
    }
  }
}

TEST(AwgWire, JunkPackets) {
  auto junk = JunkPackets(kObf);
  ASSERT_EQ(junk.size(), kObf.Jc);
  std::set<size_t> lengths;
  for (int round = 0; round < 50; ++round)
    for (const auto& p : JunkPackets(kObf)) {
      EXPECT_GE(p.size(), kObf.Jmin);
      EXPECT_LE(p.size(), kObf.Jmax);
      lengths.insert(p.size());
    }
  // 200 draws over 31 lengths reach both ends and spread between them.
  EXPECT_TRUE(lengths.count(kObf.Jmin));
  EXPECT_TRUE(lengths.count(kObf.Jmax));
  EXPECT_GT(lengths.size(), 20u);
  // Random content: two junk packets are not alike.
  EXPECT_NE(junk[0], junk[1]);

  Obfuscation fixed = kObf;
  fixed.Jmin = fixed.Jmax = 50;
  for (const auto& p : JunkPackets(fixed)) EXPECT_EQ(p.size(), 50u);
  Obfuscation inverted = kObf;
  inverted.Jmin = 90;
  inverted.Jmax = 10;
  for (const auto& p : JunkPackets(inverted)) EXPECT_EQ(p.size(), 90u);
  EXPECT_TRUE(JunkPackets(kPlain).empty());

  uint8_t pad[32] = {}, pad2[32] = {};
  Padding(pad, sizeof pad);
  Padding(pad2, sizeof pad2);
  EXPECT_NE(std::vector<uint8_t>(pad, pad + 32), std::vector<uint8_t>(pad2, pad2 + 32));
}

}  // namespace
}  // namespace awg
