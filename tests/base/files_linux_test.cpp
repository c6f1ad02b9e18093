#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A link standing where a file is written (the temporary file of an atomic
// write, an append file) is never written through: the file it points to
// keeps its content.
TEST(FilesLinux, WritesNeverFollowALink) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("quarn-files-links-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path victim = dir / "victim";
  auto victimText = [&] { return base::ReadFile(victim.string()).value_or("<missing>"); };
  auto reset = [&] {
    for (auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    ASSERT_TRUE(base::WriteFileAtomic(victim.string(), "secret"));
  };

  // The temporary file of an atomic write is a link: the write lands in the
  // file itself and the link is gone.
  reset();
  fs::create_symlink(victim, dir / "prefs.json.tmp");
  ASSERT_TRUE(base::WriteFileAtomic((dir / "prefs.json").string(), "{}"));
  EXPECT_EQ(victimText(), "secret");
  EXPECT_EQ(base::ReadFile((dir / "prefs.json").string()).value_or(""), "{}");
  EXPECT_FALSE(fs::is_symlink(dir / "prefs.json.tmp"));
  EXPECT_TRUE(OwnerOnly(dir / "prefs.json"));

  // The same with a dangling link: nothing is made where it points.
  reset();
  fs::create_symlink(dir / "made-through-link", dir / "state.json.tmp");
  ASSERT_TRUE(base::WriteFileAtomic((dir / "state.json").string(), "{}"));
  EXPECT_FALSE(fs::exists(dir / "made-through-link"));

  // An append file that is a link is not opened.
  reset();
  fs::create_symlink(victim, dir / "day.log");
  auto f = base::AppendFile::Open((dir / "day.log").string());
  if (f) (void)(*f)->Write("appended");
  EXPECT_FALSE(f);
  EXPECT_EQ(victimText(), "secret");
  fs::remove_all(dir);
}
