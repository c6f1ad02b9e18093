// Routes, links, IPv6 and the firewall table against the real kernel, inside
// network namespaces made by the test (root only; skipped without).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "engine/host.hpp"
#include "engine/ipv6.hpp"
#include "engine/routes.hpp"
#include "support/netlab.hpp"
#include "support/support.hpp"

using namespace engine;
using testsupport::NetLab;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

struct Lab : ::testing::Test {
  std::unique_ptr<NetLab> lab;
  void SetUp() override {
    std::string why;
    if (!testsupport::NetLabAvailable(&why)) GTEST_SKIP() << why;
    lab = std::make_unique<NetLab>();
    ASSERT_TRUE(lab->Ok());
  }
  std::string sysctl(const std::string& ifname) {
    auto r = lab->Exec("cat /proc/sys/net/ipv6/conf/" + ifname + "/disable_ipv6");
    return std::string(base::TrimSpace(r.out));
  }
  // A link that stands for one of the program's tunnels: up and running (a
  // veth pair into the peer namespace; this kernel may lack dummy links).
  std::string tunnelLink(const std::string& name) {
    return "ip link add " + name + " type veth peer name " + name + "p netns " + lab->Peer() + " && ip -n " +
           lab->Peer() + " link set " + name + "p up && ip link set " + name + " up";
  }
};

Strings lines(std::string_view text) {
  Strings out;
  for (const auto& l : base::Split(text, "\n"))
    if (auto t = base::TrimSpace(l); !t.empty()) out.emplace_back(t);
  return out;
}

// One UDP datagram from the calling thread's namespace; 0 or the errno.
int sendUDP6(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
  int rc = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 1 ? 0 : errno;
  ::close(fd);
  return rc;
}

// A UDP listener on [::]:port in the calling thread's namespace.
struct Listener6 {
  int fd = -1;
  uint16_t port = 0;
  Listener6() {
    fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin6_port);
  }
  ~Listener6() { ::close(fd); }
  bool received(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char b[16];
    return ::recv(fd, b, sizeof b, 0) > 0;
  }
};

}  // namespace

TEST_F(Lab, DefaultRoutesHostRoutesAndTheTable) {
  ASSERT_TRUE(lab->AddUplink("hw0", 1, 100));
  ASSERT_TRUE(lab->AddUplink("hw1", 2, 50));
  // A tunnel with the best default route of all.
  lab->Must(tunnelLink("quarnawg") + " && ip route add default dev quarnawg metric 5");
  lab->Must("ip route add 203.0.113.7/32 via " + lab->PeerIPv4(1) + " dev hw0");
  int hw0 = lab->IfIndex("hw0"), hw1 = lab->IfIndex("hw1");
  NetLab::Inside in(*lab);
  ASSERT_TRUE(in.Ok());

  auto routes = defaultRoutes4();
  ASSERT_TRUE(routes) << routes.error().msg;
  ASSERT_EQ(routes->size(), 3u);
  EXPECT_EQ((*routes)[0].Alias, "quarnawg");
  EXPECT_EQ((*routes)[1].Alias, "hw1");
  EXPECT_EQ((*routes)[1].NextHop, lab->PeerIPv4(2));
  EXPECT_EQ((*routes)[1].Metric, 50u);
  EXPECT_EQ((*routes)[2].IfIndex, hw0);
  auto best = defaultRoute4({kXrayAdapter, kAWGAdapter});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->first, hw1);
  EXPECT_EQ(best->second, lab->PeerIPv4(2));

  auto host = hostRoute4("203.0.113.7", hw0, lab->PeerIPv4(1));
  ASSERT_TRUE(host);
  EXPECT_TRUE(*host);
  EXPECT_FALSE(*hostRoute4("203.0.113.7", hw1, lab->PeerIPv4(1)));

  // The report's table reads like "ip -4 route".
  auto ip = lab->Exec("ip -4 route");
  ASSERT_EQ(ip.code, 0);
  EXPECT_EQ(lines(Routes()), lines(ip.out));

  // A link that is down has no default route of its own.
  lab->Must("ip link set hw1 down");
  auto after = defaultRoute4({kXrayAdapter, kAWGAdapter});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->first, hw0);
}

