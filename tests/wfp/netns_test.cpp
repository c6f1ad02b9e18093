// The Linux filters against the real kernel: real traffic from a lab
// namespace to services in its peer namespace, with the filters held by a
// separate program (quarn_wfp_probe hold) so that this test process never
// joins a group of the filters. Root only; skipped without.
#include <dirent.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "support/netlab.hpp"
#include "support/support.hpp"
#include "wfp/cgroup_linux.hpp"
#include "wfp/nftplan.hpp"

using testsupport::NetLab;
namespace fs = std::filesystem;

namespace {

constexpr int kTCP = 8080, kUDP = 9000;
const std::string kLocal = "192.168.77.1";    // a host on a local network
const std::string kInternet = "203.0.113.1";  // a host of the internet
const std::string kBeyond = "198.51.100.1";   // a host behind the tunnel

// TCP services on every address of a namespace, UDP on the given ones (so
// that the echo comes from the address asked): connections are accepted and
// closed, datagrams echoed.
class Services {
 public:
  explicit Services(const std::string& ns, const std::vector<std::string>& udpAddrs = {}) {
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    NetLab::Inside in(ns);
    if (!in.Ok()) return;
    for (int port : {kTCP, 53, 853, 7070}) open(SOCK_STREAM, "::", port);
    for (const auto& a : udpAddrs)
      for (int port : {kUDP, 53, 853}) open(SOCK_DGRAM, a, port);
    th_ = std::thread([this] { run(); });
  }
  ~Services() {
    uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) < 0) {
    }
    if (th_.joinable()) th_.join();
    for (auto& [fd, tcp] : socks_) ::close(fd);
    ::close(stop_);
  }

 private:
  void open(int type, const std::string& addr, int port) {
    int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    int zero = 0, one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    std::string v6 = addr.find(':') == std::string::npos ? "::ffff:" + addr : addr;
    EXPECT_EQ(::inet_pton(AF_INET6, v6.c_str(), &a.sin6_addr), 1) << addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << addr << " " << port;
    if (type == SOCK_STREAM) ::listen(fd, 16);
    socks_.push_back({fd, type == SOCK_STREAM});
  }
  void run() {
    for (;;) {
      std::vector<pollfd> p{{stop_, POLLIN, 0}};
      for (auto& [fd, tcp] : socks_) p.push_back({fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), -1) < 0) continue;
      if (p[0].revents) return;
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        auto [fd, tcp] = socks_[i - 1];
        if (tcp) {
          int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) ::close(c);
        } else {
          char b[64];
          sockaddr_storage from{};
          socklen_t len = sizeof from;
          ssize_t n = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n > 0) ::sendto(fd, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    }
  }
  int stop_ = -1;
  std::vector<std::pair<int, bool>> socks_;
  std::thread th_;
};

