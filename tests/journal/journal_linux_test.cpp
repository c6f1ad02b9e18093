/*
 * Checks that a log file created by OpenFile, after one entry and Close, has permission bits 0600:
 * owner read and write, nothing for group or others.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "journal/journal.hpp"

TEST(JournalLinux, LogFileIsOwnerOnly) {
  auto path = std::filesystem::temp_directory_path() / ("quarn-journal-mode-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  journal::Journal j(10);
  ASSERT_TRUE(j.OpenFile(path.string()));
  j.Add(journal::kInfo, "APP", "x");
  ASSERT_TRUE(j.Close());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove(path);
}