TEST_F(Lab, SignatureFollowsDefaultAndHalfDefaultRoutes) {
  ASSERT_TRUE(lab->AddUplink("hw0", 1, 100));
  ASSERT_TRUE(lab->AddUplink("hw1", 2));
  lab->Must(tunnelLink("quarnawg"));
  std::string hw0 = std::to_string(lab->IfIndex("hw0")), awg = std::to_string(lab->IfIndex("quarnawg"));
  NetLab::Inside in(*lab);
  ASSERT_TRUE(in.Ok());
  std::string sig = RouteSignature();
  EXPECT_EQ(sig, "0.0.0.0/0.0.0.0@" + hw0 + ">" + lab->PeerIPv4(1));

  struct Step {
    std::string cmd;
    bool changes;
  } steps[] = {
      {"ip route add 0.0.0.0/1 dev quarnawg && ip route add 128.0.0.0/1 dev quarnawg", true},
      // The metric is no part of the signature.
      {"ip route del default via " + lab->PeerIPv4(1) + " metric 100 && ip route add default via " + lab->PeerIPv4(1) +
           " metric 300",
       false},
      {"ip route add 192.0.2.0/24 via " + lab->PeerIPv4(1), false},
      {"ip route del default via " + lab->PeerIPv4(1) + " && ip route add default via " + lab->PeerIPv4(2), true},
      {"ip route del 128.0.0.0/1", true},
      {"ip route del default", true},
  };
  for (const auto& s : steps) {
    lab->Must(s.cmd);
    std::string now = RouteSignature();
    EXPECT_EQ(now != sig, s.changes) << s.cmd << "\n" << sig << "\n" << now;
    sig = now;
  }
  EXPECT_EQ(sig, "0.0.0.0/128.0.0.0@" + awg + ">0.0.0.0");
}

TEST_F(Lab, SignatureFollowsIPv6DefaultRoutes) {
  ASSERT_TRUE(lab->AddUplink("hw0", 1, 100));
  ASSERT_TRUE(lab->AddUplink("hw1", 2));
  NetLab::Inside in(*lab);
  ASSERT_TRUE(in.Ok());
  std::string sig = RouteSignature();
  std::string hw1 = std::to_string(lab->IfIndex("hw1"));
  struct Step {
    std::string cmd;
    bool changes;
  } steps[] = {
      {"ip -6 route add default via " + lab->PeerIPv6(1) + " dev hw0 metric 1024", true},
      {"ip -6 route add 2001:db8:77::/48 via " + lab->PeerIPv6(1) + " dev hw0", false},
      {"ip -6 route del default && ip -6 route add default via " + lab->PeerIPv6(1) + " dev hw0 metric 2048", false},
      // A new router, as a network manager sets it after switching IPv6 on.
      {"ip -6 route add default via " + lab->PeerIPv6(2) + " dev hw1 metric 100", true},
      {"ip -6 route add ::/1 dev hw1 && ip -6 route add 8000::/1 dev hw1", true},
      // IPv6 switched off on the link takes its routes with it.
      {"echo 1 > /proc/sys/net/ipv6/conf/hw0/disable_ipv6", true},
  };
  for (const auto& s : steps) {
    lab->Must(s.cmd);
    std::string now = RouteSignature();
    EXPECT_EQ(now != sig, s.changes) << s.cmd << "\n" << sig << "\n" << now;
    sig = now;
  }
  // The IPv4 part stays first.
  EXPECT_TRUE(sig.starts_with("0.0.0.0/0.0.0.0@" + std::to_string(lab->IfIndex("hw0")) + ">" + lab->PeerIPv4(1) + ";v6 "))
      << sig;
  EXPECT_NE(sig.find("v6 0:0:0:0:0:0:0:0/0@" + hw1 + ">2001:db8:2:0:0:0:0:1"), std::string::npos) << sig;
}

