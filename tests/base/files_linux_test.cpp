#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.hpp"

::testing::AssertionResult OwnerOnly(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return ::testing::AssertionFailure() << p << " is missing";
  unsigned want = S_ISDIR(st.st_mode) ? 0700u : 0600u;
  if ((st.st_mode & 0777) != want)
    return ::testing::AssertionFailure() << p << " has mode " << std::oct << (st.st_mode & 0777);
  return ::testing::AssertionSuccess();
}

TEST(FilesLinux, JoinUsesSlash) { EXPECT_EQ(base::JoinPath("/a/", "b"), "/a/b"); }
