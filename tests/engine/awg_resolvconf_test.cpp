// The resolver file of a system without systemd-resolved, pointed into a
// tunnel and back (engine/resolvconf.hpp), on a file of the test: the text
// before is kept once, so a second pointing (a reconnection before the first
// was undone) never takes the tunnel's text for the original; a file that
// did not exist goes again; a damaged backup is reported, not guessed at.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "engine/resolvconf.hpp"
#include "support/support.hpp"

namespace {

struct ResolvConf : ::testing::Test {
  testsupport::TempDir dir{"resolvconf"};
  std::string file = dir.str() + "/resolv.conf", backup = dir.str() + "/backup.json";
  void SetUp() override { engine::ResolvConfPath() = file; }
  void TearDown() override { engine::ResolvConfPath() = "/etc/resolv.conf"; }
  std::string text() const { return base::ReadFile(file).value_or("<none>"); }
};

TEST_F(ResolvConf, PointedTwiceAndBackAsBefore) {
  const std::string lan = "# the LAN\nnameserver 192.168.1.1\nsearch home\n";
  ASSERT_TRUE(base::WriteFileAtomic(file, lan));
  ASSERT_TRUE(engine::WriteResolvConf(backup, {"10.8.0.1", "10.8.0.3"}));
  EXPECT_EQ(text(), engine::ResolvConfText({"10.8.0.1", "10.8.0.3"}));
  EXPECT_NE(text().find("nameserver 10.8.0.1\nnameserver 10.8.0.3\n"), std::string::npos) << text();
  ASSERT_TRUE(engine::WriteResolvConf(backup, {engine::kXrayDNS}));
  EXPECT_EQ(text(), engine::ResolvConfText({engine::kXrayDNS}));
  auto r = engine::RestoreResolvConf(backup);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(*r);
  EXPECT_EQ(text(), lan);
  EXPECT_FALSE(base::FileExists(backup));
  // Nothing left to put back: no change.
  r = engine::RestoreResolvConf(backup);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(text(), lan);
}

TEST_F(ResolvConf, MissingFileEmptyListAndDamagedBackup) {
  ASSERT_TRUE(engine::WriteResolvConf(backup, {"1.1.1.1"}));
  EXPECT_TRUE(base::FileExists(file));
  ASSERT_TRUE(engine::RestoreResolvConf(backup));
  EXPECT_FALSE(base::FileExists(file));  // there was none before

  EXPECT_FALSE(engine::WriteResolvConf(backup, {}));
  EXPECT_FALSE(base::FileExists(file));
  EXPECT_FALSE(base::FileExists(backup));

  ASSERT_TRUE(base::WriteFileAtomic(file, "nameserver 10.8.0.1\n"));
  ASSERT_TRUE(base::WriteFileAtomic(backup, "{"));
  auto r = engine::RestoreResolvConf(backup);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("повреждена"), std::string::npos) << r.error().msg;
  EXPECT_EQ(text(), "nameserver 10.8.0.1\n");
}

}  // namespace