// The rule drops IPv6 to the internet and to NAT64 from the computer itself
// and from a namespace behind it (a container the computer forwards for).
TEST_F(Lab, RuleDropsOwnAndForwardedIPv6) {
  ASSERT_TRUE(lab->AddUplink("hw0", 1, 100));
  // The container: its own namespace behind the lab, routed through it.
  struct Behind {
    std::string name;
    ~Behind() {
      if (!name.empty()) (void)std::system(("ip netns del " + name + " 2>/dev/null").c_str());
    }
  } behind{lab->Name() + "-behind"};
  // Made from here, not inside the lab: a namespace added there would be
  // mounted only in that command's private mounts.
  ASSERT_EQ(std::system(("ip netns add " + behind.name + " && ip -n " + behind.name + " link set lo up").c_str()), 0);
  lab->Must("ip link add ct0 type veth peer name eth0 netns " + behind.name);
  lab->Must("ip addr add 2001:db8:99::1/64 dev ct0 nodad && ip link set ct0 up");
  lab->Must("echo 1 > /proc/sys/net/ipv6/conf/all/forwarding");
  lab->Must("ip -6 route add default via " + lab->PeerIPv6(1) + " dev hw0");
  lab->Must("ip -n " + behind.name + " addr add 2001:db8:99::2/64 dev eth0 nodad && ip -n " + behind.name +
            " link set eth0 up && ip -n " + behind.name + " -6 route add default via 2001:db8:99::1");
  // The peer answers for a NAT64 address too and routes back to the container.
  ASSERT_EQ(lab->ExecPeer("ip addr add 64:ff9b::a00:5/96 dev hw0p nodad && ip -6 route add 2001:db8:99::/64 via 2001:db8:1::2")
                .code,
            0);
  Listener6 peer = [&] {
    NetLab::Inside p(lab->Peer());
    return Listener6();
  }();
  struct Case {
    const char* name;
    std::string ns, dst;
  } cases[] = {
      {"own, global", lab->Name(), lab->PeerIPv6(1)},
      {"own, NAT64", lab->Name(), "64:ff9b::a00:5"},
      {"forwarded, global", behind.name, lab->PeerIPv6(1)},
      {"forwarded, NAT64", behind.name, "64:ff9b::a00:5"},
  };
  auto arrives = [&](const Case& c) {
    {
      NetLab::Inside in(c.ns);
      EXPECT_TRUE(in.Ok());
      (void)sendUDP6(c.dst, peer.port);
    }
    return peer.received(1000);
  };
  for (const auto& c : cases) EXPECT_TRUE(arrives(c)) << "without the rule: " << c.name;

  auto ops = [&] {
    NetLab::Inside in(*lab);
    return SystemIPv6Ops();
  }();
  {
    NetLab::Inside in(*lab);
    ASSERT_TRUE(ops.addFirewall(ipv6RulePrefixes()));
  }
  for (const auto& c : cases) EXPECT_FALSE(arrives(c)) << "with the rule: " << c.name;
  {
    NetLab::Inside in(*lab);
    ASSERT_TRUE(ops.delFirewall());
  }
  for (const auto& c : cases) EXPECT_TRUE(arrives(c)) << "after the rule: " << c.name;
}

TEST_F(Lab, GlobalAddressesAndTheNetworkWait) {
  ASSERT_TRUE(lab->AddUplink("hw0", 1, 100));
  ASSERT_TRUE(lab->AddUplink("hw1", 2));
  NetLab::Inside in(*lab);
  ASSERT_TRUE(in.Ok());
  auto left = globalIPv6Left();
  ASSERT_TRUE(left);
  // Global unicast only: no unique-local, no link-local addresses.
  EXPECT_EQ(*left, (Strings{"2001:db8:1::2 (hw0)", "2001:db8:2::2 (hw1)"}));

  auto t0 = std::chrono::steady_clock::now();
  auto ready = sysWaitNetwork(500ms);
  EXPECT_TRUE(ready.ok());
  EXPECT_EQ(ready.value, *left);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);

  lab->Must("ip route del default");
  t0 = std::chrono::steady_clock::now();
  auto late = sysWaitNetwork(500ms);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.err->msg, "нет маршрута в интернет через подключённый адаптер");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1300ms);
}

TEST_F(Lab, StaleTunnelLinkIsRemoved) {
  lab->Must("ip tuntap add quarn0 mode tun && ip link add other0 type bridge");
  NetLab::Inside in(*lab);
  ASSERT_TRUE(in.Ok());
  auto removed = RemoveStaleWintun("quarn0");
  EXPECT_TRUE(removed.ok());
  EXPECT_EQ(removed.value, Strings{"quarn0"});
  EXPECT_EQ(lab->IfIndex("quarn0"), -1);
  EXPECT_NE(lab->IfIndex("other0"), -1);
  auto none = RemoveStaleWintun("quarn0");
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
}

