// Our own command line as the program reads it on Windows: split the way
// CommandLineToArgvW does and converted to UTF-8, so that paths with Cyrillic
// letters, blanks, quotes and backslashes arrive intact.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/cmdline_windows.hpp"

namespace {

using Args = std::vector<std::string>;

struct SplitCase {
  const char* what;
  std::wstring line;
  Args want;
};

TEST(CommandLine, SplitsAndConvertsToUtf8) {
  const SplitCase cases[] = {
      {"plain flags", L"q.exe -nowindow -port 0", {"q.exe", "-nowindow", "-port", "0"}},
      {"Cyrillic path in quotes with a blank", L"q.exe -data \"C:\\Мои данные\"", {"q.exe", "-data", "C:\\Мои данные"}},
      {"Cyrillic after an equals sign", L"q.exe -data=C:\\данные -nowindow", {"q.exe", "-data=C:\\данные", "-nowindow"}},
      {"quoted program path with Cyrillic", L"\"C:\\Программы\\QUARN VPN\\q.exe\" -cleanup",
       {"C:\\Программы\\QUARN VPN\\q.exe", "-cleanup"}},
      {"quotes inside an argument join its parts", L"q.exe -data=\"Z:\\tmp\\Мои данные\"\\x",
       {"q.exe", "-data=Z:\\tmp\\Мои данные\\x"}},
      {"backslashes not before a quote stay", L"q.exe C:\\a\\\\b\\", {"q.exe", "C:\\a\\\\b\\"}},
      {"escaped quote", L"q.exe a\\\"b", {"q.exe", "a\"b"}},
      {"even backslashes before a quote halve", L"q.exe \"C:\\dir\\\\\" next", {"q.exe", "C:\\dir\\", "next"}},
      {"odd backslashes before a quote keep it", L"q.exe \"a\\\\\\\"b\"", {"q.exe", "a\\\"b"}},
      {"empty argument", L"q.exe \"\" x", {"q.exe", "", "x"}},
      {"tabs and runs of blanks separate", L"q.exe  a\t\tb ", {"q.exe", "a", "b"}},
      {"letter outside the basic plane", L"q.exe \"\U0001F512 ключ\"", {"q.exe", "\xF0\x9F\x94\x92 ключ"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::SplitCommandLine(c.line), c.want) << c.what;
  }
}

TEST(CommandLine, QuotedArgumentsComeBackUnchanged) {
  // What the program passes to a child (or the elevated restart passes to
  // the program) reads back as the same arguments.
  const Args args = {"-data",           "Z:\\tmp\\Мои данные",
                     "C:\\dir\\",        "C:\\Мои файлы\\",
                     "say \"привет\"",   "\\\\server\\share\\",
                     "a\\\\\"b",         "",
                     "-data=C:\\данные", "tab\there"};
  Args want = {"prog.exe"};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(base::SplitCommandLine(L"prog.exe " + base::QuoteArgs(args)), want);
}

}  // namespace
