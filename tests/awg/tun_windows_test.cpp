// The Wintun adapter where Wine can show it: the library is looked for only
// beside the program, and without it the adapter is refused with that path.
#include <gtest/gtest.h>

#include "awg/tun.hpp"
#include "awg/wintun_windows.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"

TEST(Wintun, LoadedOnlyFromTheProgramFolder) {
  auto exe = base::ExecutablePath();
  ASSERT_TRUE(exe);
  auto path = awg::wintun::LibraryPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, exe->substr(0, exe->find_last_of('\\')) + "\\wintun.dll");
  ASSERT_FALSE(base::FileExists(*path)) << "the test folder holds no wintun.dll";

  auto tun = awg::CreateTun("quarnawg", 1280);
  ASSERT_FALSE(tun);
  EXPECT_TRUE(base::HasPrefix(tun.error().msg, "загрузка " + *path + ": ")) << tun.error().msg;
  // A file of that name that is no library is refused as well, and not
  // taken from anywhere else.
  ASSERT_TRUE(base::WriteFileAtomic(*path, "not a library"));
  tun = awg::CreateTun("quarnawg", 1280);
  (void)base::RemoveFile(*path);
  ASSERT_FALSE(tun);
  EXPECT_TRUE(base::HasPrefix(tun.error().msg, "загрузка " + *path + ": ")) << tun.error().msg;
}
