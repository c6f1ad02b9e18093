// The built-in AmneziaWG tunnel with every system operation replaced: the
// exact netsh commands and their order, the device's configuration lines, the
// clean-up after each failed step, the route keeper's decisions and the
// firewall rule.
#include <gtest/gtest.h>

#include <thread>

#include "awg_fake.hpp"
#include "base/dns.hpp"
#include "engine/awgrun.hpp"

using namespace engine;
using awgfake::Strings;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPrivHex = "636c69656e742d707269766174652d6b65792d33322d62797465732d6c6f6e67";
constexpr const char* kPubHex = "7365727665722d7075626c69632d6b65792d33322d62797465732d6c6f6e6721";
constexpr const char* kPskHex = "7072657368617265642d6b65792d33322d62797465732d6c6f6e672d78787878";
constexpr const char* kKey31 = "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eA==";  // 31 bytes

// The commands of a complete configure for the fixture settings, behind the
// physical route 7 / 192.168.1.1.
Strings configureCalls(const std::string& address = "10.8.0.2", const std::string& mask = "255.255.255.255") {
  return {
      "netsh interface ipv4 set address name=quarnawg static " + address + " " + mask,
      "netsh interface ipv4 set subinterface quarnawg mtu=1380 store=active",
      "netsh interface ipv4 set interface quarnawg metric=5",
      "netsh interface ipv4 add route prefix=203.0.113.5/32 interface=7 nexthop=192.168.1.1 store=active",
      "netsh interface ipv4 add route prefix=0.0.0.0/1 interface=quarnawg nexthop=0.0.0.0 metric=5 store=active",
      "netsh interface ipv4 add route prefix=128.0.0.0/1 interface=quarnawg nexthop=0.0.0.0 metric=5 store=active",
      "netsh interface ipv4 set dnsservers name=quarnawg source=static address=1.1.1.1 register=none validate=no",
      "netsh interface ipv4 add dnsservers name=quarnawg address=8.8.8.8 index=2 validate=no",
  };
}

Strings concat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool hasLine(const Strings& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct AWGTunnel : ::testing::Test {
  awgfake::System sys;
  awgfake::Log log;
  awgSettings s = awgfake::Settings();

  void SetUp() override {
    // A fresh executable path per test: the rule's "known" memory lasts for
    // the whole process.
    sys.exe = std::string("C:\\Program Files\\QUARN VPN\\") +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".exe";
  }
  base::Result<std::unique_ptr<awgRun>> start() { return startAWGEmbedded(log.fn(), s, sys.Ops()); }
};

}  // namespace

TEST(AWGPlan, ThreeDNSServersAndEveryCommand) {
  auto plan = awgConfigurePlan("quarnawg", "10.8.0.2", "255.255.255.0", 1280, {"1.1.1.1", "1.0.0.1", "9.9.9.9"},
                               "203.0.113.5", 12, "10.0.0.1");
  Strings got;
  for (const auto& st : plan) got.push_back(base::Join(st.Netsh(), " "));
  EXPECT_EQ(got, (Strings{
                     "interface ipv4 set address name=quarnawg static 10.8.0.2 255.255.255.0",
                     "interface ipv4 set subinterface quarnawg mtu=1280 store=active",
                     "interface ipv4 set interface quarnawg metric=5",
                     "interface ipv4 add route prefix=203.0.113.5/32 interface=12 nexthop=10.0.0.1 store=active",
                     "interface ipv4 add route prefix=0.0.0.0/1 interface=quarnawg nexthop=0.0.0.0 metric=5 store=active",
                     "interface ipv4 add route prefix=128.0.0.0/1 interface=quarnawg nexthop=0.0.0.0 metric=5 store=active",
                     "interface ipv4 set dnsservers name=quarnawg source=static address=1.1.1.1 register=none validate=no",
                     "interface ipv4 add dnsservers name=quarnawg address=1.0.0.1 index=2 validate=no",
                     "interface ipv4 add dnsservers name=quarnawg address=9.9.9.9 index=3 validate=no",
                 }));
  // The Linux executor reads the same steps: prefix length, and every server
  // so far for each DNS step.
  EXPECT_EQ(plan[0].Bits(), 24);
  EXPECT_EQ(plan[0].Text(), "ip address add 10.8.0.2/24 dev quarnawg");
  EXPECT_EQ(plan.back().servers, (Strings{"1.1.1.1", "1.0.0.1", "9.9.9.9"}));
  EXPECT_EQ(base::Join(awgHostRoute("203.0.113.5", 3, "10.1.1.1", true).Netsh(), " "),
            "interface ipv4 delete route prefix=203.0.113.5/32 interface=3 nexthop=10.1.1.1 store=active");
}

