/*
 * Tests the platform helpers and the profile and instance files on fixed inputs: checkExe and
 * localeFromPosix, PickExe through a replaced file picker, resetWindowPlacement's one-time rewrite
 * of a profile's Preferences guarded by a marker file, the browser's argument list, and the
 * instance file's round trip. Each test works in its own TempDir. The picker hook is cleared at
 * the end of its test so it does not reach later ones.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "engine/host.hpp"
#include "support/support.hpp"
#include "winsys/winsys.hpp"

namespace fs = std::filesystem;

TEST(Winsys, ExeCheckAndLocale) {
  // The cases show the check is on the last component's extension, in any case: "y.Exe" passes,
  // while "tool.exe.bak" and a folder named "dir.exe" fail.
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"C:\\Apps\\tool.exe", true},   {"C:\\Apps\\TOOL.EXE", true},      {"/x/y.Exe", true},
      {"C:\\Apps\\tool.exe.bak", false}, {"C:\\Apps\\tool", false}, {"C:\\dir.exe\\tool", false},
  };
  for (const auto& c : cases) {
    auto r = winsys::checkExe(c.path);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.path;
    // Every rejected path carries the same fixed message.
    if (!r) {
      EXPECT_EQ(r.error().msg, "нужен файл .exe");
    }
  }
  // "ll_CC" becomes "ll-CC" with the codeset or modifier dropped, so "en_US@euro" gives "en-US"; C
  // and POSIX name no language and give "".
  EXPECT_EQ(winsys::localeFromPosix("ru_RU.UTF-8"), "ru-RU");
  EXPECT_EQ(winsys::localeFromPosix("en_US@euro"), "en-US");
  EXPECT_EQ(winsys::localeFromPosix("C.UTF-8"), "");
  EXPECT_EQ(winsys::localeFromPosix("POSIX"), "");
}

TEST(Winsys, PickExeUsesTheCheckAndPassesCancel) {
  std::string answer;
  // The hook returns whatever answer holds at call time, so each assignment below sets the next
  // pick.
  winsys::setPickFileForTest([&](const std::string& title, const std::string&, const std::string& pattern) {
    EXPECT_EQ(title, "Выберите программу для защиты");
    EXPECT_EQ(pattern, "*.exe");
    return base::Result<std::string>(answer);
  });
  // An empty answer is a cancel and comes back as an empty success, not an error.
  answer = "";
  EXPECT_EQ(*winsys::PickExe(), "");
  answer = "C:\\a\\b.EXE";
  EXPECT_EQ(*winsys::PickExe(), "C:\\a\\b.EXE");
  // A picked file that is not .exe goes through checkExe and makes PickExe fail.
  answer = "C:\\a\\b.txt";
  EXPECT_FALSE(winsys::PickExe());
  winsys::setPickFileForTest(nullptr);
}

TEST(Host, WindowPlacementResetOncePerSize) {
  testsupport::TempDir tmp("window");
  const fs::path& dir = tmp.path();
  auto prefsFile = dir / "Default" / "Preferences";
  fs::create_directories(dir / "Default");
  const std::string original =
      R"({"browser":{"app_window_placement":{"x":1},"window_placement":{"y":2},"keep":true},"other":1})";
  base::WriteFileAtomic(prefsFile.string(), original);
  // Both placement keys leave "browser" and the other keys stay; the marker named after the window
  // size is made.
  engine::resetWindowPlacement(dir.string());
  EXPECT_EQ(*base::ReadFile(prefsFile.string()), R"({"browser":{"keep":true},"other":1})");
  EXPECT_TRUE(fs::exists(dir / ".quarn-window-1280x775"));
  // With the marker present the file is left alone.
  base::WriteFileAtomic(prefsFile.string(), original);
  engine::resetWindowPlacement(dir.string());
  EXPECT_EQ(*base::ReadFile(prefsFile.string()), original);
  // A file that is not JSON or has no browser object is not changed; the marker is still made.
  for (const char* content : {"not json", R"({"browser":"x"})"}) {
    // Removing the marker makes each content a first run again.
    fs::remove(dir / ".quarn-window-1280x775");
    base::WriteFileAtomic(prefsFile.string(), content);
    engine::resetWindowPlacement(dir.string());
    EXPECT_EQ(*base::ReadFile(prefsFile.string()), content);
    EXPECT_TRUE(fs::exists(dir / ".quarn-window-1280x775"));
  }
  // The window size here, 1280,775, is the size in the marker's name.
  auto args = engine::windowArgs("http://127.0.0.1:1/?t=x", "/p");
  EXPECT_EQ(args, (std::vector<std::string>{"--app=http://127.0.0.1:1/?t=x", "--user-data-dir=/p", "--no-first-run",
                                            "--no-default-browser-check", "--force-dark-mode",
                                            "--window-size=1280,775"}));
}

TEST(Instance, FileRoundTripAndBadFiles) {
  testsupport::TempDir tmp("instance");
  const fs::path& dir = tmp.path();
  // A missing instance file reads as an empty URL, not an error.
  EXPECT_TRUE(app::ReadInstance(dir.string()).URL.empty());
  ASSERT_TRUE(app::WriteInstance(dir.string(), {"http://127.0.0.1:5/?t=ab", "1.04"}));
  auto inst = app::ReadInstance(dir.string());
  EXPECT_EQ(inst.URL, "http://127.0.0.1:5/?t=ab");
  EXPECT_EQ(inst.Version, "1.04");
#ifndef _WIN32  // Windows keeps owner-only in the file's ACL (see the base tests)
  // Masking with perms::all keeps only the 0777 bits, which must be exactly 0600.
  EXPECT_EQ(fs::status(app::InstancePath(dir.string())).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // Broken JSON reads as empty, the same as a missing file.
  base::WriteFileAtomic(app::InstancePath(dir.string()), "{broken");
  EXPECT_TRUE(app::ReadInstance(dir.string()).URL.empty());
}
