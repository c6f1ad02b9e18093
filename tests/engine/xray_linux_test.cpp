// The runner on Linux: the configuration file's permissions, the break that
// reaches the core's process group, a core killed while it runs, and as root
// the cores that others could change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

// As root, a core is run only when no other account could have put it there
// or could replace it: the file and every folder on its way (links followed)
// are root's alone, or, for a folder, sticky and root's with a root-owned
// entry in it (like /tmp).
TEST(XrayFind, AsRootACoreOthersCanChangeIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  namespace fs = std::filesystem;
  testsupport::TempDir tmp("xray-owners");
  const fs::path top = tmp.path();
  fs::permissions(top, fs::perms(0755));
  constexpr uid_t kUser = 65534;
  auto folder = [](const fs::path& p, unsigned mode, uid_t uid = 0, gid_t gid = 0) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  auto core = [](const fs::path& dir, unsigned mode = 0755) {
    fs::path p = dir / engine::xrayExeName();
    fs::copy_file(QUARN_STANDIN_XRAY, p, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  struct Case {
    const char* what;
    fs::path dir;  // the search folder
    fs::path why;  // the path the warning names; empty: the core is run
  } cases[] = {
      {"root's folder", top / "root", ""},
      {"root's folder, owner only", top / "owner-only", ""},
      {"world-writable", top / "ww", top / "ww"},
      {"world-writable above", top / "ww-above" / "core", top / "ww-above"},
      {"sticky and root's above a root folder", top / "sticky" / "core", ""},
      {"sticky above a user's folder", top / "sticky" / "user", top / "sticky"},
      {"a user's folder", top / "user", top / "user"},
      {"writable by a user group", top / "group", top / "group"},
      {"the core itself writable by others", top / "open-core", top / "open-core" / engine::xrayExeName()},
      {"a root link into a world-writable folder", top / "link", top / "ww"},
  };
  folder(top / "root", 0755);
  core(top / "root");
  folder(top / "owner-only", 0700);
  core(top / "owner-only");
  folder(top / "ww", 0777);
  core(top / "ww");
  folder(top / "ww-above", 0777);
  folder(top / "ww-above" / "core", 0755);
  core(top / "ww-above" / "core");
  folder(top / "sticky", 01777);
  folder(top / "sticky" / "core", 0755);
  core(top / "sticky" / "core");
  folder(top / "sticky" / "user", 0755, kUser, kUser);
  core(top / "sticky" / "user");
  folder(top / "user", 0755, kUser, kUser);
  core(top / "user");
  folder(top / "group", 0775, 0, kUser);
  core(top / "group");
  folder(top / "open-core", 0755);
  core(top / "open-core", 0777);
  fs::create_directory_symlink(top / "ww", top / "link");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    journal::Journal j;
    engine::Xray x(&j, (top / "run").string(), {c.dir.string()});
    const std::string path = (c.dir / engine::xrayExeName()).string();
    EXPECT_EQ(x.Find(), c.why.empty() ? path : "");
    // Not elevated, any core is taken as before.
    x.elevated = [] { return false; };
    EXPECT_EQ(x.Find(), path);
    if (c.why.empty()) continue;
    // Start says which core it passed over and why, then fails as without one.
    x.elevated = [] { return true; };
    auto r = x.Start(server(), {});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().msg, ::testing::StartsWith("не найден xray."));
    const std::string warning =
        "Пропущен " + path + ": программа работает от root, а " + c.why.string() + " может изменить не только root";
    int seen = 0;
    for (const auto& e : j.Entries())
      if (e.Text == j.Redact(warning)) {
        seen++;
        EXPECT_EQ(e.Level, "WARN");
      }
    EXPECT_EQ(seen, 1) << warning;
  }
}