TEST_F(Lab, GuardSwitchesHardwareLinksOffAndOn) {
  ASSERT_TRUE(lab->AddUplink("hw0", 1, 100));
  ASSERT_TRUE(lab->AddUplink("hw1", 2));
  // Neither a bridge nor a tunnel is a hardware adapter.
  lab->Must("ip link add br0 type bridge && ip link set br0 up && " + tunnelLink("quarnawg"));
  // Static routes beside the uplinks' static addresses: the switch drops them.
  lab->Must("ip -6 route add 2001:db8:77::/48 via " + lab->PeerIPv6(1) + " dev hw0 && ip -6 route add default via " +
            lab->PeerIPv6(2) + " dev hw1 metric 300");
  // Global addresses and the routes the kernel does not make, sorted.
  auto staticConf = [&](const std::string& dev) {
    return lab->Exec("{ ip -6 -o addr show dev " + dev + " scope global | awk '{print $4}'; ip -6 route show dev " + dev +
                     " | grep -v 'proto kernel' | sed 's/ proto [a-z]*//'; } | sort")
        .out;
  };
  std::string conf0 = staticConf("hw0"), conf1 = staticConf("hw1");
  ASSERT_NE(conf0.find("2001:db8:77::/48 via 2001:db8:1::1"), std::string::npos) << conf0;
  ASSERT_NE(conf1.find("default via 2001:db8:2::1 metric 300"), std::string::npos) << conf1;
  ASSERT_NE(conf1.find("fd00:2::2/64"), std::string::npos) << conf1;
  testsupport::TempDir dir("ipv6-lab");
  std::string path = (dir.path() / "ipv6-state.json").string();
  journal::Journal j(1000);
  NetLab::Inside in(*lab);
  ASSERT_TRUE(in.Ok());
  // The real operations, watched: the file must list the adapters before the switch.
  IPv6Ops ops = SystemIPv6Ops();
  std::string stateAtSwitch;
  auto realDisable = ops.disable;
  ops.disable = [&](const Strings& names) {
    stateAtSwitch = base::ReadFile(path).value_or("");
    return realDisable(names);
  };
  IPv6Guard g(path, &j, ops);
  auto disabled = g.Disable({kXrayAdapter, kAWGAdapter});
  auto& res = disabled.value;
  ASSERT_TRUE(disabled.ok()) << disabled.err->msg;
  EXPECT_EQ(res.off, (Strings{"hw0", "hw1"}));
  EXPECT_TRUE(res.failed.empty());
  EXPECT_TRUE(res.noGlobalLeft);
  EXPECT_NE(stateAtSwitch.find("\"hw0\",\n    \"hw1\""), std::string::npos) << stateAtSwitch;
  EXPECT_EQ(sysctl("hw0"), "1");
  EXPECT_EQ(sysctl("hw1"), "1");
  EXPECT_EQ(sysctl("br0"), "0");
  EXPECT_TRUE(g.Active());
  EXPECT_EQ(*globalIPv6Left(), Strings{});

  EXPECT_EQ(staticConf("hw0"), "");

  ASSERT_TRUE(g.Restore());
  EXPECT_EQ(sysctl("hw0"), "0");
  EXPECT_EQ(sysctl("hw1"), "0");
  EXPECT_FALSE(g.Active());
  // The static configuration is back as it was.
  EXPECT_EQ(staticConf("hw0"), conf0);
  EXPECT_EQ(staticConf("hw1"), conf1);
}

