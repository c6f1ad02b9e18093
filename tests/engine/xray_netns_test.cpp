// The stand-in core makes its TUN link with the two half-default routes
// inside a lab namespace; nothing of it is left once the runner has stopped
// it or the core was killed (root only; skipped without).
#include <gtest/gtest.h>
#include <signal.h>

#include "base/strings.hpp"
#include "support/netlab.hpp"
#include "xray_fixture.hpp"

using namespace xraytest;
using testsupport::NetLab;

namespace {

struct XrayLab : XrayRun {
  std::unique_ptr<NetLab> lab;
  void SetUp() override {
    std::string why;
    if (!testsupport::NetLabAvailable(&why)) GTEST_SKIP() << why;
    lab = std::make_unique<NetLab>();
    ASSERT_TRUE(lab->Ok());
    XrayRun::SetUp();
  }
  void TearDown() override {
    XrayRun::TearDown();
    lab.reset();
  }
  bool tunRoutes() const {
    auto r = lab->Exec("ip -4 route show dev quarn0");
    return r.code == 0 && r.out.find("0.0.0.0/1 ") != std::string::npos && r.out.find("128.0.0.0/1 ") != std::string::npos;
  }
};

}  // namespace

TEST_F(XrayLab, TheCoreLinkAndRoutesLiveExactlyAsLongAsTheCore) {
  install(prog.str());
  int round = 0;
  for (const std::string how : {"stop", "kill"}) {
    SCOPED_TRACE(how);
    round++;
    changes = 0;
    {
      NetLab::Inside in(*lab);
      ASSERT_TRUE(in.Ok());
      ASSERT_TRUE(x->Start(server(), {}));
    }
    ASSERT_TRUE(ready(round));
    ASSERT_GT(lab->IfIndex("quarn0"), 0);
    EXPECT_NE(lab->Exec("ip -4 addr show dev quarn0").out.find("inet 172.19.0.1/30 "), std::string::npos);
    EXPECT_TRUE(tunRoutes());
    if (how == "stop") {
      ASSERT_TRUE(x->Stop());
    } else {
      ASSERT_EQ(::kill(x->Status().PID, SIGKILL), 0);
      ASSERT_TRUE(waitFor([&] { return changes == 2; }));
    }
    EXPECT_FALSE(x->Status().Running);
    EXPECT_TRUE(waitFor([&] { return lab->IfIndex("quarn0") < 0; }));
    EXPECT_TRUE(base::TrimSpace(lab->Exec("ip -4 route show | grep quarn0 || true").out).empty());
  }
}
