// The runners and the system tables on Windows (under Wine in the tests).
#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "engine/cmd.hpp"
#include "engine/host.hpp"
#include "engine/routes.hpp"
#include "support/support.hpp"

using namespace engine;

TEST(WindowsRunners, ConsoleOutputAndFailures) {
  auto r = runCmd("cmd.exe", {"/c", "echo", "hello"});
  ASSERT_TRUE(r.ok()) << r.status.error().msg;
  EXPECT_EQ(base::TrimSpace(r.out), "hello");
  auto bad = runCmd("cmd.exe", {"/c", "exit", "3"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status.error().msg, "exit status 3");
  EXPECT_FALSE(runCmd("no-such-tool-here.exe", {}).ok());
}

TEST(WindowsTables, RoutesInterfacesAndAddresses) {
  auto rows = routeRows4();
  ASSERT_TRUE(rows) << rows.error().msg;
  // The IPv4 part first; IPv6 default routes, where the system has any, follow.
  EXPECT_TRUE(base::HasPrefix(RouteSignature(), signatureOf(*rows))) << RouteSignature();
  auto ifs = interfaces();
  ASSERT_TRUE(ifs) << ifs.error().msg;
  EXPECT_FALSE(ifs->empty());
  EXPECT_TRUE(globalIPv6Left());
  EXPECT_TRUE(defaultRoutes4());
}

TEST(WindowsHost, NoTunnelServiceAndNoStaleAdapter) {
  auto svc = awgServiceState();
  EXPECT_FALSE(svc.running);
  EXPECT_EQ(svc.name, "");
  auto [removed, err] = RemoveStaleWintun("quarn0");
  EXPECT_TRUE(removed.empty());
  if (!testsupport::UnderWine()) EXPECT_TRUE(err);
}
