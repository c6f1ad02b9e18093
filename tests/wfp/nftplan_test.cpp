// The Linux filters as data: the batch's rules per Spec, the cgroup v2 mount
// and group names on the layouts found in the field, and the sockets read
// from /proc. Whether the kernel takes the batch is the netns test's part.
#include "wfp/nftplan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/format.hpp"
#include "base/strings.hpp"

using namespace wfp::nft;

namespace {

// The rules of one chain, in order, without the "add rule inet quarn_vpn <chain>" part.
std::vector<std::string> rules(const std::string& batch, const std::string& chain) {
  // Collects, in batch order, every rule line of the chain. Chain declarations, table lines and
  // other chains' rules are skipped, so a chain that is absent gives an empty vector.
  std::vector<std::string> out;
  // The trailing space stops a chain whose name only begins with the wanted one from matching;
  // "output2" would not pass for "output".
  std::string prefix = "add rule inet quarn_vpn " + chain + " ";
  for (const auto& l : base::Split(batch, "\n"))
    if (base::HasPrefix(l, prefix)) out.push_back(l.substr(prefix.size()));
  return out;
}

// Gives the index of the first rule that contains part, or -1 when none does. The order checks
// compare these indexes, so a missing rule must be ruled out first, or -1 would pass any "less
// than" test.
int find(const std::vector<std::string>& rs, std::string_view part) {
  for (size_t i = 0; i < rs.size(); ++i)
    if (rs[i].find(part) != std::string::npos) return static_cast<int>(i);
  return -1;
}

// Turns every option on: two tunnel interface indexes, DNS blocking, the kill switch, and both
// groups at level 2. The order and forward tests read their rules from this Plan.
Plan full() {
  Plan p;
  p.tunnels = {3, 7};
  p.blockDNS = true;
  p.killSwitch = true;
  p.self = Group{"unified/quarn-vpn-9-1/self", 2};
  p.apps = Group{"unified/quarn-vpn-9-1/apps", 2};
  return p;
}

// The batch opens with the owner-flagged table and then a flush, so applying it again empties the
// same table and refills it in one transaction rather than adding a second copy.
TEST(NftBatch, OneTransactionThatReplacesTheOwnedTable) {
  auto lines = base::Split(Batch(full()), "\n");
  // At least the two table lines and the output and input chain declarations.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "add table inet quarn_vpn { flags owner; }");
  EXPECT_EQ(lines[1], "flush table inet quarn_vpn");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "add chain inet quarn_vpn output { type filter hook output priority 0; policy accept; }"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "add chain inet quarn_vpn input { type filter hook input priority 0; policy accept; }"),
            lines.end());
  // Nothing before the table is made and emptied.
  for (size_t i = 2; i < lines.size(); ++i)
    EXPECT_TRUE(lines[i].empty() || base::HasPrefix(lines[i], "add chain ") || base::HasPrefix(lines[i], "add rule "))
        << lines[i];
}

