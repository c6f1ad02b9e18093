#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <regex>
#include <set>

#include "base/encoding.hpp"
#include "keys/keys.hpp"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

std::string unhex(std::string_view h) { return *base::HexDecode(h); }

// Replaces the random source for the life of the object with a fixed byte
// script; reading past its end fails like a broken generator.
class ScriptedRandom {
 public:
  explicit ScriptedRandom(std::string bytes) : bytes_(std::move(bytes)) {
    // The lambda captures this, so the object must outlive all draws made while it is installed.
    prev_ = keys::SetRandomSource([this](void* buf, size_t n) -> base::Result<void> {
      // A draw that does not fit fails without consuming bytes, so an empty script fails the very
      // first draw.
      if (pos_ + n > bytes_.size()) return base::Fail("генератор сломан");
      std::memcpy(buf, bytes_.data() + pos_, n);
      pos_ += n;
      return {};
    });
  }
  ~ScriptedRandom() { keys::SetRandomSource(prev_); }
  size_t used() const { return pos_; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  keys::RandomSource prev_;
};

// Bytes that make successive 64-bit draws equal to the given values.
std::string draws(std::initializer_list<uint64_t> values) {
  std::string s;
  // Values are laid out in host byte order, matching a generator that copies 8 drawn bytes into a
  // uint64_t.
  for (uint64_t v : values) s.append(reinterpret_cast<const char*>(&v), sizeof v);
  return s;
}

}  // namespace

TEST(X25519, PublicKeyMatchesRfc7748AndPrivateKeyIsKeptAsDrawn) {
  // RFC 7748 section 6.1: the scalar is not clamped in its stored form.
  const std::string alicePriv = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string alicePub = unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // The script holds exactly the 32 private bytes, so any second draw would fail generation.
  ScriptedRandom rnd(alicePriv);
  auto kp = keys::NewX25519();
  ASSERT_TRUE(kp) << kp.error().msg;
  // Private equals the raw draw: any clamping applies only while computing Public.
  EXPECT_EQ(kp->Private, alicePriv);
  EXPECT_EQ(kp->Public, alicePub);
}

TEST(X25519, FreshPairsDifferAndAgree) {
  auto a = keys::NewX25519();
  auto b = keys::NewX25519();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Private.size(), 32u);
  EXPECT_EQ(a->Public.size(), 32u);
  EXPECT_NE(a->Private, b->Private);
  EXPECT_EQ(*keys::X25519Public(a->Private), a->Public);
  EXPECT_FALSE(keys::X25519Public("short"));
}

TEST(Random, GeneratorFailureAbortsEveryGeneration) {
  ScriptedRandom rnd("");
  auto kp = keys::NewX25519();
  ASSERT_FALSE(kp);
  EXPECT_THAT(kp.error().msg, StartsWith("генерация X25519: "));
  // The random source's failure stays attached as the cause under the X25519 message.
  EXPECT_TRUE(kp.error().cause);
  EXPECT_FALSE(keys::UUIDv4());
  EXPECT_FALSE(keys::ShortID(8));
  EXPECT_FALSE(keys::PresharedKey());
  EXPECT_FALSE(keys::IntRange(1, 10));
  EXPECT_FALSE(keys::NewAWGObfuscation());
}

