// The runner on Linux: the configuration file's permissions, the break that
// reaches the core's process group, and a core killed while it runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "base/format.hpp"
#include "xray_fixture.hpp"

using namespace xraytest;
using ::testing::MatchesRegex;

TEST_F(XrayRun, TheConfigurationIsOwnerOnlyAndTheBreakStopsTheCore) {
  install(prog.str());
  ::umask(022);
  ASSERT_TRUE(x->Start(server(), {}));
  struct stat st {};
  ASSERT_EQ(::stat(cfgPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(runDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_TRUE(ready());
  // No wintun.dll on this system, so no warning about it.
  for (auto& e : j.Entries()) EXPECT_EQ(e.Text.find("wintun.dll"), std::string::npos) << e.Text;
  // Outside a lab the stand-in leaves the machine's routes alone.
  EXPECT_EQ(entries("[Info] stand-in: no TUN link outside a test network namespace").size(), 1u);
  ASSERT_TRUE(x->Stop());
  // The first step of the soft stop was enough.
  EXPECT_EQ(entries("[Info] stand-in: stop on interrupt").size(), 1u);
  EXPECT_FALSE(base::FileExists(cfgPath()));
}

TEST_F(XrayRun, ACoreKilledWhileRunningIsReapedAndCleanedUp) {
  install(prog.str());
  ASSERT_TRUE(x->Start(server(), {}));
  ASSERT_TRUE(ready());
  const int pid = x->Status().PID;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return changes == 2; }));
  auto st = x->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_THAT(st.LastExit, MatchesRegex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9] завершён: signal: killed"));
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(base::FileExists(cfgPath()));
  EXPECT_EQ(entries("Процесс xray завершён: signal: killed").size(), 1u);
}