TEST(AWGParse, AddressesKeysAndServers) {
  struct Addr {
    std::string in, ip, mask, err;
  } addrs[] = {
      {"10.8.0.2/24", "10.8.0.2", "255.255.255.0", ""},
      {"10.8.0.2", "10.8.0.2", "255.255.255.255", ""},
      {" 10.8.0.2/32", "", "", "неверный адрес клиента \" 10.8.0.2/32\""},
      {"10.8.0.2/0", "10.8.0.2", "0.0.0.0", ""},
      {"10.8.0.2/17", "10.8.0.2", "255.255.128.0", ""},
      {"10.8.0.2/33", "", "", "неверный адрес клиента \"10.8.0.2/33\""},
      {"10.8.0.2/", "", "", "неверный адрес клиента \"10.8.0.2/\""},
      {"vpn", "", "", "неверный адрес клиента \"vpn\""},
      {"fd00::2/64", "", "", "адрес клиента \"fd00::2/64\" не IPv4"},
      {"fd00::2", "", "", "адрес клиента \"fd00::2\" не IPv4"},
  };
  for (const auto& c : addrs) {
    SCOPED_TRACE(c.in);
    auto r = cidrMask(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(r->first, c.ip);
      EXPECT_EQ(r->second, c.mask);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.err);
    }
  }

  EXPECT_EQ(b64hex(" c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=\n", "сервера").value(), kPubHex);
  for (const char* bad : {kKey31, "not base64!", ""}) {
    auto r = b64hex(bad, "клиента");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().msg, "неверный ключ клиента");
  }

  // Names go to the lookup; literals never do.
  int asked = 0;
  auto lookup = [&](const std::string& host) -> base::Result<Strings> {
    ++asked;
    if (host == "vpn.example") return Strings{"198.51.100.7", "198.51.100.8"};
    // What the system resolver gives for a name with IPv6 addresses only.
    return base::Unexpected(base::KindErrorf(base::dns::kErrNoData, "нет записей A для %s", host));
  };
  EXPECT_EQ(resolve4("203.0.113.5", lookup).value(), "203.0.113.5");
  EXPECT_EQ(resolve4("2001:db8::1", lookup).error().msg, "адрес сервера 2001:db8::1 не IPv4");
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(resolve4("vpn.example", lookup).value(), "198.51.100.7");
  EXPECT_EQ(resolve4("v6only.example", lookup).error().msg,
            "не удалось определить IPv4 сервера v6only.example: нет записей A для v6only.example");

  EXPECT_EQ(awgEndpoint("203.0.113.5", 51820), "203.0.113.5:51820");
  EXPECT_EQ(awgEndpoint("2001:db8::1", 51820), "[2001:db8::1]:51820");
  EXPECT_EQ(wintunPathFor("C:\\Program Files\\QUARN VPN\\quarn-vpn.exe"), "C:\\Program Files\\QUARN VPN\\wintun.dll");
}

