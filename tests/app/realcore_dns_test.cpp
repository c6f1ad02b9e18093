// Names while the real proxy core runs (realcore_lab.hpp). The lab's system
// resolver is the LAN's resolver on the uplink's own network, which the core's
// routes leave outside the tunnel: while the VPN is on, the system resolver
// asks inside the core's adapter, nothing reaches the LAN's resolver, and
// after the core died the names stay inside until the VPN is switched off.
#include <signal.h>

#include "realcore_lab.hpp"

namespace {

using namespace realcore;
using namespace std::chrono_literals;
namespace ts = testsupport;

struct CoreNames : RealCore {
  std::unique_ptr<ts::LanResolver> lan;  // at the peer end of the first uplink
  std::string before;                    // the lab's resolver file before connecting

  void SetUp() override {
    RealCore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    lan = std::make_unique<ts::LanResolver>(*lab, lab->PeerIPv4(1));
    ASSERT_TRUE(lan->Ok());
    before = resolv->Text();
  }
  void TearDown() override {
    RealCore::TearDown();
    lan.reset();
  }
  // The first address the lab's system resolver gives for a name (empty when none).
  std::string lookup(const std::string& name) {
    auto out = lab->Exec("getent ahostsv4 " + name).out;
    return out.substr(0, out.find(' '));
  }
  // A question sent straight to the LAN's resolver.
  std::string askLan(const std::string& name) {
    return std::string(base::TrimSpace(inLab("python3 " QUARN_LABSERVICES " query " + lab->PeerIPv4(1) + " " + name)));
  }
  bool connected() {
    return connectTo() && waitJournal("Туннель работает: внешний IP " + kServerIP, 20s);
  }
};

TEST_F(CoreNames, SystemNamesGoThroughTheCoreNotToTheLan) {
  prepare({stored()});
  startApp();
  ASSERT_EQ(lookup(ts::kBehindName), ts::kBehindWeb);  // answered by the LAN's resolver
  ASSERT_NE(lan->Log().find(ts::kBehindName), std::string::npos) << lan->Log();

  ASSERT_TRUE(connected()) << base::Join(journal(), "\n");
  EXPECT_EQ(resolv->Text(), engine::ResolvConfText({engine::kXrayDNS}));
  // The system resolver's names come through the core from the resolvers
  // behind the server (the LAN's resolver does not know this one).
  EXPECT_EQ(lookup("e1.quarn.test"), "198.51.100.2");
  EXPECT_NE(behind->DNSLog().find("e1.quarn.test"), std::string::npos) << behind->DNSLog();
  // A question sent to the LAN's resolver itself does not reach it.
  EXPECT_NE(askLan("e2.quarn.test"), ts::kBehindWeb);
  std::string heard = lan->Log();
  EXPECT_EQ(heard.find("e1.quarn.test"), std::string::npos) << heard;
  EXPECT_EQ(heard.find("e2.quarn.test"), std::string::npos) << heard;

  // Disconnected: the file and the LAN's resolver are back.
  auto [code, body] = post("/api/xray/stop");
  EXPECT_EQ(code, 200) << body;
  EXPECT_EQ(resolv->Text(), before);
  EXPECT_EQ(askLan(ts::kBehindName), ts::kBehindWeb);
}

TEST_F(CoreNames, AfterTheCoreDiedTheButtonSwitchesOffAndNothingStays) {
  prepare({stored()});
  startApp();
  ASSERT_TRUE(connected()) << base::Join(journal(), "\n");
  int pid = a->state()["xray"]["pid"].get<int>();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(waitIdle());

  // Still wanted: the page is told, DNS stays blocked outside the tunnel and
  // nothing reaches the LAN's resolver.
  auto st = a->state();
  EXPECT_EQ(st.value("vpnWanted", false), true) << st.dump();
  EXPECT_EQ(st["filters"]["active"], true);
  EXPECT_NE(inLab("nft list table inet quarn_vpn").find("853"), std::string::npos);
  EXPECT_EQ(lookup("e3.quarn.test"), "");
  EXPECT_EQ(lan->Log().find("e3.quarn.test"), std::string::npos) << lan->Log();

  // The button switches off: no reconnection, no table, the file back.
  auto [code, body] = post("/api/vpn/toggle");
  EXPECT_EQ(code, 200) << body;
  st = a->state();
  EXPECT_FALSE(st.contains("vpnWanted")) << st.dump();
  EXPECT_EQ(st["xray"]["running"], false);
  EXPECT_EQ(inLab("nft list tables").find("quarn_vpn"), std::string::npos);
  EXPECT_EQ(resolv->Text(), before);
  EXPECT_EQ(lookup(ts::kBehindName), ts::kBehindWeb);
}

}  // namespace