// Rules match first-hit. The program's own group, loopback and the tunnels are accepted before DNS
// is sent to block. DNS is checked before the apps group, and that group before the local-network
// accepts, so a protected app reaching a LAN address still lands in block.
TEST(NftBatch, FirstMatchFollowsTheFilterWeights) {
  std::string b = Batch(full());
  auto out = rules(b, "output");
  int self = find(out, "socket cgroupv2 level 2 \"unified/quarn-vpn-9-1/self\" accept");
  int lo = find(out, "meta oiftype loopback accept");
  int tun = find(out, "meta oif { 3, 7 } accept");
  int dns = find(out, "th dport { 53, 853 } jump block");
  int apps = find(out, "socket cgroupv2 level 2 \"unified/quarn-vpn-9-1/apps\" jump block");
  int local = find(out, "ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, "
                        "255.255.255.255 } accept");
  int local6 = find(out, "ip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept");
  // Checked before the comparisons, because a missing rule's -1 would otherwise sort first and
  // pass them.
  ASSERT_TRUE(self >= 0 && lo >= 0 && tun >= 0 && dns >= 0 && apps >= 0 && local >= 0 && local6 >= 0) << b;
  EXPECT_LT(std::max({self, lo, tun}), dns);
  EXPECT_LT(dns, apps);
  EXPECT_LT(apps, std::min(local, local6));
  // The chain's policy is accept, so this closing jump is what refuses everything not accepted
  // above.
  EXPECT_EQ(out.back(), "jump block");
  // Outgoing TCP is refused at once, the rest dropped.
  EXPECT_EQ(rules(b, "block"), (std::vector<std::string>{"meta l4proto tcp reject with tcp reset", "drop"}));

  // Replies pass first. Incoming traffic to the apps group is dropped outright, not sent to block,
  // and the chain ends in a plain drop.
  auto in = rules(b, "input");
  EXPECT_EQ(in.front(), "ct state established,related accept");
  EXPECT_GE(find(in, "meta iif { 3, 7 } accept"), 0);
  EXPECT_EQ(find(in, "dport { 53, 853 }"), -1) << "DNS is judged outgoing only";
  EXPECT_GE(find(in, "ip saddr { 10.0.0.0/8"), 0);
  EXPECT_GE(find(in, "socket cgroupv2 level 2 \"unified/quarn-vpn-9-1/apps\" drop"), 0);
  EXPECT_EQ(in.back(), "drop");
}

// A default Plan still passes address configuration. The client and server ports are swapped
// between output and input, the IPv6 client request is limited to its multicast destination, and
// the same ICMPv6 rule sits in both chains.
TEST(NftBatch, AddressConfigurationPassesInBothDirections) {
  std::string b = Batch(Plan{});
  auto out = rules(b, "output"), in = rules(b, "input");
  EXPECT_GE(find(out, "meta nfproto ipv4 udp sport 68 udp dport 67 accept"), 0);
  EXPECT_GE(find(in, "meta nfproto ipv4 udp sport 67 udp dport 68 accept"), 0);
  EXPECT_GE(find(out, "udp sport 546 udp dport 547 ip6 daddr ff02::1:2 accept"), 0);
  EXPECT_GE(find(in, "meta nfproto ipv6 udp sport 547 udp dport 546 accept"), 0);
  for (const auto* rs : {&out, &in}) EXPECT_GE(find(*rs, "icmpv6 type { 130-137, 143 } icmpv6 code 0 accept"), 0);
  // Nothing asked for, nothing blocked: an active Spec without a tunnel only permits.
  for (const auto* rs : {&out, &in}) {
    // The substring "block" also catches any jump to the block chain, so neither chain refuses
    // anything here.
    EXPECT_EQ(find(*rs, "drop"), -1) << b;
    EXPECT_EQ(find(*rs, "block"), -1) << b;
  }
}

// Each option, set alone on a fresh Plan, must add its marker rule. The kill switch is recognised
// by its IPv6 local-network accept.
TEST(NftBatch, EachOptionAddsItsRules) {
  struct Case {
    const char* name;
    // A captureless lambda converts to this plain function pointer, letting each case set one
    // field.
    void (*set)(Plan&);
    const char* part;
  } cases[] = {
      {"tunnels", [](Plan& p) { p.tunnels = {12}; }, "meta oif { 12 } accept"},
      {"dns", [](Plan& p) { p.blockDNS = true; }, "th dport { 53, 853 } jump block"},
      {"kill switch", [](Plan& p) { p.killSwitch = true; }, "ip6 daddr { fc00::/7"},
      {"self", [](Plan& p) { p.self = Group{"a/self", 3}; }, "socket cgroupv2 level 3 \"a/self\" accept"},
      {"apps", [](Plan& p) { p.apps = Group{"a/apps", 3}; }, "socket cgroupv2 level 3 \"a/apps\" jump block"},
  };
  std::string bare = Batch(Plan{});
  for (const auto& c : cases) {
    Plan p;
    c.set(p);
    // The marker must be absent from the default batch, so its presence below is due to the option
    // alone.
    EXPECT_EQ(bare.find(c.part), std::string::npos) << c.name;
    EXPECT_NE(Batch(p).find(c.part), std::string::npos) << c.name;
  }
}