TEST_F(Lab, UnwritableLinkLeadsToTheFirewallTable) {
  ASSERT_TRUE(lab->AddUplink("hw0", 1, 100));
  ASSERT_TRUE(lab->AddUplink("hw1", 2));
  testsupport::TempDir dir("ipv6-ro");
  std::string path = (dir.path() / "ipv6-state.json").string();
  std::string peerIP = lab->PeerIPv6(1);  // 2001:db8:1::1, through hw0
  Listener6 peer = [&] {
    NetLab::Inside p(lab->Peer());
    return Listener6();
  }();
  auto sendFromLab = [&] {
    NetLab::Inside in(*lab);
    return sendUDP6(peerIP, peer.port);
  };
  ASSERT_EQ(sendFromLab(), 0);
  ASSERT_TRUE(peer.received(2000));

  // hw0's sysctls are read-only for the driver (a private mount namespace).
  std::string conf = "/proc/sys/net/ipv6/conf/hw0";
  auto r = lab->Exec("mount --bind " + conf + " " + conf + " && mount -o remount,bind,ro " + conf + " && exec " +
                     QUARN_IPV6_DRIVER + " disable " + path + " quarn0 quarnawg");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("WARN Не удалось отключить IPv6: hw0: Read-only file system"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("INFO Страховка включена: IPv6 к адресам 2000::/3, fc00::/7, 64:ff9b::/96, 64:ff9b:1::/48 "
                       "запрещён брандмауэром"),
            std::string::npos);
  EXPECT_NE(r.out.find("off=hw1\n"), std::string::npos);
  EXPECT_EQ(sysctl("hw0"), "0");
  EXPECT_EQ(sysctl("hw1"), "1");
  auto file = base::json::Parse(base::ReadFile(path).value_or(""));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["adapters"], base::json::J::array({"hw1"}));
  EXPECT_EQ((*file)["firewall"], true);
  // The static addresses are recorded, for hw1 whose switch drops them.
  EXPECT_EQ((*file)["static"][1], base::json::Parse(R"({"adapter":"hw1","addrs":["fd00:2::2/64","2001:db8:2::2/64"]})").value())
      << file->dump();
  EXPECT_EQ(lab->Exec("nft list table inet quarn_vpn_ipv6").code, 0);

  // The rule drops what goes out to global IPv6 addresses.
  EXPECT_EQ(sendFromLab(), EPERM);
  EXPECT_FALSE(peer.received(300));

  auto back = lab->Exec(std::string(QUARN_IPV6_DRIVER) + " restore " + path);
  EXPECT_EQ(back.code, 0) << back.out;
  EXPECT_NE(back.out.find("INFO IPv6 возвращён на адаптеры: hw1"), std::string::npos) << back.out;
  EXPECT_NE(lab->Exec("nft list table inet quarn_vpn_ipv6").code, 0);
  EXPECT_EQ(sysctl("hw1"), "0");
  EXPECT_FALSE(base::FileExists(path));
  EXPECT_EQ(sendFromLab(), 0);
  EXPECT_TRUE(peer.received(2000));
}

TEST_F(Lab, OlderStateFilesAreUndone) {
  ASSERT_TRUE(lab->AddUplink("hw0", 1, 100));
  ASSERT_TRUE(lab->AddUplink("hw1", 2));
  testsupport::TempDir dir("ipv6-old");
  journal::Journal j(1000);
  int hw0 = lab->IfIndex("hw0");
  NetLab::Inside in(*lab);
  ASSERT_TRUE(in.Ok());

  // Routes of the older hiding method; 4000::/4 is gone already.
  lab->Must("ip -6 route add 2000::/4 dev hw0 && ip -6 route add 3000::/4 dev hw0");
  std::string routes = (dir.path() / "ipv6-routes.json").string();
  ASSERT_TRUE(base::WriteFileAtomic(
      routes, R"({"method":"routes","index":)" + std::to_string(hw0) + R"(,"routes":["2000::/4","3000::/4","4000::/4"]})"));
  ASSERT_TRUE(IPv6Guard(routes, &j).Restore());
  EXPECT_EQ(lab->Exec("ip -6 route show 2000::/4; ip -6 route show 3000::/4").out, "");
  EXPECT_FALSE(base::FileExists(routes));

  // The firewall method.
  lab->Must("nft add table inet quarn_vpn_ipv6");
  std::string fw = (dir.path() / "fw.json").string();
  ASSERT_TRUE(base::WriteFileAtomic(fw, R"({"method":"firewall"})"));
  ASSERT_TRUE(IPv6Guard(fw, &j).Restore());
  EXPECT_NE(lab->Exec("nft list table inet quarn_vpn_ipv6").code, 0);

  // The adapter list of versions 0.1.6 and 0.1.8.
  lab->Must("echo 1 > /proc/sys/net/ipv6/conf/hw0/disable_ipv6 && echo 1 > /proc/sys/net/ipv6/conf/hw1/disable_ipv6");
  std::string legacy = (dir.path() / "ipv6-disabled.json").string();
  ASSERT_TRUE(base::WriteFileAtomic(legacy, R"(["hw0", "hw1"])"));
  ASSERT_TRUE(RestoreLegacyIPv6(legacy));
  EXPECT_EQ(sysctl("hw0"), "0");
  EXPECT_EQ(sysctl("hw1"), "0");
  EXPECT_FALSE(base::FileExists(legacy));

  // A name that would leave the sysctl folder is refused, and the file stays.
  ASSERT_TRUE(base::WriteFileAtomic(legacy, R"(["../../../../tmp/x"])"));
  EXPECT_FALSE(RestoreLegacyIPv6(legacy));
  EXPECT_TRUE(base::FileExists(legacy));
}