TEST_F(AWGTunnel, StartsConfiguresAndClosesOnce) {
  auto run = start();
  ASSERT_TRUE(run) << run.error().msg;
  std::string rule = "netsh advfirewall firewall ";
  EXPECT_EQ(sys.Calls(),
            concat({{rule + "show rule name=QUARN VPN AmneziaWG verbose", rule + "delete rule name=QUARN VPN AmneziaWG",
                     rule + "delete rule name=QUARN_VPN AmneziaWG",
                     rule + "add rule name=QUARN VPN AmneziaWG dir=in action=allow protocol=UDP profile=any program=" +
                         sys.exe,
                     "tun quarnawg 1380", "ipc", "up"},
                    configureCalls(),
                    {"flush"}}));
  EXPECT_EQ(sys.ipcText, std::string("private_key=") + kPrivHex +
                             "\njc=5\njmin=50\njmax=1000\ns1=42\ns2=77\nh1=1234567\nh2=2345678\nh3=3456789\nh4=4567890\n"
                             "replace_peers=true\npublic_key=" + kPubHex + "\npreshared_key=" + kPskHex +
                             "\nendpoint=203.0.113.5:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                             "allowed_ip=0.0.0.0/0\n");
  EXPECT_EQ(sys.skipAsked, Strings{"quarnawg"});

  auto lines = log.Lines();
  EXPECT_EQ(lines.front(), "DEBUG основной маршрут: интерфейс 7, шлюз 192.168.1.1; сервер 203.0.113.5");
  EXPECT_TRUE(hasLine(lines, "INFO добавлено правило брандмауэра «QUARN VPN AmneziaWG» (входящий UDP для программы)"));
  EXPECT_TRUE(hasLine(lines, "DEBUG netsh interface ipv4 add dnsservers name=quarnawg address=8.8.8.8 index=2 "
                             "validate=no → ОК."));
  EXPECT_EQ(lines.back(), "INFO адрес 10.8.0.2, MTU 1380, DNS 1.1.1.1, 8.8.8.8, весь IPv4 — в туннель");

  // The device's log: verbose at DEBUG except one noisy message, errors at ERROR.
  sys.logger.verbose("peer(7365…6721) - Sending handshake initiation");
  sys.logger.verbose("Received message with unknown type");
  sys.logger.error("Failed to send handshake initiation: network unreachable");
  lines = log.Lines();
  EXPECT_EQ(Strings(lines.end() - 2, lines.end()),
            (Strings{"DEBUG peer(7365…6721) - Sending handshake initiation",
                     "ERROR Failed to send handshake initiation: network unreachable"}));

  sys.Clear();
  ASSERT_TRUE((*run)->Close());
  EXPECT_EQ(sys.Calls(),
            (Strings{"netsh interface ipv4 delete route prefix=203.0.113.5/32 interface=7 nexthop=192.168.1.1 store=active",
                     "device close", "flush"}));
  EXPECT_EQ(sys.tunsOpen, 0);
  ASSERT_TRUE((*run)->Close());
  EXPECT_EQ(sys.Calls().size(), 3u) << "the second Close does nothing";
}

TEST_F(AWGTunnel, WithoutPresharedKeyOrFirewall) {
  s.PresharedKey = "  ";
  s.Address = "10.8.0.2";
  sys.firewall = false;
  auto run = start();
  ASSERT_TRUE(run) << run.error().msg;
  EXPECT_EQ(sys.ipcText.find("preshared_key"), std::string::npos);
  EXPECT_NE(sys.ipcText.find("public_key=" + std::string(kPubHex) + "\nendpoint="), std::string::npos);
  EXPECT_EQ(sys.Calls(), concat({{"tun quarnawg 1380", "ipc", "up"}, configureCalls(), {"flush"}}));
}

TEST_F(AWGTunnel, FirewallRuleInPlaceIsLeftAloneAndRemembered) {
  sys.netshOut = "Rule Name: QUARN VPN AmneziaWG\nProgram: " + base::ToLower(sys.exe) + "\nAction: Allow";
  auto ops = sys.Ops();
  EXPECT_EQ(ensureFirewallApp(ops).value(), "");
  EXPECT_EQ(sys.Calls(), Strings{"netsh advfirewall firewall show rule name=QUARN VPN AmneziaWG verbose"});
  // Known in place for this run: no second look, in any letter case.
  sys.Clear();
  for (auto& ch : sys.exe) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(ensureFirewallApp(sys.Ops()).value(), "");
  EXPECT_TRUE(sys.Calls().empty());

  // Adding fails: the tunnel starts anyway, with a warning.
  sys.exe += ".other";
  sys.netshOut = "No rules match the specified criteria.";
  sys.failIf = [](const std::string& c) { return c.find(" add rule ") != std::string::npos; };
  auto run = start();
  ASSERT_TRUE(run) << run.error().msg;
  auto lines = log.Lines();
  std::string want = "WARN правило брандмауэра для AmneziaWG: netsh advfirewall firewall add rule name=QUARN VPN "
                     "AmneziaWG dir=in action=allow protocol=UDP profile=any program=" +
                     sys.exe + ": exit status 1: Элемент не найден. — Windows может спросить разрешение сам";
  EXPECT_TRUE(hasLine(lines, want)) << base::Join(lines, "\n");
  // Not remembered: the next start looks again.
  sys.Clear();
  EXPECT_FALSE(ensureFirewallApp(sys.Ops()));
  EXPECT_EQ(sys.Calls().front(), "netsh advfirewall firewall show rule name=QUARN VPN AmneziaWG verbose");
}

TEST_F(AWGTunnel, EachFailedStepUndoesWhatExists) {
  sys.firewall = false;
  std::string addrCmd = "netsh interface ipv4 set address name=quarnawg static 10.8.0.2 255.255.255.255";
  std::string delRoute = "netsh interface ipv4 delete route prefix=203.0.113.5/32 interface=7 nexthop=192.168.1.1 store=active";
  struct Case {
    const char* name;
    std::function<void(awgfake::System&, awgSettings&)> set;
    std::string err;
    Strings calls;
  };
  const Strings cfg = configureCalls();
  Case cases[] = {
      {"client key", [](auto&, auto& st) { st.PrivateKey = kKey31; }, "неверный ключ клиента", {}},
      {"server key", [](auto&, auto& st) { st.PublicKey = kKey31; }, "неверный ключ сервера", {}},
      {"preshared key", [](auto&, auto& st) { st.PresharedKey = kKey31; }, "неверный ключ PresharedKey", {}},
      {"address", [](auto&, auto& st) { st.Address = "fd00::2/64"; }, "адрес клиента \"fd00::2/64\" не IPv4", {}},
      {"server", [](auto& sy, auto& st) {
         st.Host = "vpn.example";
         sy.lookup = base::Unexpected(base::Errorf("no such host"));
       },
       "не удалось определить IPv4 сервера vpn.example: no such host", {}},
      {"route", [](auto& sy, auto&) { sy.route = base::Unexpected(base::Errorf("не найден основной маршрут в интернет (0.0.0.0/0)")); },
       "не найден основной маршрут в интернет (0.0.0.0/0)", {}},
      {"adapter", [](auto& sy, auto&) { sy.failIf = [](const std::string& c) { return c.starts_with("tun "); }; },
       "создание адаптера Wintun quarnawg: нет драйвера", {"tun quarnawg 1380"}},
      {"configuration", [](auto& sy, auto&) { sy.failIf = [](const std::string& c) { return c == "ipc"; }; },
       "настройка AmneziaWG: line 2: invalid", {"tun quarnawg 1380", "ipc", "device close"}},
      {"up", [](auto& sy, auto&) { sy.failIf = [](const std::string& c) { return c == "up"; }; },
       "запуск AmneziaWG: порт занят", {"tun quarnawg 1380", "ipc", "up", "device close"}},
      {"half route",
       [](auto& sy, auto&) { sy.failIf = [](const std::string& c) { return c.find("prefix=128.0.0.0/1") != std::string::npos; }; },
       "netsh interface ipv4 add route prefix=128.0.0.0/1 interface=quarnawg nexthop=0.0.0.0 metric=5 store=active: exit "
       "status 1: Элемент не найден.",
       concat({{"tun quarnawg 1380", "ipc", "up"}, Strings(cfg.begin(), cfg.begin() + 6),
               {delRoute, "device close", "flush"}})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    awgfake::System fresh;
    fresh.firewall = false;
    awgSettings st = awgfake::Settings();
    c.set(fresh, st);
    auto r = startAWGEmbedded(log.fn(), st, fresh.Ops());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.err);
    EXPECT_EQ(fresh.Calls(), c.calls);
    EXPECT_EQ(fresh.tunsOpen, 0);
  }

  // The address is tried 20 times, 300 ms apart, then the whole tunnel goes.
  sys.failIf = [&](const std::string& c) { return c == addrCmd; };
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "назначение адреса адаптеру quarnawg: " + addrCmd + ": exit status 1: Элемент не найден.");
  Strings want{"tun quarnawg 1380", "ipc", "up"};
  for (int i = 0; i < 20; ++i) {
    if (i) want.push_back("sleep 300ms");
    want.push_back(addrCmd);
  }
  want.insert(want.end(), {delRoute, "device close", "flush"});
  EXPECT_EQ(sys.Calls(), want);
  EXPECT_EQ(sys.tunsOpen, 0);
}