// Under the kill switch, sockets the program opened earlier pass by address. An unconnected UDP
// socket is matched by protocol and local port only: source port going out, destination port
// coming in. A connected one adds the remote address and both ports, with the ports swapped for
// input. The local address never appears in these rules.
TEST(NftBatch, EarlierSocketsOfTheProgramPassByAddress) {
  Plan p;
  p.killSwitch = true;
  p.ownFlows = {
      {.tcp = false, .v6 = false, .local = "0.0.0.0", .localPort = 51820},
      {.tcp = true, .v6 = false, .local = "10.0.0.2", .localPort = 40000, .remote = "203.0.113.1", .remotePort = 443},
      {.tcp = true, .v6 = true, .local = "2001:db8:0:0:0:0:0:2", .localPort = 40001, .remote = "2001:db8:0:0:0:0:0:1",
       .remotePort = 443},
  };
  std::string b = Batch(p);
  auto out = rules(b, "output"), in = rules(b, "input");
  EXPECT_GE(find(out, "meta l4proto . th sport { udp . 51820 } accept"), 0) << b;
  EXPECT_GE(find(in, "meta l4proto . th dport { udp . 51820 } accept"), 0) << b;
  EXPECT_GE(find(out, "meta l4proto . ip daddr . th sport . th dport { tcp . 203.0.113.1 . 40000 . 443 } accept"), 0);
  EXPECT_GE(find(in, "meta l4proto . ip saddr . th sport . th dport { tcp . 203.0.113.1 . 443 . 40000 } accept"), 0);
  EXPECT_GE(find(out, "ip6 daddr . th sport . th dport { tcp . 2001:db8:0:0:0:0:0:1 . 40001 . 443 }"), 0);
  // These accepts come before the local-network accepts.
  EXPECT_LT(find(out, "th sport { udp"), find(out, "ip daddr { 10.0.0.0/8"));
}

// Lines in /proc/self/mountinfo form: mount ID, parent ID, device, root within the filesystem,
// mount point, per-mount options, optional fields, "-", type, source, superblock options. Hybrid
// has a tmpfs at the usual place, a v1 controller under it and v2 at unified.
const char* kHybrid =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// Pure v2 mounted at the usual place.
const char* kPure = "30 22 0:26 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
// A container's view, where the mount's root inside the hierarchy is /docker/abc rather than /.
const char* kContainer = "600 590 0:26 /docker/abc /sys/fs/cgroup rw,nosuid - cgroup2 cgroup rw\n";
// mountinfo writes a space in a path as \040; the expected point "/mnt/my cg" shows that it is
// decoded.
const char* kElsewhere = "30 22 0:26 / /mnt/my\\040cg rw - cgroup2 none rw\n";
// Only a v1 controller, so no v2 mount can be found.
const char* kV1Only = "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";

// With the full Plan, forwarded tunnel traffic passes both ways, DNS outside the tunnels is
// blocked, replies pass, and otherwise only traffic whose source and destination are both local
// networks is accepted before the final jump to block.
TEST(NftBatch, KillSwitchCoversForwardedTraffic) {
  std::string b = Batch(full());
  EXPECT_NE(b.find("add chain inet quarn_vpn forward { type filter hook forward priority 0; policy accept; }\n"),
            std::string::npos)
      << b;
  EXPECT_EQ(rules(b, "forward"),
            (std::vector<std::string>{
                "meta oif { 3, 7 } accept",
                "meta iif { 3, 7 } accept",
                "meta l4proto { tcp, udp } th dport { 53, 853 } jump block",
                "ct state established,related accept",
                "ip saddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } "
                "ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } "
                "accept",
                "ip6 saddr { fc00::/7, fe80::/10, ff00::/8 } ip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept",
                "jump block",
            }))
      << b;
  // Without a tunnel only local networks and replies pass.
  Plan p;
  p.killSwitch = true;
  auto fwd = rules(Batch(p), "forward");
  // With no tunnels the interface accepts are left out, yet the chain still ends by blocking.
  EXPECT_EQ(find(fwd, "oif"), -1);
  ASSERT_FALSE(fwd.empty());
  EXPECT_EQ(fwd.back(), "jump block");
  // Without the kill switch only forwarded DNS outside the tunnels is
  // blocked; without that block too, forwarded traffic is not judged.
  Plan off = full();
  // Without the closing jump, forwarded traffic other than DNS falls through to the chain's accept
  // policy.
  off.killSwitch = false;
  EXPECT_EQ(rules(Batch(off), "forward"), (std::vector<std::string>{
                                               "meta oif { 3, 7 } accept",
                                               "meta iif { 3, 7 } accept",
                                               "meta l4proto { tcp, udp } th dport { 53, 853 } jump block",
                                           }));
  off.blockDNS = false;
  // With neither option, the batch has no forward chain at all; the word appears nowhere in it.
  EXPECT_EQ(Batch(off).find("forward"), std::string::npos);
}

