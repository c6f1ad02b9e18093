/*
 * Pins the output of the Go-style formatter. It covers Sprintf verbs, flags, widths and the
 * markers for bad verbs or argument counts, Quote's escaping and FormatDuration. It also covers
 * Errorf's %w wrapping, which keeps the kind of the wrapped error. Each table row is formatted
 * when the array is built and compared afterwards.
 */
#include <gtest/gtest.h>

#include "base/format.hpp"

using namespace std::chrono_literals;
using base::Sprintf;

// A type with a String() method, which %s prints through that method.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Format, VerbsAndFlags) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s and %d", "text", 42), "text and 42"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%-5s|", "INFO"), "INFO |"},
      {Sprintf("%5s|", "ab"), "   ab|"},
      {Sprintf("%-5s|", "ОШИБ"), "ОШИБ |"},  // width counts characters, not bytes
      {Sprintf("%02d:%02d", 5, 12), "05:12"},
      {Sprintf("%08X", 0xBEEFu), "0000BEEF"},
      {Sprintf("%04X", 0x1a), "001A"},
      {Sprintf("%02X", static_cast<uint8_t>(7)), "07"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%x", std::string("\x01\xff")), "01ff"},
      {Sprintf("%X", std::string("\xab")), "AB"},
      {Sprintf("%d", -17), "-17"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("no args 100%"), "no args 100%!(NOVERB)"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%v", base::Error("сбой")), "сбой"},
      {Sprintf("%s", Named{}), "named"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", 1000000.0), "1e+06"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%.1f", 2.25), "2.2"},
      {Sprintf("%.2s", "привет"), "пр"},
      {Sprintf("%c", 0x416), "Ж"},
      {Sprintf("%v", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Sprintf("%d", int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, QuoteEscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("\x07\x08\x0c\x0b", 4), R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"Привет, мир", "\"Привет, мир\""},
      {"\xc2\x85", R"("\u0085")"},        // C1 control
      {"\xc2\xa0", R"("\u00a0")"},        // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xff\xfe", R"("\xff\xfe")"},      // invalid UTF-8 bytes
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    // Quote and %q must agree on every case.
    EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
    EXPECT_EQ(Sprintf("%q", c.in), c.want);
  }
}

// The largest unit comes first and trailing fraction zeros are trimmed; zero prints as 0s, and
// values under a second use ns, µs or ms.
TEST(Format, Durations) {
  struct Case {
    base::Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5µs"},
      {250ms, "250ms"},
      {1234ms, "1.234s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {std::chrono::microseconds(1001), "1.001ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::FormatDuration(c.d), c.want);
    EXPECT_EQ(Sprintf("%v", c.d), c.want);
    EXPECT_EQ(Sprintf("%s", c.d), c.want);
  }
  // %d prints the raw count of nanoseconds: 2s is 2000000000.
  EXPECT_EQ(Sprintf("%d", 2s), "2000000000");
}

TEST(Format, ErrorfWrapsCauseForKindTests) {
  base::Error inner("нет связи", "net.Down");
  // %w puts the cause's message into the text and records the cause, so Is finds its kind.
  base::Error outer = base::Errorf("запуск %s: %w", "xray", inner);
  EXPECT_EQ(outer.msg, "запуск xray: нет связи");
  EXPECT_TRUE(outer.Is("net.Down"));
  // Wrapping nests, so the kind is still found two levels down.
  base::Error twice = base::Errorf("подключение: %w", outer);
  EXPECT_TRUE(twice.Is("net.Down"));
  EXPECT_EQ(twice.msg, "подключение: запуск xray: нет связи");
  // %v prints the message but does not wrap.
  EXPECT_FALSE(base::Errorf("x: %v", inner).Is("net.Down"));
  // KindErrorf sets the kind directly on a new error.
  EXPECT_TRUE(base::KindErrorf("k", "plain").Is("k"));
}