TEST(UUIDv4, VersionAndVariantBitsAndForm) {
  {
    // All ones show the forced bits: the version nibble becomes 4 and the variant nibble f becomes
    // b, binary 1011.
    ScriptedRandom rnd(std::string(16, '\xff'));
    EXPECT_EQ(*keys::UUIDv4(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  }
  {
    // All zeros show the set bits: 4 at the version nibble and 8, binary 1000, at the variant
    // nibble.
    ScriptedRandom rnd(std::string(16, '\0'));
    EXPECT_EQ(*keys::UUIDv4(), "00000000-0000-4000-8000-000000000000");
  }
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    auto u = keys::UUIDv4();
    ASSERT_TRUE(u);
    EXPECT_TRUE(std::regex_match(*u, form)) << *u;
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ShortID, LengthsAndLimits) {
  for (int n : {0, 9, -1}) {
    auto r = keys::ShortID(n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "длина shortId " + std::to_string(n) + " вне 1..8");
  }
  const std::regex hex("^[0-9a-f]*$");
  for (int n : {1, 8}) {
    auto r = keys::ShortID(n);
    ASSERT_TRUE(r);
    // n counts bytes, each written as two lowercase hex digits: 8 gives 16 characters.
    EXPECT_EQ(r->size(), static_cast<size_t>(2 * n));
    EXPECT_TRUE(std::regex_match(*r, hex)) << *r;
  }
}

TEST(PresharedKey, StandardBase64Of32Bytes) {
  ScriptedRandom rnd(std::string(32, '\xfb'));
  auto k = keys::PresharedKey();
  ASSERT_TRUE(k);
  // 32 bytes are ten 3-byte groups plus 2 left over, hence 44 characters ending in a single '='.
  EXPECT_EQ(k->size(), 44u);
  EXPECT_EQ(k->back(), '=');
  EXPECT_NE(k->find('+'), std::string::npos);  // standard, not URL-safe alphabet
  EXPECT_EQ(*base::Base64Decode(*k), std::string(32, '\xfb'));
}

TEST(IntRange, BoundsAndEmptyRange) {
  for (int i = 0; i < 20; i++) EXPECT_EQ(*keys::IntRange(5, 5), 5);
  auto bad = keys::IntRange(6, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "пустой диапазон 6..5");
  for (int i = 0; i < 200; i++) {
    auto v = keys::IntRange(-3, -1);
    ASSERT_TRUE(v);
    EXPECT_GE(*v, -3);
    EXPECT_LE(*v, -1);
  }
  // The whole 64-bit range must not overflow.
  EXPECT_TRUE(keys::IntRange(INT64_MIN, INT64_MAX));
}

TEST(IntRange, EveryValueEquallyLikelyIncludingBothEnds) {
  std::map<int64_t, int> count;
  const int rounds = 40000;
  for (int i = 0; i < rounds; i++) count[*keys::IntRange(10, 13)]++;
  // Exactly four keys, starting at 10 and ending at 13, show both ends reached and nothing outside
  // the range.
  ASSERT_EQ(count.size(), 4u);
  EXPECT_EQ(count.begin()->first, 10);
  EXPECT_EQ(count.rbegin()->first, 13);
  for (auto [v, n] : count) {
    // Expected 10000 each; six standard deviations is about 520.
    EXPECT_NEAR(n, rounds / 4, 600) << v;
  }
}

TEST(IntRange, DrawsAboveTheLastWholeMultipleAreRejected) {
  // For a range of three values the top draw would favour the first value.
  ScriptedRandom rnd(draws({UINT64_MAX, 4}));
  // Of the 2^64 possible draws, 2^64-1 form whole blocks of three; UINT64_MAX is the single
  // leftover and is discarded. The draw 4 then gives 0 + 4 mod 3 = 1, and 16 bytes used means
  // exactly two draws.
  EXPECT_EQ(*keys::IntRange(0, 2), 1);
  EXPECT_EQ(rnd.used(), 16u);
}

TEST(AWGObfuscation, GenerationRedrawsForbiddenS2AndRepeatedH) {
  // Jc, S1, S2 (= S1 + 56, redrawn), S2, H1, H2 (repeat of H1, redrawn), H2, H3, H4.
  ScriptedRandom rnd(draws({0, 0, 56, 7, 0, 0, 1, 2, 3}));
  // Traced: Jc = 3+0; S1 = 15+0; S2's 56 gives 15+56 = 71 = S1+56, so it is redrawn and 7 gives
  // 22; H1 = 5+0; H2's 0 repeats 5, so it is redrawn and 1 gives 6; H3 and H4 are 7 and 8. Jmin
  // and Jmax take no draw.
  auto o = keys::NewAWGObfuscation();
  ASSERT_TRUE(o) << o.error().msg;
  keys::AWGObfuscation want{3, 50, 1000, 15, 22, 5, 6, 7, 8};
  EXPECT_EQ(*o, want);
}

TEST(AWGObfuscation, GeneratedRecordsAlwaysValidate) {
  // Generation uses narrower ranges than Validate allows: Jc 3..10, S1 and S2 15..150, H from 5 to
  // 2147483646, with Jmin and Jmax fixed.
  for (int i = 0; i < 3000; i++) {
    auto o = keys::NewAWGObfuscation();
    ASSERT_TRUE(o);
    ASSERT_TRUE(o->Validate()) << o->Validate().error().msg;
    EXPECT_GE(o->Jc, 3);
    EXPECT_LE(o->Jc, 10);
    EXPECT_EQ(o->Jmin, 50);
    EXPECT_EQ(o->Jmax, 1000);
    for (int64_t s : {o->S1, o->S2}) {
      EXPECT_GE(s, 15);
      EXPECT_LE(s, 150);
    }
    for (uint32_t h : {o->H1, o->H2, o->H3, o->H4}) {
      EXPECT_GE(h, 5u);
      EXPECT_LE(h, 2147483646u);
    }
  }
}

TEST(AWGObfuscation, ValidateRules) {
  // Each case changes one to three fields of this valid record and expects the first error met.
  const keys::AWGObfuscation good{4, 50, 1000, 20, 30, 100, 200, 300, 400};
  struct Case {
    const char* name;
    std::function<void(keys::AWGObfuscation&)> change;
    const char* err;  // nullptr: valid
  };
  const Case cases[] = {
      {"good", [](auto&) {}, nullptr},
      {"Jc 0", [](auto& o) { o.Jc = 0; }, "Jc=0 вне 1..128"},
      {"Jc 129", [](auto& o) { o.Jc = 129; }, "Jc=129 вне 1..128"},
      {"Jc 1 and 128", [](auto& o) { o.Jc = 128; }, nullptr},
      {"Jmin negative", [](auto& o) { o.Jmin = -1; }, "Jmin/Jmax=-1/1000 некорректны"},
      {"Jmax below Jmin", [](auto& o) { o.Jmax = 49; }, "Jmin/Jmax=50/49 некорректны"},
      {"Jmax 1280", [](auto& o) { o.Jmax = 1280; }, nullptr},
      {"Jmax 1281", [](auto& o) { o.Jmax = 1281; }, "Jmin/Jmax=50/1281 некорректны"},
      {"S1 1133", [](auto& o) { o.S1 = 1133; }, "S1/S2=1133/30 вне допустимых пределов"},
      {"S1 negative", [](auto& o) { o.S1 = -1; }, "S1/S2=-1/30 вне допустимых пределов"},
      {"S2 1189", [](auto& o) { o.S2 = 1189; }, "S1/S2=20/1189 вне допустимых пределов"},
      {"S1 1132", [](auto& o) { o.S1 = 1132; }, nullptr},
      {"S1 0 and S2 1188", [](auto& o) { o.S1 = 0, o.S2 = 1188; }, nullptr},
      {"S limits together", [](auto& o) { o.S1 = 1132, o.S2 = 1188; }, "S1+56 не должно равняться S2"},
      {"S2 = S1 + 56", [](auto& o) { o.S2 = 76; }, "S1+56 не должно равняться S2"},
      {"H3 zero", [](auto& o) { o.H3 = 0; }, "H=0: значения 1..4 зарезервированы"},
      {"H1 four", [](auto& o) { o.H1 = 4; }, "H=4: значения 1..4 зарезервированы"},
      {"H2 equals H1", [](auto& o) { o.H2 = 100; }, "H1..H4 должны быть разными"},
      {"H4 equals H2", [](auto& o) { o.H4 = 200; }, "H1..H4 должны быть разными"},
      {"reserved before repeat", [](auto& o) { o.H2 = 100, o.H4 = 1; }, "H1..H4 должны быть разными"},
      {"repeat before reserved", [](auto& o) { o.H2 = 3, o.H3 = 100; }, "H=3: значения 1..4 зарезервированы"},
      {"first rule wins", [](auto& o) { o.Jc = 0, o.S2 = 76, o.H1 = 0; }, "Jc=0 вне 1..128"},
  };
  for (const auto& c : cases) {
    auto o = good;
    c.change(o);
    // Combined cases fix the order: Jc before the S checks before the H checks, and H values are
    // walked in order, each tested against the reserved 0..4 before comparison with earlier ones.
    auto r = o.Validate();
    if (!c.err) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().msg;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().msg, c.err) << c.name;
    }
  }
}