// Connections the apps group opened earlier are blocked by address. The flow rule comes after the
// tunnel accept, so the same connection carried by a tunnel still passes. Input drops it with the
// ports swapped.
TEST(NftBatch, EarlierConnectionsOfProtectedProgramsAreBlocked) {
  Plan p;
  p.apps = Group{"a/apps", 3};
  p.tunnels = {4};
  p.appFlows = {
      {.tcp = true, .v6 = false, .local = "10.0.0.2", .localPort = 40000, .remote = "203.0.113.1", .remotePort = 443},
      // An unconnected socket's port may be another program's as well: left alone.
      {.tcp = false, .v6 = false, .local = "0.0.0.0", .localPort = 5353},
  };
  std::string b = Batch(p);
  auto out = rules(b, "output"), in = rules(b, "input");
  int flow = find(out, "meta l4proto . ip daddr . th sport . th dport { tcp . 203.0.113.1 . 40000 . 443 } jump block");
  EXPECT_GT(flow, find(out, "meta oif { 4 } accept")) << b;
  EXPECT_GE(find(in, "meta l4proto . ip saddr . th sport . th dport { tcp . 203.0.113.1 . 443 . 40000 } drop"), 0);
  // An unconnected socket is matched by nothing, so its port is absent from the whole batch.
  EXPECT_EQ(b.find("5353"), std::string::npos);
}

// For an nft error that quotes its command, the text after "Error: " is followed by that command,
// and the caret marker line is dropped. Several errors are joined with "; ". Text without the
// marker keeps its lines, joined by spaces.
TEST(NftErrors, OneLinePerErrorWithItsCommand) {
  EXPECT_EQ(OneLineError("<cmdline>:9:35-48: Error: Interface does not exist\n"
                         "add rule inet quarn_vpn output meta oif { 1099511627776 } accept\n"
                         "                                  ^^^^^^^^^^^^^^\n"),
            "Interface does not exist: add rule inet quarn_vpn output meta oif { 1099511627776 } accept");
  EXPECT_EQ(OneLineError("netlink: Error: Could not process rule: Operation not permitted\n"
                         "netlink: Error: Could not process rule: Operation not permitted\n"),
            "Could not process rule: Operation not permitted; Could not process rule: Operation not permitted");
  EXPECT_EQ(OneLineError("something\nelse\n"), "something else");
}

// The nft path is relative to /sys/fs/cgroup, and the level is the group's depth from the
// hierarchy's true root. For the container, /docker/abc plus quarn-vpn-9-1/apps gives depth 4. For
// "elsewhere", three ".." steps climb from /sys/fs/cgroup up to /.
TEST(Cgroup2, MountAndGroupNamesOnEveryLayout) {
  struct Case {
    const char* name;
    const char* mountinfo;
    std::string point, root, nftPath;
    int level;
  } cases[] = {
      {"hybrid", kHybrid, "/sys/fs/cgroup/unified", "/", "unified/quarn-vpn-9-1/apps", 2},
      {"pure", kPure, "/sys/fs/cgroup", "/", "quarn-vpn-9-1/apps", 2},
      {"container", kContainer, "/sys/fs/cgroup", "/docker/abc", "quarn-vpn-9-1/apps", 4},
      {"elsewhere", kElsewhere, "/mnt/my cg", "/", "../../../mnt/my cg/quarn-vpn-9-1/apps", 2},
  };
  for (const auto& c : cases) {
    auto m = FindCgroup2(c.mountinfo);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->point, c.point) << c.name;
    EXPECT_EQ(m->root, c.root) << c.name;
    EXPECT_EQ(NameGroup(*m, m->point + "/quarn-vpn-9-1/apps"), (Group{c.nftPath, c.level})) << c.name;
  }
  // A listing with only v1 mounts, or an empty one, yields nothing.
  EXPECT_FALSE(FindCgroup2(kV1Only));
  EXPECT_FALSE(FindCgroup2(""));
}

