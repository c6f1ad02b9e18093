// Names while the built-in AmneziaWG runs on a system without
// systemd-resolved (in the lab resolved, where it runs at all, serves another
// namespace): the real program, run in the lab with the lab's own
// /etc/resolv.conf, writes the tunnel's DNS server there, names resolve
// through the tunnel while the LAN's resolver hears nothing, and the file
// comes back on disconnect, at quit, and at the start after a kill -9.
#include <signal.h>

#include "awg_lab.hpp"
#include "process_fixture.hpp"
#include "support/xraylab.hpp"

namespace {

using namespace std::chrono_literals;
namespace ts = testsupport;
namespace fs = std::filesystem;

struct AWGNames : awglab::AWGRoad {
  std::unique_ptr<ts::LanResolver> lan;     // on the uplink's own network, the lab's resolver
  std::unique_ptr<ts::LanResolver> tunnelDNS;  // the tunnel's DNS server, at the server's tunnel address
  std::string before;                       // the lab's resolver file before the program

  void SetUp() override {
    AWGRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    lan = std::make_unique<ts::LanResolver>(*lab, lab->PeerIPv4(1), std::vector<std::string>{"lan.quarn.test=192.0.2.77"});
    ASSERT_TRUE(lan->Ok());
    tunnelDNS = std::make_unique<ts::LanResolver>(*lab, "10.8.0.1",
                                                     std::vector<std::string>{"tunnel.quarn.test=192.0.2.10"});
    ASSERT_TRUE(tunnelDNS->Ok());
    before = resolv->Text();
    // The program seals its servers with the key of its own environment.
    for (const auto& e : ProgramEnv())
      if (e.rfind("XDG_DATA_HOME=", 0) == 0) testsupport::SetEnv("XDG_DATA_HOME", e.substr(14));
    prepare({Stored()});
  }
  void TearDown() override {
    AWGRoad::TearDown();
    tunnelDNS.reset(), lan.reset();
  }

  std::unique_ptr<Program> start() {
    auto p = Program::Start({"-nowindow", "-data", data, "-port", "0"}, 10s, lab->Wrap({}));
    EXPECT_TRUE(p && !p->url.empty()) << (p ? p->line : "");
    return p;
  }
  int call(Program& p, const std::string& path, const std::string& body = "{}") {
    auto res = p.client().Post(p.q(path), p.tokenHeader(), body, "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return 0;
    EXPECT_EQ(res->status, 200) << path << ": " << res->body << "\n" << journal(p);
    return res->status;
  }
  std::string journal(Program& p) {
    auto res = p.client().Get(p.q("/api/log"));
    return res ? res->body : "";
  }
  bool connect(Program& p) {
    return call(p, "/api/xray/start", R"({"id":"a1","protocol":"amneziawg"})") == 200;
  }
  // The first address the lab's system resolver gives for a name (empty when none).
  std::string lookup(const std::string& name) {
    auto out = lab->Exec("getent ahostsv4 " + name).out;
    return out.substr(0, out.find(' '));
  }
  std::string backup() const { return data + "/" + engine::kResolvBackupName; }
};

TEST_F(AWGNames, NamesThroughTheTunnelAndTheResolverFileBack) {
  ASSERT_EQ(lookup("lan.quarn.test"), "192.0.2.77");  // the lab's resolver works before
  const std::string tunnelFile = engine::ResolvConfText({"10.8.0.1"});

  // Connected: the file names the tunnel's server, names resolve through the
  // tunnel and the LAN's resolver hears nothing; disconnecting puts it back.
  auto p = start();
  ASSERT_TRUE(p && connect(*p));
  EXPECT_EQ(resolv->Text(), tunnelFile);
  EXPECT_EQ(lookup("tunnel.quarn.test"), "192.0.2.10");
  EXPECT_NE(tunnelDNS->Log().find("tunnel.quarn.test"), std::string::npos) << tunnelDNS->Log();
  EXPECT_EQ(lan->Log().find("tunnel.quarn.test"), std::string::npos) << lan->Log();
  EXPECT_TRUE(fs::exists(backup()));
  call(*p, "/api/xray/stop");
  EXPECT_EQ(resolv->Text(), before);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(lookup("lan.quarn.test"), "192.0.2.77");

  // Quitting while connected puts it back.
  ASSERT_TRUE(connect(*p));
  EXPECT_EQ(resolv->Text(), tunnelFile);
  call(*p, "/api/quit");
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(resolv->Text(), before);

  // A program killed while connected leaves the file; the next start puts it
  // back before anything else.
  p = start();
  ASSERT_TRUE(p && connect(*p));
  ASSERT_EQ(::kill(p->proc->Pid(), SIGKILL), 0);
  (void)p->wait();
  EXPECT_EQ(resolv->Text(), tunnelFile);
  p = start();
  ASSERT_TRUE(p);
  // The file comes back first, the copy goes and then the line is written:
  // wait for the line, the last of the three.
  EXPECT_TRUE(applab::waitUntil(
      [&] { return journal(*p).find("Прошлый запуск завершился, не вернув DNS системы") != std::string::npos; }, 10s))
      << journal(*p);
  EXPECT_EQ(resolv->Text(), before);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(lookup("lan.quarn.test"), "192.0.2.77");
  call(*p, "/api/quit");
  EXPECT_EQ(p->wait(), 0);
}

}  // namespace
