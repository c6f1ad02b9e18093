// The runners on Linux with stand-ins for the Windows tools on PATH: the
// error texts, the trimmed output and the names passed to PowerShell.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "base/strings.hpp"
#include "engine/cmd.hpp"
#include "support/support.hpp"

using namespace engine;

namespace {

struct ToolsOnPath : ::testing::Test {
  testsupport::TempDir bin{"tools"};
  std::string oldPath;
  void SetUp() override {
    testsupport::GetEnv("PATH", oldPath);
    testsupport::SetEnv("PATH", bin.str() + ":" + oldPath);
  }
  void TearDown() override { testsupport::SetEnv("PATH", oldPath); }
  void tool(const std::string& name, const std::string& body) {
    std::string path = bin.str() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
};

}  // namespace

TEST_F(ToolsOnPath, NetshTrimsAndNamesTheFailure) {
  tool("netsh", "echo \"  args: $*\"; echo 'Элемент не найден.  ' >&2; exit 1");
  auto r = netsh({"interface", "ipv6", "show", "route"});
  EXPECT_EQ(r.value, "args: interface ipv6 show route\nЭлемент не найден.");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->msg,
            "netsh interface ipv6 show route: exit status 1: args: interface ipv6 show route\nЭлемент не найден.");
  tool("netsh", "echo Ok.");
  auto ok = netsh({"advfirewall"});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.value, "Ok.");
  auto missing = runCmd("no-such-tool-here", {});
  EXPECT_FALSE(missing.ok());
}

TEST_F(ToolsOnPath, PowerShellGetsTheNamesAndItsErrorsAreCleaned) {
  // The stand-in prints the names it was given and the last argument.
  tool("powershell.exe", "printf '%s|' \"$QUARN_NAMES\"; for a; do last=$a; done; printf '%s' \"$last\" | tail -c 8");
  testsupport::SetEnv("QUARN_NAMES", "stale");
  auto r = ps("Get-NetAdapter", {"Ethernet", "Беспроводная сеть"});
  ASSERT_TRUE(r.ok()) << r.err->msg;
  EXPECT_EQ(r.value, "Ethernet\nБеспроводная сеть|; exit 0");
  testsupport::UnsetEnv("QUARN_NAMES");

  tool("powershell.exe", "echo partial; printf '#< CLIXML\\n<S S=\"Error\">Access is denied._x000D__x000A_</S>' >&2; exit 1");
  auto bad = ps("x", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err->msg, "exit status 1: Access is denied.");
  EXPECT_EQ(bad.value, "partial\n");
  // Without error output the detail is the trimmed standard output.
  tool("powershell.exe", "echo '  only output  '; exit 2");
  EXPECT_EQ(ps("x", {}).err->msg, "exit status 2: only output");
}

TEST(Interrupt, ReachesTheChildsGroup) {
  base::ProcessOptions o;
  o.argv = {testsupport::ChildPath(), "sleep", "30"};
  auto p = base::Process::Start(o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(interrupt(**p));
  auto st = (*p)->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGINT);
}