// Which cgroup v2 mount is used when several are listed: the first one that
// a path reaches and that is mounted read-write, the usual places first.
TEST(Cgroup2, FirstReachableWritableMountWins) {
  // A root and /sys below it, as every listing has them.
  const std::string sys = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n22 1 0:21 / /sys rw,nosuid - sysfs sysfs rw\n";
  // The cases cover preference for the usual place wherever it is listed, and hiding by a later
  // mount on the same place or above it, but not below it. They also cover read-only per-mount or
  // superblock options, which disqualify a mount. Finally, a listing out of order, where hiding
  // follows the parent ID rather than the line order.
  struct Case {
    const char* name;
    std::string mountinfo;
    std::optional<std::string> point;  // none: no usable mount
  } cases[] = {
      {"pure", sys + kPure, "/sys/fs/cgroup"},
      {"hybrid", sys + kHybrid, "/sys/fs/cgroup/unified"},
      {"the usual place before another one listed earlier",
       sys + "50 22 0:40 / /mnt/cg rw - cgroup2 none rw\n30 22 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup"},
      {"usual place hidden by a later mount on the same place",
       sys + kPure + "70 30 0:50 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n" +
           "71 1 0:26 / /run/cg rw - cgroup2 cgroup2 rw\n",
       "/run/cg"},
      {"usual place hidden by a later mount above it",
       sys + kPure + "70 22 0:50 / /sys/fs rw - tmpfs tmpfs rw\n71 1 0:26 / /run/cg rw - cgroup2 cgroup2 rw\n",
       "/run/cg"},
      {"a mount on top of the hierarchy's own folders does not hide it",
       sys + kPure + "70 30 0:50 / /sys/fs/cgroup/x rw - tmpfs tmpfs rw\n", "/sys/fs/cgroup"},
      {"hybrid whose unified place is hidden, pure mount elsewhere",
       sys + kHybrid + "80 41 0:60 / /sys/fs/cgroup/unified rw - tmpfs tmpfs rw\n" +
           "81 1 0:38 / /srv/cgroup2 rw - cgroup2 cgroup2 rw\n",
       "/srv/cgroup2"},
      {"read-only usual place, writable one elsewhere",
       sys + "30 22 0:26 / /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n" +
           "71 1 0:26 / /run/cg rw - cgroup2 cgroup2 rw\n",
       "/run/cg"},
      {"read-only superblock", sys + "30 22 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 ro\n", std::nullopt},
      {"read-only container mount", sys + "600 590 0:26 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n",
       std::nullopt},
      {"only hidden", sys + kPure + "70 30 0:50 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n", std::nullopt},
      {"mount that was moved over by a mount listed before it",
       // Listed out of order: the tmpfs (70) sits on the cgroup2 mount (75).
       sys + "70 75 0:50 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n75 22 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n" +
           "76 1 0:26 / /run/cg rw - cgroup2 cgroup2 rw\n",
       "/run/cg"},
  };
  for (const auto& c : cases) {
    auto m = FindCgroup2(c.mountinfo);
    // On a mismatch, prints the point that was chosen, if any.
    ASSERT_EQ(m.has_value(), c.point.has_value()) << c.name << (m ? ": " + m->point : "");
    if (m) {
      EXPECT_EQ(m->point, *c.point) << c.name;
    }
  }
  // Every candidate, in the order to try them.
  auto all = Cgroup2Mounts(sys + "50 22 0:40 / /mnt/cg rw - cgroup2 none rw\n" + kPure +
                           "51 1 0:40 / /mnt/ro ro - cgroup2 none rw\n52 1 0:40 /sub /opt/cg rw - cgroup2 none rw\n");
  EXPECT_EQ(all, (std::vector<Cgroup2Mount>{{"/sys/fs/cgroup", "/"}, {"/mnt/cg", "/"}, {"/opt/cg", "/sub"}}));
}

