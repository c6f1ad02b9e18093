// Linux: autostart is an XDG autostart entry; the window's profile that root
// makes in a user's home.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "engine/host_linux.hpp"
#include "support/support.hpp"
#include "winsys/winsys.hpp"

namespace fs = std::filesystem;

TEST(Winsys, AutostartEntryOnAndOff) {
  testsupport::TempDir tmp("autostart");
  const fs::path& dir = tmp.path();
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  fs::create_directories(dir / "autostart");
  base::WriteFileAtomic((dir / "autostart" / "QUARN_VPN.desktop").string(), "old");
  ASSERT_TRUE(winsys::SetAutostart(true));
  EXPECT_FALSE(fs::exists(dir / "autostart" / "QUARN_VPN.desktop"));
  auto entry = base::ReadFile((dir / "autostart" / "quarn-vpn.desktop").string());
  ASSERT_TRUE(entry);
  auto exe = base::ExecutablePath();
  EXPECT_NE(entry->find("Exec=\"" + *exe + "\" -autostart\n"), std::string::npos) << *entry;
  EXPECT_NE(entry->find("Name=QUARN VPN\n"), std::string::npos);
  ASSERT_TRUE(winsys::SetAutostart(false));
  EXPECT_FALSE(fs::exists(dir / "autostart" / "quarn-vpn.desktop"));
  EXPECT_TRUE(winsys::SetAutostart(false));  // nothing to remove is no error
  ::unsetenv("XDG_CONFIG_HOME");
}

namespace {

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;
const char* const kPlacement = R"({"browser":{"window_placement":{"x":1},"keep":true}})";

struct Owned {
  uid_t uid;
  unsigned mode;
};
Owned ownerOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0};
  return {st.st_uid, st.st_mode & 07777u};
}

// Folders on the way made as the user would have made them.
void userDirs(const fs::path& home, const fs::path& rel) {
  fs::path p = home;
  fs::create_directories(p);
  ASSERT_EQ(::chown(p.c_str(), kUser, kGroup), 0);
  for (const auto& part : rel) {
    p /= part;
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), kUser, kGroup), 0);
  }
}

}  // namespace

// As root for a user: the profile folders and the marker are made for the
// user, the placement is reset in the user's Preferences, which stays theirs.
TEST(HostLinux, WindowProfileInAUsersHomeIsTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testsupport::TempDir tmp("home");
  const fs::path home = tmp.path() / "home";
  const fs::path profile = home / ".cache/quarn-vpn/ui-window";
  // A .cache that root made earlier (not writable by others) is used.
  fs::create_directories(home / ".cache");
  fs::permissions(home / ".cache", fs::perms(0755));
  ASSERT_EQ(::chown(home.c_str(), kUser, kGroup), 0);
  EXPECT_EQ(engine::userWindowProfile(home.string(), kUser, kGroup), profile.string());
  for (const fs::path& p : {home / ".cache/quarn-vpn", profile, profile / ".quarn-window-1280x775"}) {
    EXPECT_EQ(ownerOf(p).uid, kUser) << p;
    EXPECT_EQ(ownerOf(p).mode & 077, 0u) << p;
  }
  EXPECT_EQ(ownerOf(home / ".cache").uid, 0u);

  // The user's Preferences lose the placement once; the file stays the user's.
  fs::remove(profile / ".quarn-window-1280x775");
  userDirs(home, ".cache/quarn-vpn/ui-window/Default");
  const fs::path prefs = profile / "Default" / "Preferences";
  ASSERT_TRUE(base::WriteFileAtomic(prefs.string(), kPlacement));
  ASSERT_EQ(::chown(prefs.c_str(), kUser, kGroup), 0);
  engine::userWindowProfile(home.string(), kUser, kGroup);
  EXPECT_EQ(base::ReadFile(prefs.string()).value_or(""), R"({"browser":{"keep":true}})");
  EXPECT_EQ(ownerOf(prefs).uid, kUser);
  EXPECT_FALSE(fs::exists(profile / "Default" / "Preferences.tmp"));
  ASSERT_TRUE(base::WriteFileAtomic(prefs.string(), kPlacement));
  ASSERT_EQ(::chown(prefs.c_str(), kUser, kGroup), 0);
  engine::userWindowProfile(home.string(), kUser, kGroup);
  EXPECT_EQ(base::ReadFile(prefs.string()).value_or(""), kPlacement);  // the marker is there
}

// Each path root works on in the user's home replaced by a link to root's
// file or folder: what the link points to stays as it was.
TEST(HostLinux, WindowProfileInAUsersHomeNeverFollowsALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testsupport::TempDir tmp("home-links");
  const fs::path home = tmp.path() / "home";
  const fs::path secret = tmp.path() / "shadow";
  const fs::path rootDir = tmp.path() / "root-dir";
  struct Case {
    const char* rel;
    bool folder;  // a folder is expected there (the link points to root's folder)
  } cases[] = {
      {".cache", true},
      {".cache/quarn-vpn", true},
      {".cache/quarn-vpn/ui-window", true},
      {".cache/quarn-vpn/ui-window/.quarn-window-1280x775", false},
      {".cache/quarn-vpn/ui-window/.quarn-window-1280x775.tmp", false},
      {".cache/quarn-vpn/ui-window/Default", true},
      {".cache/quarn-vpn/ui-window/Default/Preferences", false},
      {".cache/quarn-vpn/ui-window/Default/Preferences.tmp", false},
  };
  for (const auto& [rel, folder] : cases) {
    SCOPED_TRACE(rel);
    fs::remove_all(home);
    fs::remove_all(rootDir);
    fs::create_directories(rootDir);
    ASSERT_TRUE(base::WriteFileAtomic(secret.string(), kPlacement));
    ASSERT_TRUE(base::WriteFileAtomic((rootDir / "Preferences").string(), kPlacement));
    const fs::path link = home / rel;
    userDirs(home, fs::path(rel).parent_path());
    // The user's Preferences beside a link of its temporary file, so that
    // the placement is written.
    if (link.filename() == "Preferences.tmp") {
      ASSERT_TRUE(base::WriteFileAtomic((link.parent_path() / "Preferences").string(), kPlacement));
      ASSERT_EQ(::chown((link.parent_path() / "Preferences").c_str(), kUser, kGroup), 0);
    }
    fs::create_symlink(folder ? rootDir : secret, link);
    ASSERT_EQ(::lchown(link.c_str(), kUser, kGroup), 0);

    engine::userWindowProfile(home.string(), kUser, kGroup);

    EXPECT_EQ(base::ReadFile(secret.string()).value_or(""), kPlacement);
    EXPECT_EQ(ownerOf(secret).uid, 0u);
    EXPECT_EQ(ownerOf(secret).mode, 0600u);
    EXPECT_EQ(ownerOf(rootDir).uid, 0u);
    std::vector<std::string> inRootDir;
    for (auto& e : fs::directory_iterator(rootDir)) inRootDir.push_back(e.path().filename().string());
    EXPECT_EQ(inRootDir, std::vector<std::string>{"Preferences"});
    EXPECT_EQ(base::ReadFile((rootDir / "Preferences").string()).value_or(""), kPlacement);
    EXPECT_EQ(ownerOf(rootDir / "Preferences").uid, 0u);
  }
}
