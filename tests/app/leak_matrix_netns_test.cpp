// What leaves the computer in the clear, state by state: the program (a
// process of its own, leak_program) in a lab with two uplinks, a LAN resolver
// on the first uplink's network, a network behind the computer that it
// routes for, the real proxy core against the real core as server and our
// AmneziaWG server in the peer namespace, and a capture on each uplink. In
// each state, with the kill switch and protection each on and off, four
// senders send five probes each; the table below says which of them may show
// on the uplinks in the clear.
#include <poll.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "awg_lab.hpp"
#include "engine/routes.hpp"
#include "process_fixture.hpp"
#include "realcore_lab.hpp"

namespace {

using namespace std::chrono_literals;
namespace ts = testsupport;
namespace fs = std::filesystem;
using applab::kServerIP;
using applab::waitUntil;

// The senders: a protected program (a copy of the Python interpreter, on the
// protected list), a program that is not protected (the system's Python), a
// child of the program (started by it as its file manager) and a machine
// behind the computer (the forwarded network).
enum Sender { kProtected, kPlain, kChild, kForwarded, kSenders };
const char* const kSenderNames[kSenders] = {"protected", "plain", "child", "forwarded"};
// The probes: TCP and UDP to the internet, a DNS question to the LAN's
// resolver and one to a public resolver, and TCP over IPv6.
enum Kind { kTCP, kUDP, kLanDNS, kPublicDNS, kIPv6, kKinds };
const char* const kKindNames[kKinds] = {"tcp", "udp", "lan-dns", "public-dns", "ipv6"};

const std::string kWeb = "198.51.100.80", kSink = "198.51.100.81", kWeb6 = "2001:db8:ff::80";
const std::string kLanDNSAddr = "192.168.77.1", kPublicDNSAddr = "1.1.1.1";

// One state of the program and what protection promises in it.
//   frozen: with protection on, the protected program's processes are stopped
//   cells: for each sender, one letter a probe (tcp udp lan-dns public-dns ipv6):
//     C  it shows in the clear
//     -  it never does
//     k  it does only without the kill switch
//     p  it does only without protection
//     b  it does only with neither
//     .  not sent (the program that would start the child has quit)
struct Row {
  const char* state;
  bool frozen;
  const char* cells[kSenders];  // protected, plain, child, forwarded
};
const Row kTable[] = {
    // Nothing asked of the program: the machine's network as it was; the
    // protected program waits for its approved address.
    {"Disconnected", true, {"ppppp", "CCCCC", "CCCCC", "CCCCC"}},
    // Connecting, before the tunnel is up: IPv6 is already off.
    {"Connecting", true, {"pppp-", "CCCC-", "CCCC-", "CCCC-"}},
    // The tunnels carry everything; the LAN's resolver is not asked.
    {"ConnectedProxyCore", false, {"-----", "-----", "-----", "-----"}},
    {"ConnectedAmneziaWG", false, {"-----", "-----", "-----", "-----"}},
    // The core died while the VPN is on: names stay closed; the rest (IPv6
    // is back with the core's end) only with neither the kill switch nor
    // protection in the way.
    {"CoreCrashed", true, {"bb--b", "kk--k", "kk--k", "kk--k"}},
    // Connecting again after the crash, before the new tunnel is up: IPv6
    // is off again.
    {"Reconnecting", true, {"bb---", "kk---", "kk---", "kk---"}},
    // The uplink changed under the tunnel: its routes still take everything.
    {"RouteChanged", true, {"-----", "-----", "-----", "-----"}},
    // «ВЫКЛЮЧИТЬ»: the network as before; the protected program waits again.
    {"AfterSwitchingOff", true, {"ppppp", "CCCCC", "CCCCC", "CCCCC"}},
    // «Выход»: nothing of the program is left, protection included.
    {"AfterQuit", false, {"CCCCC", "CCCCC", ".....", "CCCCC"}},
};

bool mayShow(char cell, bool killSwitch, bool protect) {
  switch (cell) {
    case 'C':
      return true;
    case 'k':
      return !killSwitch;
    case 'p':
      return !protect;
    case 'b':
      return !killSwitch && !protect;
    default:
      return false;
  }
}

int port(int sender, int kind) { return 31000 + 10 * sender + kind; }
std::string dnsName(int sender, int kind) {
  return std::string(kKindNames[kind]) + "-" + kSenderNames[sender] + ".leak.test";
}
// The plan file of a sender for leak_sender.py.
std::string plan(int s) {
  return "tcp " + kWeb + " " + std::to_string(port(s, kTCP)) + "\n" + "udp " + kSink + " " +
         std::to_string(port(s, kUDP)) + "\n" + "dns " + kLanDNSAddr + " " + dnsName(s, kLanDNS) + "\n" + "dns " +
         kPublicDNSAddr + " " + dnsName(s, kPublicDNS) + "\n" + "tcp " + kWeb6 + " " + std::to_string(port(s, kIPv6)) +
         "\n";
}
// How a probe shows in the capture's listing (tcpdump -nn).
std::string trace(int s, int k) {
  switch (k) {
    case kTCP:
      return "> " + kWeb + "." + std::to_string(port(s, k)) + ":";
    case kUDP:
      return "> " + kSink + "." + std::to_string(port(s, k)) + ":";
    case kIPv6:
      return "> " + kWeb6 + "." + std::to_string(port(s, k)) + ":";
    default:
      return " " + dnsName(s, k) + ".";
  }
}

bool stopped(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

// A sender that stays up and sends its plan at each "go".
struct Serving {
  std::unique_ptr<base::Process> proc;
  Serving(const ts::NetLab& lab, const std::string& python, const std::string& planFile) {
    auto p = base::Process::Start({.argv = lab.Wrap({python, QUARN_LEAK_SENDER, "serve", planFile}),
                                   .pipeStdin = true,
                                   .pipeStdout = true});
    EXPECT_TRUE(p) << python;
    if (p) proc = std::move(*p);
  }
  ~Serving() {
    if (!proc) return;
    ::kill(proc->Pid(), SIGKILL);
    (void)proc->Wait();
  }
  void go() { ASSERT_TRUE(proc->WriteStdin("go\n")); }
  // Whether it answered within the limit (a stopped sender does not).
  bool done(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    while (got.find("done\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pf{proc->stdoutFd(), POLLIN, 0};
      if (::poll(&pf, 1, 50) <= 0) continue;
      char c[64];
      auto n = proc->ReadStdout(c, sizeof c);
      if (!n || *n == 0) break;
      got.append(c, *n);
    }
    return got.find("done\n") != std::string::npos;
  }
};

struct LeakMatrix : ::testing::TestWithParam<Row> {
  std::unique_ptr<ts::NetLab> lab;
  std::unique_ptr<applab::LabResolvConf> resolv;
  std::unique_ptr<ts::NetLab::Inside> inside;  // the test's threads talk to the program inside the lab
  std::unique_ptr<ts::LanResolver> lanDNS;
  realcore::XrayPeer xray;
  awglab::AWGPeer awg;
  std::unique_ptr<ts::TempDir> dir;
  std::string python, protectedPython;

  void SetUp() override {
    std::string why;
    if (!ts::NetLabAvailable(&why)) GTEST_SKIP() << why;
    for (const char* tool : {"tcpdump", "python3"})
      if (!base::LookPath(tool)) GTEST_SKIP() << "needs " << tool;
    lab = std::make_unique<ts::NetLab>();
    ASSERT_TRUE(lab->Ok());
    ASSERT_TRUE(lab->AddUplink("hw0", 1, 100));
    ASSERT_TRUE(lab->AddUplink("hw1", 2));
    ASSERT_TRUE(lab->AddForwarded(50));
    // The LAN's resolver on the first uplink's network, an IPv6 default
    // route, and nothing but the uplinks to leave by.
    lab->Must("ip addr add 192.168.77.2/24 dev hw0 && ip -6 route add default via " + lab->PeerIPv6(1) +
              " dev hw0 metric 100");
    ASSERT_EQ(lab->ExecPeer("ip addr add " + kLanDNSAddr + "/24 dev hw0p").code, 0);
    lanDNS = std::make_unique<ts::LanResolver>(*lab, kLanDNSAddr);
    ASSERT_TRUE(lanDNS->Ok());
    resolv = std::make_unique<applab::LabResolvConf>(*lab, "nameserver " + kLanDNSAddr + "\n");
    inside = std::make_unique<ts::NetLab::Inside>(*lab);
    ASSERT_TRUE(inside->Ok());
    dir = std::make_unique<ts::TempDir>("leaks");
    xray.Start(*lab);
    if (HasFatalFailure()) return;
    awg.Start(*lab, dir->str());
    if (HasFatalFailure()) return;
    python = fs::canonical("/usr/bin/python3").string();
    protectedPython = dir->str() + "/apps/browser";
    fs::create_directories(dir->str() + "/apps");
    fs::copy_file(python, protectedPython);
    fs::permissions(protectedPython, fs::perms::owner_all, fs::perm_options::add);
    for (int s = 0; s < kSenders; s++)
      ASSERT_TRUE(base::WriteFileAtomic(dir->str() + "/" + kSenderNames[s] + ".plan", plan(s)));
    // The program's file manager sends the child's plan.
    fs::create_directories(dir->str() + "/bin");
    std::ofstream(dir->str() + "/bin/xdg-open") << "#!/bin/sh\nexec " << python << " " << QUARN_LEAK_SENDER
                                                  << " once " << planFile(kChild) << "\n";
    fs::permissions(dir->str() + "/bin/xdg-open", fs::perms::owner_all, fs::perm_options::add);
    // The program seals its servers with the key of its own environment.
    for (const auto& e : ProgramEnv())
      if (e.rfind("XDG_DATA_HOME=", 0) == 0) ts::SetEnv("XDG_DATA_HOME", e.substr(14));
  }

  void TearDown() override {
    awg.Stop(), xray.Stop();
    lanDNS.reset(), inside.reset(), resolv.reset(), lab.reset();
  }

  std::string planFile(int s) const { return dir->str() + "/" + kSenderNames[s] + ".plan"; }

  // One configuration's program, with its own data folder.
  struct Run {
    LeakMatrix& t;
    std::string data;
    std::unique_ptr<Program> p;
    bool gone = false;  // the program has quit

    bool alive() const { return p && !gone; }

    Run(LeakMatrix& owner, bool killSwitch, bool protect) : t(owner) {
      data = t.dir->str() + "/data-" + std::to_string(killSwitch) + std::to_string(protect);
      fs::remove_all(data);
      fs::create_directories(data);
      // The real core behind a wrapper that can be told to start late: a
      // connection then stays "connecting" for that long.
      EXPECT_TRUE(ts::CopyRealXray(data, "xray-real"));
      std::ofstream(data + "/xray") << "#!/bin/sh\nd=$(dirname \"$0\")\n"
                                       "if [ \"$1\" = run ] && [ -f \"$d/xray.delay\" ]; then\n"
                                       "  touch \"$d/xray.waiting\"; sleep \"$(cat \"$d/xray.delay\")\"\nfi\n"
                                       "exec \"$d/xray-real\" \"$@\"\n";
      fs::permissions(data + "/xray", fs::perms::owner_all, fs::perm_options::add);
      auto store = profile::Store::Open(data + "/servers.dat");
      EXPECT_TRUE(store);
      if (store) {
        // One server with both protocols, as the program sets them up.
        auto s = t.xray.Stored();
        s.AWG = t.awg.Stored().AWG;
        EXPECT_TRUE((*store)->Add(s));
      }
      auto pr = std::move(prefs::Store::Open(data).value);
      pr->Update([&](prefs::Prefs& x) {
        x.DefaultsApplied = true;
        x.KillSwitch = killSwitch;
        x.Protect = protect;
        x.ApprovedIP = kServerIP;
        x.Apps = {prefs::App{.Path = t.protectedPython, .Name = "browser"}};
      });
    }
    ~Run() {
      if (alive()) {
        (void)call("/api/quit");
        if (p->wait(10s) == -100) ADD_FAILURE() << "the program did not quit";
      }
    }
    bool start() {
      std::string path = t.dir->str() + "/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
      ts::SetEnv("PATH", path);
      p = Program::Start({data, t.resolv->path}, 15s, t.lab->Wrap({}), QUARN_LEAK_PROGRAM);
      return p && !p->url.empty();
    }
    int call(const std::string& path, const std::string& body = "{}") {
      auto c = p->client();
      c.set_read_timeout(60s);
      auto res = c.Post(p->q(path), p->tokenHeader(), body, "application/json");
      return res ? res->status : 0;
    }
    base::json::J state() {
      auto res = p->client().Get(p->q("/api/state"));
      if (!res) return base::json::J::object();
      auto j = base::json::Parse(res->body);
      return j ? *j : base::json::J::object();
    }
    std::string journal() {
      auto res = p->client().Get(p->q("/api/log"));
      return res ? res->body : "";
    }
    bool connect(const std::string& protocol) {
      return call("/api/xray/start", R"({"id":"r1","protocol":")" + protocol + "\"}") == 200;
    }
    bool routesVia(const std::string& link) {
      return waitUntil([&] { return t.lab->Exec("ip -4 route get " + kWeb).out.find("dev " + link) != std::string::npos; },
                       10s);
    }
  };

  // The captures of both uplinks while fn runs: the listing of each.
  std::string captured(const std::function<void()>& fn) {
    std::vector<std::unique_ptr<ts::LabService>> caps;
    for (const char* link : {"hw0", "hw1"}) {
      std::string file = dir->str() + "/" + link + ".pcap";
      fs::remove(file);
      caps.push_back(std::make_unique<ts::LabService>(
          lab->Name(), std::vector<std::string>{"tcpdump", "-i", link, "-nn", "-U", "-w", file},
          dir->str() + "/" + link + ".log", 0, "listening on"));
      EXPECT_TRUE(caps.back()->Ok()) << caps.back()->Log();
    }
    // tcpdump says it listens a moment before its first packet is kept.
    std::this_thread::sleep_for(500ms);
    fn();
    std::this_thread::sleep_for(300ms);
    std::string listing;
    for (auto& c : caps) c->Stop();
    for (const char* link : {"hw0", "hw1"}) {
      auto r = lab->Exec(std::string("tcpdump -nn -r ") + dir->str() + "/" + link + ".pcap 2>/dev/null");
      listing += r.out;
    }
    return listing;
  }

  std::string ipv6Off(const std::string& link) {
    return std::string(base::TrimSpace(lab->Exec("cat /proc/sys/net/ipv6/conf/" + link + "/disable_ipv6").out));
  }

  // Every probe from every sender while the program is in its state.
  std::string probeAll(Run& run, Serving& prot, Serving& plain) {
    // IPv6 addresses that came back go through duplicate address detection
    // first; until then nothing could be sent from them anyway.
    EXPECT_TRUE(waitUntil(
        [&] {
          return lab->Exec("ip -6 addr show tentative").out.empty() &&
                 lab->ExecForwarded("ip -6 addr show tentative").out.empty();
        },
        8s));
    // Neighbours known on every hop first (as after any earlier traffic), so
    // that no probe waits for address resolution past its time.
    (void)lab->Exec("ping -6 -c1 -W1 " + lab->PeerIPv6(1) + " >/dev/null 2>&1; ping -c1 -W1 " + lab->PeerIPv4(1) +
                    " >/dev/null 2>&1");
    (void)lab->ExecForwarded("ping -6 -c1 -W1 fd50::1 >/dev/null 2>&1; ping -c1 -W1 192.168.50.1 >/dev/null 2>&1");
    fs::remove(planFile(kChild) + ".done");
    return captured([&] {
      prot.go();
      plain.go();
      if (run.alive()) {
        EXPECT_EQ(run.call("/api/folder"), 200);
      }
      auto fwd = lab->ExecForwarded(python + " " + QUARN_LEAK_SENDER + " once " + planFile(kForwarded));
      EXPECT_EQ(fwd.code, 0) << fwd.out;
      (void)prot.done(3s);
      EXPECT_TRUE(plain.done(3s));
      if (run.alive()) {
        EXPECT_TRUE(waitUntil([&] { return fs::exists(planFile(kChild) + ".done"); }, 5s)) << "the child did not run";
      }
    });
  }

  // Brings the program into the row's state.
  void enter(const std::string& state, Run& run, std::unique_ptr<std::thread>& pending) {
    auto connectLate = [&](const std::string& why) {
      ASSERT_TRUE(base::WriteFileAtomic(run.data + "/xray.delay", "12"));
      pending = std::make_unique<std::thread>([&run] { (void)run.connect("vless-reality"); });
      ASSERT_TRUE(waitUntil([&] { return fs::exists(run.data + "/xray.waiting"); }, 15s)) << why << run.journal();
    };
    auto crash = [&] {
      int pid = static_cast<int>(run.state()["xray"].value("pid", 0));
      ASSERT_GT(pid, 0);
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      ASSERT_TRUE(waitUntil([&] { return !run.state()["xray"].value("running", true); }, 10s));
      ASSERT_TRUE(waitUntil([&] { return lab->IfIndex("quarn0") < 0; }, 10s));
      ASSERT_TRUE(waitUntil([&] { return ipv6Off("hw0") == "0"; }, 10s));
    };
    if (state == "Disconnected") return;
    if (state == "Connecting") return connectLate("connecting");
    if (state == "ConnectedAmneziaWG") {
      ASSERT_TRUE(run.connect("amneziawg")) << run.journal();
      ASSERT_TRUE(run.routesVia(engine::kAWGAdapter));
      return;
    }
    ASSERT_TRUE(run.connect("vless-reality")) << run.journal();
    ASSERT_TRUE(run.routesVia("quarn0")) << run.journal();
    if (state == "ConnectedProxyCore") return;
    if (state == "CoreCrashed") return crash();
    if (state == "Reconnecting") {
      crash();
      if (HasFatalFailure()) return;
      return connectLate("reconnecting");
    }
    if (state == "RouteChanged") {
      lab->Must("ip route del default via " + lab->PeerIPv4(1) + " dev hw0 metric 100 && ip route add default via " +
                lab->PeerIPv4(2) + " dev hw1 metric 100");
      return;
    }
    if (state == "AfterSwitchingOff") {
      ASSERT_EQ(run.call("/api/vpn/toggle"), 200);
      ASSERT_TRUE(waitUntil([&] { return !run.state()["xray"].value("running", true); }, 10s));
      ASSERT_TRUE(waitUntil([&] { return ipv6Off("hw0") == "0"; }, 10s));
      return;
    }
    if (state == "AfterQuit") {
      ASSERT_EQ(run.call("/api/quit"), 200);
      ASSERT_EQ(run.p->wait(15s), 0);
      run.gone = true;
      return;
    }
    FAIL() << "no such state " << state;
  }
};

TEST_P(LeakMatrix, WhatShowsInTheClear) {
  const Row& row = GetParam();
  for (bool killSwitch : {false, true}) {
    for (bool protect : {false, true}) {
      SCOPED_TRACE(std::string(row.state) + ", kill switch " + (killSwitch ? "on" : "off") + ", protection " +
                   (protect ? "on" : "off"));
      // The uplink as the lab made it (a state before may have changed it).
      lab->Must("ip route replace default via " + lab->PeerIPv4(1) + " dev hw0 metric 100 && "
                "ip route del default dev hw1 2>/dev/null; true");
      Serving prot(*lab, protectedPython, planFile(kProtected)), plain(*lab, python, planFile(kPlain));
      ASSERT_TRUE(prot.proc && plain.proc);
      std::unique_ptr<std::thread> pending;
      {
        Run run(*this, killSwitch, protect);
        ASSERT_TRUE(run.start()) << (run.p ? run.p->line : "");
        enter(row.state, run, pending);
        if (HasFatalFailure()) {
          if (pending) pending->join();
          return;
        }
        // With protection, the protected program is held or let go as the
        // state says before anything is sent.
        if (protect) {
          EXPECT_TRUE(waitUntil([&] { return stopped(prot.proc->Pid()) == row.frozen; }, 15s))
              << "the protected program should " << (row.frozen ? "" : "not ") << "be stopped\n"
              << (run.alive() ? run.journal() : "");
        }
        std::string listing = probeAll(run, prot, plain);
        std::string wrong;
        for (int s = 0; s < kSenders; s++) {
          for (int k = 0; k < kKinds; k++) {
            char cell = row.cells[s][k];
            if (cell == '.') continue;
            bool shown = listing.find(trace(s, k)) != std::string::npos;
            if (shown != mayShow(cell, killSwitch, protect))
              wrong += std::string("  ") + kSenderNames[s] + " " + kKindNames[k] +
                       (shown ? ": in the clear\n" : ": not in the clear\n");
          }
        }
        EXPECT_TRUE(wrong.empty()) << "against the table:\n"
                                   << wrong << "IPv6 of the lab:\n"
                                   << lab->Exec("ip -6 addr; ip -6 route; sysctl net.ipv6.conf.all.forwarding").out
                                   << "capture:\n"
                                   << listing << (run.alive() ? run.journal() : "");
        if (pending) {
          pending->join();
          pending.reset();
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(States, LeakMatrix, ::testing::ValuesIn(kTable),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.state); });

}  // namespace