TEST(Cgroup2, GroupOfAProcess) {
  // The v2 group is taken from the "0::" line; v1 controller lines are ignored, and without that
  // line the result is empty.
  EXPECT_EQ(V2Group("9:name=systemd:/\n4:memory:/process_api/04\n0::/\n"), "/");
  EXPECT_EQ(V2Group("0::/user.slice/app.scope\n"), "/user.slice/app.scope");
  EXPECT_EQ(V2Group("4:memory:/x\n"), "");
}

// An address as /proc/net shows it: the kernel's 32-bit words in this
// machine's byte order, in hexadecimal.
std::string procAddr(std::initializer_list<int> bytes, int port) {
  std::vector<uint8_t> b(bytes.begin(), bytes.end());
  std::string out;
  for (size_t i = 0; i < b.size(); i += 4) {
    uint32_t w;
    // memcpy reads the word without the alignment and aliasing limits of a pointer cast.
    std::memcpy(&w, b.data() + i, 4);
    out += base::Sprintf("%08X", w);
  }
  return out + base::Sprintf(":%04X", port);
}

std::string procLine(const std::string& local, const std::string& remote, const char* state, int inode) {
  // Only the local and remote addresses, the state and the inode vary; the inode is the tenth
  // whitespace field.
  return base::Sprintf("   0: %s %s %s 00000000:00000000 00:00000000 00000000     0        0 %d 1 0000000000000000\n",
                       local, remote, state, inode);
}

TEST(ProcSockets, OnlyTheProgramsSocketsWithTheirAddresses) {
  std::string v4 = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  v4 += procLine(procAddr({0, 0, 0, 0}, 8443), procAddr({0, 0, 0, 0}, 0), "0A", 101);
  v4 += procLine(procAddr({10, 0, 0, 2}, 40000), procAddr({203, 0, 113, 1}, 443), "01", 102);
  v4 += procLine(procAddr({127, 0, 0, 1}, 5000), procAddr({127, 0, 0, 1}, 6000), "01", 103);  // loopback
  v4 += procLine(procAddr({10, 0, 0, 2}, 40001), procAddr({203, 0, 113, 2}, 443), "01", 999);  // not ours
  // Inode 999 is left out of the set, so the socket that is not the program's is dropped.
  auto got = ParseSockets(v4, true, false, {101, 102, 103});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Flow{.tcp = true, .v6 = false, .local = "0.0.0.0", .localPort = 8443}));
  EXPECT_EQ(got[1], (Flow{.tcp = true, .v6 = false, .local = "10.0.0.2", .localPort = 40000, .remote = "203.0.113.1",
                          .remotePort = 443}));

  std::string v6 = "  sl  local_address remote_address st ...\n";
  // A dual-stack socket talking IPv4, and a real IPv6 one.
  v6 += procLine(procAddr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2}, 41000),
                 procAddr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 9}, 53), "07", 201);
  v6 += procLine(procAddr({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 41001),
                 procAddr({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}, 853), "01", 202);
  got = ParseSockets(v6, false, true, {201, 202});
  ASSERT_EQ(got.size(), 2u);
  // An IPv4-mapped address in the IPv6 table gives a v6=false flow written as plain IPv4.
  EXPECT_EQ(got[0], (Flow{.tcp = false, .v6 = false, .local = "10.0.0.2", .localPort = 41000, .remote = "203.0.113.9",
                          .remotePort = 53}));
  // IPv6 is written as eight hex groups, uncompressed and without leading zeros, the same form the
  // address rules use.
  EXPECT_EQ(got[1].remote, "2001:db8:0:0:0:0:0:1234");
  EXPECT_TRUE(got[1].v6);
}

}  // namespace
