/*
 * Checks the base64 and hex codecs against fixed cases and round trips, and checks that random
 * bytes come in the requested length and differ between calls.
 */
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/rand.hpp"

using base::B64;

TEST(Encoding, Base64AllAlphabets) {
  // Each row is encoded and then decoded again, so every case checks both directions. Padded
  // alphabets end with '=' and Raw ones drop it; URL alphabets use '-' and '_' where Std uses '+'
  // and '/'.
  struct Case {
    std::string in;
    B64 enc;
    std::string want;
  } cases[] = {
      {"", B64::Std, ""},
      {"f", B64::Std, "Zg=="},
      {"fo", B64::Std, "Zm8="},
      {"foo", B64::Std, "Zm9v"},
      {"f", B64::RawStd, "Zg"},
      {"\xfb\xff", B64::Std, "+/8="},
      {"\xfb\xff", B64::URL, "-_8="},
      {"\xfb\xff", B64::RawURL, "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Base64Encode(c.in, c.enc), c.want);
    auto back = base::Base64Decode(c.want, c.enc);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.in);
  }
  // These are rejected: a wrong padding count, non-zero leftover bits in the last character
  // ("Zh==" where "Zg==" is valid), a character from the other alphabet, missing padding, and a
  // single character, which holds only 6 bits.
  for (auto [text, enc] : {std::pair{"Zg=", B64::Std}, {"Zh==", B64::Std}, {"-_8=", B64::Std}, {"+/8", B64::RawURL}, {"Z", B64::RawStd}})
    EXPECT_FALSE(base::Base64Decode(text, enc)) << text;
  auto r = base::RandBytes(1000);
  // The one-argument calls use the default alphabet, and 1000 random bytes must survive the round
  // trip.
  EXPECT_EQ(*base::Base64Decode(base::Base64Encode(r)), r);
}

TEST(Encoding, Hex) {
  // false gives lowercase digits and true gives uppercase; the explicit length keeps the leading
  // zero byte in the string.
  EXPECT_EQ(base::HexEncode(std::string("\x00\xab\x10", 3), false), "00ab10");
  EXPECT_EQ(base::HexEncode("\xab", true), "AB");
  EXPECT_EQ(*base::HexDecode("00aB10"), std::string("\x00\xab\x10", 3));
  // An odd digit count fails, as do non-hex characters; mixed case is accepted.
  EXPECT_FALSE(base::HexDecode("abc"));
  EXPECT_FALSE(base::HexDecode("zz"));
}

TEST(Encoding, RandomBytesDiffer) {
  EXPECT_NE(base::RandBytes(32), base::RandBytes(32));
  EXPECT_EQ(base::RandBytes(17).size(), 17u);
}
