// Windows-only cases: program search with PATHEXT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "base/process.hpp"
#include "support/support.hpp"

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

TEST(ProcessWindows, LookPathAddsProgramExtensions) {
  // cmd is found in the system folder on PATH, with its extension.
  auto cmd = base::LookPath("cmd");
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(lower(*cmd).ends_with("\\cmd.exe")) << *cmd;
  EXPECT_EQ(base::LookPath("cmd.exe"), cmd);
  // A path without the extension finds the program too.
  std::string child = testsupport::ChildPath();
  ASSERT_TRUE(lower(child).ends_with(".exe"));
  auto noExt = child.substr(0, child.size() - 4);
  auto found = base::LookPath(noExt);
  ASSERT_TRUE(found);
  EXPECT_EQ(lower(*found), lower(child));
}
