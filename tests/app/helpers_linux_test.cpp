// Linux: autostart is an XDG autostart entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "base/process.hpp"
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
