/*
 * Checks the case-insensitive comparison, lower-casing, splitting, trimming and joining helpers in
 * base/strings.
 */
#include <gtest/gtest.h>

#include "base/strings.hpp"

TEST(Strings, EqualFoldAndLower) {
  struct Case {
    const char* a;
    const char* b;
    bool eq;
  } cases[] = {
      {"C:\\Program Files\\Chrome.EXE", "c:\\program files\\chrome.exe", true},
      {"C:\\Программы\\Хром.exe", "c:\\программы\\хРОМ.EXE", true},
      {"Ёлка", "ёлка", true},
      {"abc", "abcd", false},
      {"a\xff", "A\xff", true},
      {"\xff", "\xdf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::EqualFold(c.a, c.b), c.eq) << c.a << " / " << c.b;
  EXPECT_EQ(base::ToLower("ПРИВЕТ World"), "привет world");
}

TEST(Strings, SplitTrimJoin) {
  EXPECT_EQ(base::Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // Empty fields are kept, so an empty input gives one empty field.
  EXPECT_EQ(base::Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(base::TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(base::Join({"a", "b"}, ", "), "a, b");
}
