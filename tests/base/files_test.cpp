#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.hpp"

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("quarn-files-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(Files, AtomicWriteIsOwnerOnlyAndReplacesWhole) {
  ASSERT_TRUE(base::MkdirAll((dir / "a" / "b").string()));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto path = (dir / "a" / "f.json").string();
  ASSERT_TRUE(base::WriteFileAtomic(path, "first version, long"));
  ASSERT_TRUE(base::WriteFileAtomic(path, "second"));
  EXPECT_EQ(*base::ReadFile(path), "second");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(Files, FailedWriteBeforeRenameKeepsOldFile) {
  ASSERT_TRUE(base::MkdirAll(dir.string()));
  auto path = (dir / "prefs.json").string();
  ASSERT_TRUE(base::WriteFileAtomic(path, "old"));
  // A folder where the temporary file should go makes the write fail.
  fs::create_directory(path + ".tmp");
  auto r = base::WriteFileAtomic(path, "new");
  EXPECT_FALSE(r);
  EXPECT_EQ(*base::ReadFile(path), "old");
}

TEST_F(Files, MissingFileHasNotExistKind) {
  auto r = base::ReadFile((dir / "none").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrNotExist));
  EXPECT_TRUE(base::RemoveFile((dir / "none").string()));
}
