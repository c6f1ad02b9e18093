// The built-in AmneziaWG tunnel on the real kernel, inside a network namespace
// made by the test (root only; skipped without): the real TUN link, its
// address, MTU and routes from rtnetlink, the route keeper following a moved
// default route, and Close taking everything away. The device is a stand-in:
// only the adapter and the routing are under test here.
#include <gtest/gtest.h>

#include <thread>

#include "awg_fake.hpp"
#include "base/strings.hpp"
#include "engine/awgrun.hpp"
#include "support/netlab.hpp"
#include "support/support.hpp"

using namespace engine;
using testsupport::NetLab;
using namespace std::chrono_literals;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct AWGTunnelLab : ::testing::Test {
  std::unique_ptr<NetLab> lab;
  awgfake::System dev;  // the device stand-in
  awgfake::Log log;
  std::unique_ptr<awgRun> run;

  testsupport::TempDir tmp{"awg-lab"};

  void SetUp() override {
    std::string why;
    if (!testsupport::NetLabAvailable(&why)) GTEST_SKIP() << why;
    testsupport::SetEnv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string());
    lab = std::make_unique<NetLab>();
    ASSERT_TRUE(lab->Ok());
    ASSERT_TRUE(lab->AddUplink("hw0", 1, 100));
    ASSERT_TRUE(lab->AddUplink("hw1", 2));
  }
  void TearDown() override {
    if (run) close();
    testsupport::UnsetEnv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  // Close works on the namespace of the calling thread, like every step.
  void close() {
    NetLab::Inside in(*lab);
    ASSERT_TRUE(in.Ok());
    ASSERT_TRUE(run->Close());
  }
  bool logged(const std::string& line) {
    auto lines = log.Lines();
    return std::ranges::find(lines, line) != lines.end();
  }
  std::string routes() { return lab->Exec("ip -4 route show table main").out; }
  bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
};

}  // namespace

TEST_F(AWGTunnelLab, RoutesFollowTheNetworkAndGoWithClose) {
  auto ops = awgSystemOps();  // the real kernel, the real 2 s keeper
  ops.newDevice = dev.Ops().newDevice;
  auto s = awgfake::Settings();
  s.Address = "10.8.0.2/24";
  s.DNS = {"1.1.1.1", "1.0.0.1"};
  {
    // Made from inside the lab: the link, its routes and the keeper's
    // thread belong to the lab's namespace.
    NetLab::Inside in(*lab);
    ASSERT_TRUE(in.Ok());
    auto r = startAWGEmbedded(log.fn(), s, ops);
    ASSERT_TRUE(r) << r.error().msg;
    run = std::move(*r);
  }
  std::string gw1 = lab->PeerIPv4(1), gw2 = lab->PeerIPv4(2);
  int hw0 = lab->IfIndex("hw0"), hw1 = lab->IfIndex("hw1");
  ASSERT_NE(lab->IfIndex("quarnawg"), -1);
  auto link = lab->Exec("ip -o link show quarnawg").out;
  EXPECT_TRUE(contains(link, "mtu 1380")) << link;
  auto addr = lab->Exec("ip -o -4 addr show dev quarnawg").out;
  EXPECT_TRUE(contains(addr, "inet 10.8.0.2/24")) << addr;
  auto table = routes();
  EXPECT_TRUE(contains(table, "0.0.0.0/1 dev quarnawg proto static scope link metric 5")) << table;
  EXPECT_TRUE(contains(table, "128.0.0.0/1 dev quarnawg proto static scope link metric 5")) << table;
  EXPECT_TRUE(contains(table, "203.0.113.5 via " + gw1 + " dev hw0")) << table;
  EXPECT_EQ(run->gateway(), (std::pair{hw0, gw1}));

  auto lines = log.Lines();
  EXPECT_EQ(lines.front(), base::Sprintf("DEBUG основной маршрут: интерфейс %d, шлюз %s; сервер 203.0.113.5", hw0, gw1));
  EXPECT_TRUE(std::ranges::find(lines, "DEBUG ip address add 10.8.0.2/24 dev quarnawg → ok") != lines.end())
      << base::Join(lines, "\n");
  // The system bus is pointed at nothing: the lab's link gets no DNS and the
  // machine's resolver is never asked (the DNS calls themselves are tested
  // against a stand-in in awgrun_linux_test.cpp).
  EXPECT_TRUE(std::ranges::find(lines, "DEBUG resolvectl dns quarnawg 1.1.1.1 1.0.0.1 → нет системной шины D-Bus — в "
                                       "этой системе нет DNS по адаптерам") != lines.end())
      << base::Join(lines, "\n");
  EXPECT_EQ(lines.back(), "INFO адрес 10.8.0.2, MTU 1380, DNS 1.1.1.1, 1.0.0.1, весь IPv4 — в туннель");

  // The network moves to the second uplink: within one period of the keeper
  // the route to the server follows.
  lab->Must("ip route del default via " + gw1 + " dev hw0 && ip route add default via " + gw2 + " dev hw1 metric 100");
  std::string moved = base::Sprintf("WARN сменилась сеть: маршрут до сервера 203.0.113.5 теперь через интерфейс %d, шлюз %s",
                                    hw1, gw2);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return logged(moved); }, 4s))
      << base::Join(log.Lines(), "\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  table = routes();
  EXPECT_TRUE(contains(table, "203.0.113.5 via " + gw2 + " dev hw1")) << table;
  EXPECT_FALSE(contains(table, "203.0.113.5 via " + gw1)) << table;
  EXPECT_EQ(run->gateway(), (std::pair{hw1, gw2}));

  // The route taken away by hand comes back on the same network.
  lab->Must("ip route del 203.0.113.5/32");
  ASSERT_TRUE(waitFor([&] { return contains(routes(), "203.0.113.5 via " + gw2 + " dev hw1"); }, 4s)) << routes();
  EXPECT_EQ(log.Lines().back(), "WARN маршрут до сервера 203.0.113.5 пропал (сеть переподключалась) — восстановлен");

  close();
  EXPECT_EQ(lab->IfIndex("quarnawg"), -1);
  table = routes();
  EXPECT_FALSE(contains(table, "203.0.113.5")) << table;
  EXPECT_FALSE(contains(table, "quarnawg")) << table;
  EXPECT_TRUE(contains(table, "default via " + gw2 + " dev hw1")) << table;
}