TEST_F(AWGTunnel, RouteKeeperDecisions) {
  sys.firewall = false;
  auto run = start();
  ASSERT_TRUE(run) << run.error().msg;
  awgRun& t = **run;
  std::string add7 = "netsh interface ipv4 add route prefix=203.0.113.5/32 interface=7 nexthop=192.168.1.1 store=active";
  std::string del7 = "netsh interface ipv4 delete route prefix=203.0.113.5/32 interface=7 nexthop=192.168.1.1 store=active";
  std::string add9 = "netsh interface ipv4 add route prefix=203.0.113.5/32 interface=9 nexthop=10.0.0.1 store=active";

  struct Tick {
    const char* name;
    base::Result<std::pair<int, std::string>> route;
    base::Result<bool> present;
    bool addFails;
    Strings calls;
    std::string warn;  // empty: nothing logged
    std::pair<int, std::string> after;
  } ticks[] = {
      {"route in place", std::pair{7, std::string("192.168.1.1")}, true, false, {}, "", {7, "192.168.1.1"}},
      {"no physical route", base::Unexpected(base::Errorf("нет маршрута")), false, false, {}, "", {7, "192.168.1.1"}},
      {"check failed", std::pair{7, std::string("192.168.1.1")}, base::Unexpected(base::Errorf("таблица")), false, {}, "",
       {7, "192.168.1.1"}},
      {"same network, route gone", std::pair{7, std::string("192.168.1.1")}, false, false, {add7},
       "WARN маршрут до сервера 203.0.113.5 пропал (сеть переподключалась) — восстановлен", {7, "192.168.1.1"}},
      {"network changed, add fails", std::pair{9, std::string("10.0.0.1")}, false, true, {del7, add9},
       "WARN маршрут до сервера 203.0.113.5 пропал, восстановить не удалось: Элемент не найден.", {7, "192.168.1.1"}},
      {"network changed", std::pair{9, std::string("10.0.0.1")}, false, false, {del7, add9},
       "WARN сменилась сеть: маршрут до сервера 203.0.113.5 теперь через интерфейс 9, шлюз 10.0.0.1", {9, "10.0.0.1"}},
  };
  for (auto& k : ticks) {
    SCOPED_TRACE(k.name);
    sys.Clear();
    {
      std::lock_guard lk(sys.mu);
      sys.route = k.route;
      sys.hostRoute = k.present;
      sys.skipAsked.clear();
    }
    sys.failIf = [&](const std::string& c) { return k.addFails && c.find(" add route ") != std::string::npos; };
    size_t before = log.Lines().size();
    t.routeTick();
    EXPECT_EQ(sys.Calls(), k.calls);
    EXPECT_EQ(sys.skipAsked, (Strings{"quarnawg", "quarn0"}));
    auto lines = log.Lines();
    if (k.warn.empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), k.warn);
    }
    EXPECT_EQ(t.gateway(), k.after);
  }

  // Close deletes the route through the network recorded last; later ticks
  // change nothing.
  sys.Clear();
  ASSERT_TRUE(t.Close());
  EXPECT_EQ(sys.Calls().front(),
            "netsh interface ipv4 delete route prefix=203.0.113.5/32 interface=9 nexthop=10.0.0.1 store=active");
  sys.Clear();
  sys.hostRoute = false;
  t.routeTick();
  EXPECT_TRUE(sys.Calls().empty());
}

TEST_F(AWGTunnel, KeeperTicksOnItsOwnUntilClosed) {
  sys.firewall = false;
  sys.hostRoute = false;  // the route is gone on every look
  auto ops = sys.Ops();
  ops.period = 20ms;
  auto run = startAWGEmbedded(log.fn(), s, ops);
  ASSERT_TRUE(run) << run.error().msg;
  std::string restored = "WARN маршрут до сервера 203.0.113.5 пропал (сеть переподключалась) — восстановлен";
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::ranges::count(log.Lines(), restored) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_GE(std::ranges::count(log.Lines(), restored), 2);
  ASSERT_TRUE((*run)->Close());
  size_t calls = sys.Calls().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sys.Calls().size(), calls) << "the keeper ended with Close";
}