// A line of a child's output, within a time limit; "" at its end or after it.
std::string readLine(base::Process& p, std::string& buf, int ms = 15000) {
  for (;;) {
    if (size_t nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    pollfd pf{p.stdoutFd(), POLLIN, 0};
    if (::poll(&pf, 1, ms) <= 0) return "";
    char b[512];
    auto n = p.ReadStdout(b, sizeof b);
    if (!n || *n == 0) return "";
    buf.append(b, *n);
  }
}

std::unique_ptr<base::Process> start(const std::vector<std::string>& argv) {
  base::ProcessOptions o;
  o.argv = argv;
  o.pipeStdin = true;
  o.pipeStdout = true;
  auto p = base::Process::Start(o);
  EXPECT_TRUE(p) << argv[0];
  return p ? std::move(*p) : nullptr;
}

// The program that holds the filters, inside the lab's namespace.
class Holder {
 public:
  // wrapped: started by "ip netns exec", which mounts a sysfs of its own
  // without the cgroup hierarchies.
  explicit Holder(const NetLab& lab, bool wrapped = false) {
    p_ = start(wrapped ? lab.Wrap({QUARN_WFP_PROBE, "hold", "-"})
                       : std::vector<std::string>{QUARN_WFP_PROBE, "hold", lab.Name()});
    if (p_) ready_ = readLine(*p_, buf_) == "ready";
  }
  // End of input: the holder drops its filters and ends by itself.
  ~Holder() {
    if (!p_) return;
    p_->CloseStdin();
    (void)p_->Wait();
  }
  bool Ok() const { return ready_; }
  int Pid() const { return p_->Pid(); }
  std::string Cmd(const std::string& c) {
    if (!p_ || !p_->WriteStdin(c + "\n")) return "no holder";
    return readLine(*p_, buf_);
  }
  void Kill() {
    p_->Kill();
    (void)p_->Wait();
  }

 private:
  std::unique_ptr<base::Process> p_;
  std::string buf_;
  bool ready_ = false;
};

// Waits until the process runs the program (its exec is done).
bool runs(int pid, const std::string& program) {
  for (int i = 0; i < 250; ++i) {
    std::error_code ec;
    if (fs::equivalent("/proc/" + std::to_string(pid) + "/exe", program, ec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The v2 group a process sits in.
std::string groupOf(int pid) {
  auto t = base::ReadFile("/proc/" + std::to_string(pid) + "/cgroup");
  return t ? wfp::nft::V2Group(*t) : "";
}

std::optional<wfp::nft::Cgroup2Mount> cgroup2() { return wfp::cg::FindMount(); }

// The session groups of a holder that exist now.
std::vector<std::string> groupsOf(int pid) {
  std::vector<std::string> out;
  auto m = cgroup2();
  if (!m) return out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(m->point, ec)) {
    std::string n = e.path().filename().string();
    if (base::HasPrefix(n, "quarn-vpn-" + std::to_string(pid) + "-")) out.push_back(e.path().string());
  }
  return out;
}

struct WfpLab : ::testing::Test {
  std::unique_ptr<NetLab> lab;
  std::unique_ptr<Services> peer;
  std::unique_ptr<testsupport::TempDir> dir;
  std::string guarded, free;  // copies of the probe
  std::vector<int> holders;

  void SetUp() override {
    std::string why;
    if (!testsupport::NetLabAvailable(&why)) GTEST_SKIP() << why;
    lab = std::make_unique<NetLab>();
    ASSERT_TRUE(lab->Ok());
    ASSERT_TRUE(lab->AddUplink("hw0", 1, 100));
    ASSERT_EQ(lab->ExecPeer("ip addr add " + kLocal + "/32 dev lo && ip addr add " + kInternet +
                            "/32 dev lo && ip addr add " + kBeyond + "/32 dev lo")
                  .code,
              0);
    lab->Must("ip route add 192.168.77.0/24 via " + lab->PeerIPv4(1) +
              " && ip -6 route add default via 2001:db8:1::1 dev hw0");
    peer = std::make_unique<Services>(
        lab->Peer(), std::vector<std::string>{kLocal, kInternet, kBeyond, lab->PeerIPv4(1), "fd00:1::1", "2001:db8:1::1"});
    dir = std::make_unique<testsupport::TempDir>("wfp-netns");
    guarded = (dir->path() / "GuardedApp").string();
    free = (dir->path() / "freeapp").string();
    fs::copy_file(QUARN_WFP_PROBE, guarded);
    fs::copy_file(QUARN_WFP_PROBE, free);
  }

  void TearDown() override {
    peer.reset();
    lab.reset();
    for (int pid : holders) EXPECT_EQ(groupsOf(pid), std::vector<std::string>{}) << "holder " << pid;
    // Also after a failure: groups of holders that were killed and not
    // removed by a later session.
    if (auto m = cgroup2()) wfp::cg::Groups::RemoveStale(*m);
  }

  std::unique_ptr<Holder> hold(bool wrapped = false) {
    auto h = std::make_unique<Holder>(*lab, wrapped);
    EXPECT_TRUE(h->Ok());
    holders.push_back(h->Pid());
    return h;
  }

  // A link that stands for a tunnel, with the host beyond it.
  void tunnel(const std::string& name) {
    lab->Must("ip link add " + name + " type veth peer name " + name + "p netns " + lab->Peer() +
              " && ip -n " + lab->Peer() + " addr add 100.64.0.1/24 dev " + name + "p && ip -n " + lab->Peer() +
              " link set " + name + "p up && ip addr add 100.64.0.2/24 dev " + name + " && ip link set " + name +
              " up && ip route add 198.51.100.0/24 via 100.64.0.1 dev " + name);
  }

  // One try of a program in the lab: "ok" or its error.
  std::string probe(const std::string& program, const std::string& proto, const std::string& ip, int port) {
    auto r = base::Run(base::Context::Background(),
                       base::ProcessOptions{.argv = lab->Wrap({program, "connect", proto, ip, std::to_string(port)}),
                                            .stderrToStdout = true});
    return r ? std::string(base::TrimSpace(r->out)) : r.error().msg;
  }

  bool tableExists() { return lab->Exec("nft list table inet quarn_vpn").code == 0; }
};

// Refused at once: a TCP connection by the reset of the filters, a datagram
// by the failing send.
const std::string kRefused = "error: Connection refused";
const std::string kNotPermitted = "error: Operation not permitted";
std::string refused(const std::string& proto) { return proto == "tcp" ? kRefused : kNotPermitted; }

TEST_F(WfpLab, KillSwitchLeavesTheLocalNetworkAndTheProgramItself) {
  auto h = hold();
  ASSERT_EQ(h->Cmd("apply ks"), "ok ");
  EXPECT_TRUE(tableExists());
  struct Case {
    std::string proto, ip;
    int port;
    bool passes;
  } cases[] = {
      {"tcp", kLocal, kTCP, true},          {"udp", kLocal, kUDP, true},
      {"tcp", lab->PeerIPv4(1), kTCP, true}, {"tcp", "fd00:1::1", kTCP, true},
      {"tcp", kInternet, kTCP, false},      {"udp", kInternet, kUDP, false},
      {"tcp", "2001:db8:1::1", kTCP, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(probe(free, c.proto, c.ip, c.port), c.passes ? "ok" : refused(c.proto)) << c.proto << " " << c.ip;
  // The program's own traffic always passes.
  EXPECT_EQ(h->Cmd("connect tcp " + kInternet + " " + std::to_string(kTCP)), "ok");
  EXPECT_EQ(h->Cmd("connect udp 2001:db8:1::1 " + std::to_string(kUDP)), "ok");

  // Dropping the session takes the table and the groups with it.
  ASSERT_EQ(h->Cmd("drop"), "ok");
  EXPECT_FALSE(tableExists());
  EXPECT_EQ(groupsOf(h->Pid()), std::vector<std::string>{});
  EXPECT_EQ(probe(free, "tcp", kInternet, kTCP), "ok");
}

TEST_F(WfpLab, KillSwitchJudgesNewIncomingConnectionsBySource) {
  tunnel("quarn0");
  auto h = hold();
  ASSERT_EQ(h->Cmd("apply ks tun=quarn0"), "ok ");
  // The lab's own service (7070 on every address of the lab), reached from
  // the peer with various sources.
  Services mine(lab->Name());
  std::string uplink = lab->PeerIPv4(1);
  uplink.back() = '2';
  struct Case {
    std::string to, from;
    bool passes;
  } cases[] = {
      {uplink, kLocal, true},
      {uplink, kInternet, false},
      {"100.64.0.2", kBeyond, true},  // through the tunnel
  };
  for (const auto& c : cases) {
    auto r = lab->ExecPeer(std::string(QUARN_WFP_PROBE) + " connect tcp " + c.to + " 7070 " + c.from);
    EXPECT_EQ(std::string(base::TrimSpace(r.out)), c.passes ? "ok" : "error: timed out") << c.to << " from " << c.from;
  }
}

TEST_F(WfpLab, TunnelPassesAndDNSGoesOnlyThroughIt) {
  tunnel("quarn0");
  auto h = hold();
  ASSERT_EQ(h->Cmd("apply ks dns tun=quarn0"), "ok ");
  struct Case {
    std::string proto, ip;
    int port;
    bool passes;
  } withKillSwitch[] = {
      {"tcp", kBeyond, kTCP, true}, {"udp", kBeyond, 53, true},    {"tcp", kBeyond, 853, true},
      {"udp", kInternet, 53, false}, {"tcp", kInternet, 853, false}, {"udp", kLocal, 53, false},
      {"tcp", kLocal, kTCP, true},
  };
  for (const auto& c : withKillSwitch)
    EXPECT_EQ(probe(free, c.proto, c.ip, c.port), c.passes ? "ok" : refused(c.proto))
        << c.proto << " " << c.ip << ":" << c.port;

  // Changed in place: without the kill switch only DNS stays blocked.
  ASSERT_EQ(h->Cmd("apply dns tun=quarn0"), "ok ");
  EXPECT_EQ(probe(free, "tcp", kInternet, kTCP), "ok");
  EXPECT_EQ(probe(free, "udp", kInternet, kUDP), "ok");
  EXPECT_EQ(probe(free, "udp", kInternet, 53), kNotPermitted);
  EXPECT_EQ(probe(free, "udp", kBeyond, 53), "ok");
}

TEST_F(WfpLab, ProtectedProgramsReachOnlyThroughTheTunnel) {
  tunnel("quarn0");
  auto h = hold();
  // Already running before the filters, connecting only later.
  auto early = start(lab->Wrap({guarded, "await", "tcp", kInternet, std::to_string(kTCP)}));
  ASSERT_TRUE(early);
  ASSERT_TRUE(runs(early->Pid(), guarded));
  // ... and one with a connection made before.
  auto talking = start(lab->Wrap({guarded, "keep", "udp", kInternet, std::to_string(kUDP)}));
  ASSERT_TRUE(talking);
  std::string tbuf;
  ASSERT_EQ(readLine(*talking, tbuf), "ok");
  std::string missing = (dir->path() / "gone").string();
  // The holder's own executable on the list is neither blocked nor missing;
  // paths are exact, so another spelling of the program names no file.
  std::string other = (dir->path() / "GUARDED").string();
  std::string spec = "apply tun=quarn0 apps=" + guarded + "|" + missing + "|" + other + "|" + QUARN_WFP_PROBE;
  ASSERT_EQ(h->Cmd(spec), "ok " + other + "|" + missing);
  EXPECT_EQ(h->Cmd("connect tcp " + kInternet + " " + std::to_string(kTCP)), "ok");

  EXPECT_TRUE(base::HasSuffix(groupOf(early->Pid()), "/apps")) << groupOf(early->Pid());
  std::string buf;
  ASSERT_TRUE(early->WriteStdin("go\n"));
  EXPECT_EQ(readLine(*early, buf), kRefused);
  ASSERT_TRUE(talking->WriteStdin("again\n"));
  EXPECT_EQ(readLine(*talking, tbuf), kNotPermitted);

  // Started after the filters: refused on its very first connection.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(probe(guarded, "tcp", kInternet, kTCP), kRefused) << i;
  EXPECT_EQ(probe(guarded, "udp", kInternet, kUDP), kNotPermitted);
  EXPECT_EQ(probe(guarded, "tcp", kBeyond, kTCP), "ok");
  EXPECT_EQ(probe(free, "tcp", kInternet, kTCP), "ok");

  // One that runs while the program leaves the list goes back where it was.
  auto late = start(lab->Wrap({guarded, "await", "tcp", kInternet, std::to_string(kTCP)}));
  ASSERT_TRUE(late);
  std::string before;
  for (int i = 0; i < 100 && !base::HasSuffix(before, "/apps"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    before = groupOf(late->Pid());
  }
  EXPECT_TRUE(base::HasSuffix(before, "/apps")) << before;
  ASSERT_EQ(h->Cmd("apply tun=quarn0"), "ok ");
  EXPECT_FALSE(base::HasSuffix(groupOf(late->Pid()), "/apps"));
  std::string buf2;
  ASSERT_TRUE(late->WriteStdin("go\n"));
  EXPECT_EQ(readLine(*late, buf2), "ok");
  EXPECT_EQ(probe(guarded, "tcp", kInternet, kTCP), "ok");
}

TEST_F(WfpLab, SocketsTheProgramOpenedBeforeTheFiltersStillPass) {
  auto h = hold();
  ASSERT_EQ(h->Cmd("open udp " + kInternet + " " + std::to_string(kUDP)), "ok");
  ASSERT_EQ(h->Cmd("apply ks"), "ok ");
  EXPECT_EQ(h->Cmd("send"), "ok");
  EXPECT_EQ(h->Cmd("sendto " + kInternet + " " + std::to_string(kUDP)), "ok");
  EXPECT_EQ(probe(free, "udp", kInternet, kUDP), kNotPermitted);
}

TEST_F(WfpLab, WithoutCgroupsEveryProgramIsUnfilterableAndTheRestWorks) {
  auto h = hold(true);
  ASSERT_EQ(h->Cmd("open udp " + kInternet + " " + std::to_string(kUDP)), "ok");
  std::string apps = base::ToLower(guarded) + "|" + base::ToLower(free);
  std::string r = h->Cmd("apply ks apps=" + apps);
  EXPECT_EQ(r, "ok " + base::ToLower(free) + "|" + base::ToLower(guarded));
  EXPECT_TRUE(tableExists());
  EXPECT_EQ(probe(guarded, "tcp", kLocal, kTCP), "ok");
  EXPECT_EQ(probe(free, "tcp", kInternet, kTCP), kRefused);
  // What the program had open before still passes.
  EXPECT_EQ(h->Cmd("send"), "ok");
}

TEST_F(WfpLab, FailedChangeKeepsWhatIsInPlace) {
  auto h = hold();
  std::string origin = groupOf(h->Pid());
  const std::string bad = "idx=1099511627776";  // no such interface index
  // A first build that fails leaves nothing behind.
  std::string r = h->Cmd("apply ks " + bad);
  EXPECT_TRUE(base::HasPrefix(r, "error: nftables: ")) << r;
  EXPECT_FALSE(tableExists());
  EXPECT_EQ(groupsOf(h->Pid()), std::vector<std::string>{});
  EXPECT_EQ(groupOf(h->Pid()), origin);

  ASSERT_EQ(h->Cmd("apply ks"), "ok ");
  r = h->Cmd("apply " + bad);
  EXPECT_TRUE(base::HasPrefix(r, "error: nftables: ")) << r;
  EXPECT_EQ(probe(free, "tcp", kInternet, kTCP), kRefused);
  EXPECT_EQ(probe(free, "tcp", kLocal, kTCP), "ok");

  // A second holder in the same namespace cannot take over the table.
  auto other = hold();
  r = other->Cmd("apply");
  EXPECT_TRUE(base::HasPrefix(r, "error: nftables: ")) << r;
  EXPECT_EQ(probe(free, "tcp", kInternet, kTCP), kRefused);
}

TEST_F(WfpLab, KilledHolderTakesItsFiltersAlong) {
  auto h = hold();
  ASSERT_EQ(h->Cmd("apply ks apps=" + guarded), "ok ");
  auto running = start(lab->Wrap({guarded, "await", "tcp", kLocal, std::to_string(kTCP)}));
  ASSERT_TRUE(running);
  for (int i = 0; i < 100 && !base::HasSuffix(groupOf(running->Pid()), "/apps"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(base::HasSuffix(groupOf(running->Pid()), "/apps"));
  EXPECT_EQ(probe(free, "tcp", kInternet, kTCP), kRefused);

  int dead = h->Pid();
  h->Kill();
  EXPECT_FALSE(tableExists());
  EXPECT_EQ(probe(free, "tcp", kInternet, kTCP), "ok");
  EXPECT_EQ(probe(guarded, "tcp", kInternet, kTCP), "ok");
  // Its groups stay until the next session (of any test running beside
  // this one), which puts their processes back to the root.
  auto next = hold();
  ASSERT_EQ(next->Cmd("apply"), "ok ");
  EXPECT_EQ(groupsOf(dead), std::vector<std::string>{});
  EXPECT_FALSE(base::HasPrefix(groupOf(running->Pid()), "/quarn-vpn-")) << groupOf(running->Pid());
  std::string buf;
  ASSERT_TRUE(running->WriteStdin("go\n"));
  EXPECT_EQ(readLine(*running, buf), "ok");
}

}  // namespace

namespace {

// The holder's answer to "start": the child's process id, 0 on failure.
int startedPid(const std::string& answer) {
  return base::HasPrefix(answer, "pid ") ? std::atoi(answer.c_str() + 4) : 0;
}

}  // namespace

// The proxy core passes whenever it was started: before the filters (with a
// socket it opened then) and after them, as a reconnect does; a core that
// was replaced, and every other child of the program, stay blocked.
TEST_F(WfpLab, ProxyCorePassesWheneverItStarted) {
  auto h = hold();
  const std::string tcp = kInternet + " " + std::to_string(kTCP);
  ASSERT_GT(startedPid(h->Cmd("start early " + free + " dial tcp " + tcp)), 0);
  ASSERT_GT(startedPid(h->Cmd("start talking " + free + " keep udp " + kInternet + " " + std::to_string(kUDP))), 0);
  ASSERT_EQ(h->Cmd("read talking"), "ok");
  ASSERT_EQ(h->Cmd("apply ks core=early"), "ok ");
  EXPECT_EQ(h->Cmd("tell early"), "ok");
  EXPECT_EQ(h->Cmd("run " + free + " connect tcp " + tcp), kRefused) << "another child of the program";
  EXPECT_EQ(probe(free, "tcp", kInternet, kTCP), kRefused);

  // Its connection from before the filters passes once it is the core.
  EXPECT_EQ(h->Cmd("tell talking"), kNotPermitted);
  ASSERT_EQ(h->Cmd("apply ks core=talking"), "ok ");
  EXPECT_EQ(h->Cmd("tell talking"), "ok");
  EXPECT_EQ(h->Cmd("tell early"), kRefused) << "the core it replaced";

  // A reconnect: the old core ends and a new one starts under the filters.
  ASSERT_EQ(h->Cmd("stop talking"), "ok");
  ASSERT_EQ(h->Cmd("stop early"), "ok");
  ASSERT_GT(startedPid(h->Cmd("start late " + free + " dial udp " + kInternet + " " + std::to_string(kUDP))), 0);
  ASSERT_EQ(h->Cmd("apply ks core=late"), "ok ");
  EXPECT_EQ(h->Cmd("tell late"), "ok");
  EXPECT_EQ(h->Cmd("connect tcp " + tcp), "ok") << "the program itself";
}

// What the program starts while it sits in its group (the window's browser,
// a file manager) starts where the program came from and is filtered like
// any other program.
TEST_F(WfpLab, ChildrenOfTheProgramAreFilteredLikeOtherPrograms) {
  auto h = hold();
  std::string origin = groupOf(h->Pid());
  ASSERT_FALSE(origin.empty());
  ASSERT_EQ(h->Cmd("apply ks"), "ok ");
  ASSERT_NE(groupOf(h->Pid()), origin);
  int pid = startedPid(h->Cmd("start window " + free + " dial tcp " + kInternet + " " + std::to_string(kTCP)));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(groupOf(pid), origin);
  EXPECT_EQ(h->Cmd("tell window"), kRefused);
  struct Case {
    std::string proto, ip;
    int port;
    std::string want;
  } cases[] = {
      {"tcp", kInternet, kTCP, kRefused},
      {"udp", kInternet, kUDP, kNotPermitted},
      {"tcp", kLocal, kTCP, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h->Cmd("run " + free + " connect " + c.proto + " " + c.ip + " " + std::to_string(c.port)), c.want)
        << c.proto << " " << c.ip;
  EXPECT_EQ(h->Cmd("connect tcp " + kInternet + " " + std::to_string(kTCP)), "ok");
}

// A child started while the filters are on holds nothing of theirs: when
// the filters go, the table goes, and the next session makes its own.
TEST_F(WfpLab, ChildDoesNotKeepTheTableAlive) {
  auto h = hold();
  ASSERT_EQ(h->Cmd("apply ks"), "ok ");
  ASSERT_GT(startedPid(h->Cmd("start bystander sleep 60")), 0);
  ASSERT_EQ(h->Cmd("drop"), "ok");
  EXPECT_FALSE(tableExists());
  EXPECT_EQ(probe(free, "tcp", kInternet, kTCP), "ok");
  EXPECT_EQ(h->Cmd("apply ks"), "ok ");
  EXPECT_TRUE(tableExists());
  EXPECT_EQ(probe(free, "tcp", kInternet, kTCP), kRefused);
}

// Traffic that the lab routes for a namespace behind it (a container, a
// virtual machine): forwarding is switched on inside the lab only, never on
// the machine itself.
TEST_F(WfpLab, KillSwitchCoversForwardedTraffic) {
  auto hostForward = base::ReadFile("/proc/sys/net/ipv4/ip_forward");
  ASSERT_TRUE(hostForward);
  tunnel("quarn0");
  std::string behind = lab->Name() + "-behind";
  ASSERT_EQ(base::Run(base::Context::Background(), base::ProcessOptions{.argv = {"ip", "netns", "add", behind}})
                .has_value(),
            true);
  struct Gone {
    std::string ns;
    ~Gone() { (void)base::Run(base::Context::Background(), base::ProcessOptions{.argv = {"ip", "netns", "del", ns}}); }
  } gone{behind};
  std::string uplink = lab->PeerIPv4(1);
  uplink.back() = '2';
  lab->Must("ip link add vm0 type veth peer name eth0 netns " + behind + " && ip addr add 10.250.0.1/24 dev vm0 && "
            "ip addr add fd00:250::1/64 dev vm0 nodad && ip link set vm0 up && "
            "sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 && "
            "ip -n " + behind + " link set lo up && ip -n " + behind + " link set eth0 up && " +
            "ip -n " + behind + " addr add 10.250.0.2/24 dev eth0 && ip -n " + behind +
            " addr add fd00:250::2/64 dev eth0 nodad && ip -n " + behind + " route add default via 10.250.0.1 && " +
            "ip -n " + behind + " -6 route add default via fd00:250::1");
  ASSERT_EQ(lab->ExecPeer("ip route add 10.250.0.0/24 via " + uplink +
                          " && ip -6 route add fd00:250::/64 via 2001:db8:1::2")
                .code,
            0);
  auto fromBehind = [&](const std::string& proto, const std::string& ip, int port) {
    auto r = base::Run(base::Context::Background(),
                       base::ProcessOptions{.argv = {"ip", "netns", "exec", behind, QUARN_WFP_PROBE, "connect", proto, ip,
                                                     std::to_string(port)},
                                            .stderrToStdout = true});
    return r ? std::string(base::TrimSpace(r->out)) : r.error().msg;
  };
  struct Case {
    std::string proto, ip;
    int port;
    bool passes;  // with the kill switch
    std::string blocked;
  } cases[] = {
      {"tcp", kInternet, kTCP, false, kRefused},
      {"udp", kInternet, kUDP, false, "error: no answer"},
      {"tcp", "2001:db8:1::1", kTCP, false, kRefused},
      {"tcp", kLocal, kTCP, true, ""},
      {"tcp", kBeyond, kTCP, true, ""},  // through the tunnel
  };
  // Without the filters everything gets through: the lab really forwards.
  // (A first try may come before the neighbours are known.)
  for (const auto& c : cases) {
    std::string r;
    for (int i = 0; i < 5 && (r = fromBehind(c.proto, c.ip, c.port)) != "ok"; ++i) {
    }
    EXPECT_EQ(r, "ok") << "no filters: " << c.ip;
  }
  auto h = hold();
  ASSERT_EQ(h->Cmd("apply tun=quarn0"), "ok ");
  for (const auto& c : cases) EXPECT_EQ(fromBehind(c.proto, c.ip, c.port), "ok") << "no kill switch: " << c.ip;
  ASSERT_EQ(h->Cmd("apply ks tun=quarn0"), "ok ");
  for (const auto& c : cases)
    EXPECT_EQ(fromBehind(c.proto, c.ip, c.port), c.passes ? "ok" : c.blocked) << "kill switch: " << c.proto << " " << c.ip;
  ASSERT_EQ(h->Cmd("apply tun=quarn0"), "ok ");
  EXPECT_EQ(fromBehind("tcp", kInternet, kTCP), "ok") << "kill switch off again";
  auto hostNow = base::ReadFile("/proc/sys/net/ipv4/ip_forward");
  ASSERT_TRUE(hostNow);
  EXPECT_EQ(*hostNow, *hostForward) << "the machine's own forwarding";
}

namespace {

// The groups go on the first cgroup v2 mount that a path reaches and that is
// writable: the probe makes them in a mount namespace of its own where the
// usual mount is hidden or read-only and others are mounted elsewhere.
TEST(Cgroup2Mounts, FirstReachableWritableMountIsUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "root only";
  auto m = cgroup2();
  if (!m) GTEST_SKIP() << "no usable cgroup v2 mount here";
  testsupport::TempDir dir("cgroup2-mounts");
  std::string alt = (dir.path() / "alt").string(), ro = (dir.path() / "ro").string();
  fs::create_directories(alt);
  fs::create_directories(ro);
  struct Case {
    const char* name;
    std::string setup;
    std::string want;
  } cases[] = {
      {"as it is", "true", "groups " + m->point},
      {"hidden by a later mount, another one elsewhere",
       "mount -t cgroup2 none " + alt + " && mount -t tmpfs none " + m->point, "groups " + alt},
      {"read-only, another one elsewhere",
       "mount -t cgroup2 none " + alt + " && mount -o remount,bind,ro " + m->point, "groups " + alt},
      {"hidden, and read-only elsewhere",
       "mount -t cgroup2 -o ro none " + ro + " && mount -t tmpfs none " + m->point, "none"},
  };
  for (const auto& c : cases) {
    auto r = base::Run(base::Context::Background(),
                       base::ProcessOptions{.argv = {"unshare", "-m", "sh", "-c",
                                                     "mount --make-rprivate / && " + c.setup + " && exec " +
                                                         QUARN_WFP_PROBE + " groups"},
                                            .stderrToStdout = true});
    ASSERT_TRUE(r) << c.name << ": " << r.error().msg;
    EXPECT_EQ(std::string(base::TrimSpace(r->out)), c.want) << c.name;
  }
}

}  // namespace
