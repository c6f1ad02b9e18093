/*
 * Exercises the portable file helpers: folder creation, whole-file atomic writes through a ".tmp"
 * sibling, reading, removal, append files and path joining. Each test gets its own folder under
 * the system temp folder, named from a random number and the test name; SetUp clears it and
 * TearDown removes it. The folder itself is not created, so tests that need it call MkdirAll
 * first. Permission checks call an OwnerOnly that each platform's test file defines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/files.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps repeated or parallel runs from sharing a folder, and the test name
    // tells leftovers apart.
    dir = fs::temp_directory_path() / ("quarn-files-" + std::to_string(std::random_device{}()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything an interrupted earlier run left under the same name.
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(Files, AtomicWriteReplacesWhole) {
  ASSERT_TRUE(base::MkdirAll((dir / "a" / "b").string()));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));

  auto path = (dir / "a" / "f.json").string();
  ASSERT_TRUE(base::WriteFileAtomic(path, "first version, long"));
  ASSERT_TRUE(base::WriteFileAtomic(path, "second"));
  EXPECT_EQ(*base::ReadFile(path), "second");
  // After a successful atomic write the temporary sibling is gone, and FileExists sees only the
  // real file.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_TRUE(base::FileExists(path));
  EXPECT_FALSE(base::FileExists(path + ".tmp"));
}

TEST_F(Files, FailedWriteBeforeRenameKeepsOldFile) {
  ASSERT_TRUE(base::MkdirAll(dir.string()));
  auto path = (dir / "prefs.json").string();
  ASSERT_TRUE(base::WriteFileAtomic(path, "old"));
  // A folder where the temporary file should go makes the write fail.
  fs::create_directory(path + ".tmp");
  auto r = base::WriteFileAtomic(path, "new");
  EXPECT_FALSE(r);
  // The failed write must not touch the existing file, which keeps its old content.
  EXPECT_EQ(*base::ReadFile(path), "old");
}

TEST_F(Files, MissingFileHasNotExistKind) {
  auto r = base::ReadFile((dir / "none").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrNotExist));
  // Removing a file that does not exist counts as success.
  EXPECT_TRUE(base::RemoveFile((dir / "none").string()));
}

namespace {
// Builds the path from UTF-8 bytes through u8string, so std::filesystem does not read them in the
// system's narrow encoding.
fs::path fromUTF8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
}  // namespace

// New folders and files get owner-only permissions (checked by
// OwnerOnly of files_<platform>_test.cpp).
::testing::AssertionResult OwnerOnly(const fs::path& p);

TEST_F(Files, NewFoldersAndFilesAreOwnerOnly) {
  if (testsupport::UnderWine()) GTEST_SKIP() << "Wine keeps no security descriptors on files";
  ASSERT_TRUE(base::MkdirAll((dir / "data" / "logs").string()));
  EXPECT_TRUE(OwnerOnly(dir / "data"));
  EXPECT_TRUE(OwnerOnly(dir / "data" / "logs"));
  auto path = (dir / "data" / "prefs.json").string();
  ASSERT_TRUE(base::WriteFileAtomic(path, "{}"));
  EXPECT_TRUE(OwnerOnly(path));
  // A left-over temporary file with wider permissions does not pass them on.
  auto other = (dir / "data" / "servers.dat").string();
  // The leftover .tmp is first made by an atomic write and then opened to all permissions; the
  // next atomic write of the real file must still end up owner-only.
  ASSERT_TRUE(base::WriteFileAtomic(other + ".tmp", "x"));
  fs::permissions(other + ".tmp", fs::perms::all, fs::perm_options::add);
  ASSERT_TRUE(base::WriteFileAtomic(other, "sealed"));
  EXPECT_TRUE(OwnerOnly(other));
  auto log = (dir / "data" / "logs" / "20240101.log").string();
  auto f = base::AppendFile::Open(log);
  ASSERT_TRUE(f);
  EXPECT_TRUE(OwnerOnly(log));
}

TEST_F(Files, UnicodeNamesAppendFileAndJoin) {
  // Names are UTF-8 inside the program, whatever the system uses.
  std::string folder = base::JoinPath(dir.string(), "папка данных");
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(folder, "logs")));
  EXPECT_TRUE(fs::is_directory(fromUTF8(base::JoinPath(folder, "logs"))));
  auto log = base::JoinPath(base::JoinPath(folder, "logs"), "журнал.log");

  // Each pass opens the file anew, so the second open must append after the first line instead of
  // truncating it.
  for (const char* part : {"первая строка\n", "second line\n"}) {
    auto f = base::AppendFile::Open(log);
    ASSERT_TRUE(f) << f.error().msg;
    ASSERT_TRUE((*f)->Write(part));
    ASSERT_TRUE((*f)->Close());
    // A Write after Close fails instead of reopening the file.
    EXPECT_FALSE((*f)->Write("after close"));
  }
  EXPECT_EQ(*base::ReadFile(log), "первая строка\nsecond line\n");
  // The size on disk, found through the UTF-8 path, equals the byte count, so nothing was
  // re-encoded on the way.
  EXPECT_EQ(fs::file_size(fromUTF8(log)), std::string("первая строка\nsecond line\n").size());

  // A file in the way of a folder.
  auto r = base::MkdirAll(base::JoinPath(log, "sub"));
  // MkdirAll fails when a file stands where a folder would go.
  EXPECT_FALSE(r);
  ASSERT_TRUE(base::RemoveFile(log));
  EXPECT_FALSE(base::FileExists(log));
  // Joining onto an empty base yields the name alone, with no separator.
  EXPECT_EQ(base::JoinPath("", "x"), "x");
}
