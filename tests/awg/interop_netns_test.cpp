// Our device against wireguard-go from Debian, each in a network namespace
// of its own joined by a veth link, with WireGuard's values for the
// obfuscation (none): handshake, ping both ways, 100 MB byte for byte with
// rekeys under way, the peer restarting, a wrong preshared key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "awg/bind.hpp"
#include "awg/cookie.hpp"
#include "awg/crypto.hpp"
#include "awg/noise.hpp"
#include "awg/device.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "support/netlab.hpp"
#include "support/support.hpp"
#include "wglab.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::NetLab;
using namespace wglab;

struct Interop : ::testing::Test {
  std::unique_ptr<NetLab> lab;
  std::unique_ptr<testsupport::TempDir> tmp;
  std::unique_ptr<WgGo> wg;
  std::unique_ptr<awg::Device> dev;
  awg::Key ours = awg::NewPrivateKey(), theirs = awg::NewPrivateKey();
  std::mutex logMu;
  std::vector<std::string> log;

  void SetUp() override {
    std::string why;
    if (!testsupport::NetLabAvailable(&why)) GTEST_SKIP() << why;
    if (!Have("wireguard-go") || !Have("wg")) GTEST_SKIP() << "wireguard-go or wg missing";
    lab = std::make_unique<NetLab>();
    ASSERT_TRUE(lab->Ok());
    ASSERT_TRUE(lab->AddUplink("hw0", 1, 100));
    tmp = std::make_unique<testsupport::TempDir>();
    wg = std::make_unique<WgGo>(*lab);
  }
  void TearDown() override {
    if (dev) dev->Close();
    wg.reset();
  }

  std::string File(const std::string& name, const std::string& text) {
    auto p = tmp->str() + "/" + name;
    std::ofstream(p) << text << "\n";
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }

  // wireguard-go at 10.99.0.1 with our key as its only peer.
  void PeerUp(const std::string& psk) {
    ASSERT_TRUE(wg->Start());
    std::string cmd = "wg set " + wg->name + " private-key " + File("their.key", B64(theirs)) +
                      " listen-port 51820 peer " + B64(awg::PublicKeyOf(ours)) + " allowed-ips 10.99.0.2/32";
    if (!psk.empty()) cmd += " preshared-key " + File("their.psk", psk);
    auto r = lab->ExecPeer(cmd + " && ip addr add 10.99.0.1/24 dev " + wg->name + " && ip link set " + wg->name +
                           " up");
    ASSERT_EQ(r.code, 0) << r.out;
  }

  // Our device at 10.99.0.2 inside the lab.
  void OursUp(const std::string& pskB64, awg::Timers t = {}) {
    NetLab::Inside in(*lab);
    ASSERT_TRUE(in.Ok());
    auto tun = awg::CreateTun("awgq0", 1420);
    ASSERT_TRUE(tun) << tun.error().message();
    auto add = [this](const std::string& s) {
      std::lock_guard lk(logMu);
      log.push_back(s);
    };
    dev = std::make_unique<awg::Device>(std::move(*tun), awg::Logger{add, add}, t);
    std::string cfg = "private_key=" + Hex(ours) + "\njc=0\njmin=0\njmax=0\ns1=0\ns2=0\nh1=1\nh2=2\nh3=3\nh4=4\n" +
                      "replace_peers=true\npublic_key=" + Hex(awg::PublicKeyOf(theirs)) + "\n";
    if (!pskB64.empty()) {
      auto raw = base::Base64Decode(pskB64);
      ASSERT_TRUE(raw);
      cfg += "preshared_key=" + base::HexEncode(*raw) + "\n";
    }
    cfg += "endpoint=" + lab->PeerIPv4(1) + ":51820\npersistent_keepalive_interval=0\n"
           "replace_allowed_ips=true\nallowed_ip=10.99.0.0/24\n";
    ASSERT_TRUE(dev->IpcSet(cfg)) << cfg;
    ASSERT_TRUE(dev->Up());
    lab->Must("ip addr add 10.99.0.2/24 dev awgq0");
  }

  bool Ping(bool fromPeer, int count = 3, bool quiet = false) {
    auto cmd = base::Sprintf("ping -c %d -i 0.2 -W 2 %s", count, fromPeer ? "10.99.0.2" : "10.99.0.1");
    auto r = fromPeer ? lab->ExecPeer(cmd) : lab->Exec(cmd);
    if (r.code != 0 && !quiet) {
      std::lock_guard lk(logMu);
      std::string tail;
      for (size_t i = log.size() > 20 ? log.size() - 20 : 0; i < log.size(); ++i) tail += "\n  " + log[i];
      ADD_FAILURE() << cmd << ": " << r.out << "\ndevice log:" << tail;
    }
    return r.code == 0;
  }

  // size bytes from one side to the other over TCP; true when the receiver
  // got exactly the file's bytes.
  void Transfer(bool toPeer, size_t mb, double* secs = nullptr) {
    std::string src = tmp->str() + "/payload";
    ASSERT_EQ(std::system(base::Sprintf("head -c %dM /dev/urandom > %s", int(mb), src).c_str()), 0);
    std::string want = lab->Exec("sha256sum " + src + " | cut -d' ' -f1").out;
    std::string listenIP = toPeer ? "10.99.0.1" : "10.99.0.2";
    std::string recv =
        "import socket,hashlib\n"
        "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1); s.bind(('" + listenIP +
        "',5001)); s.listen(1)\n"
        "print('ready',flush=True)\n"
        "c,_=s.accept(); h=hashlib.sha256()\n"
        "while True:\n  d=c.recv(1<<20)\n  if not d: break\n  h.update(d)\n"
        "print(h.hexdigest(),flush=True)\n";
    auto recvPy = File("recv.py", recv);
    std::vector<std::string> argv = {"ip", "netns", "exec", toPeer ? lab->Peer() : lab->Name(), "python3", recvPy};
    auto p = base::Process::Start({.argv = argv, .pipeStdout = true, .stderrToStdout = true});
    ASSERT_TRUE(p);
    std::string out;
    char buf[256];
    while (out.find("ready") == std::string::npos) {
      auto n = (*p)->ReadStdout(buf, sizeof buf);
      ASSERT_TRUE(n && *n > 0) << out;
      out.append(buf, *n);
    }
    std::string send = "import socket,sys\nc=socket.create_connection(('" + listenIP +
                       "',5001)); f=open(sys.argv[1],'rb')\nwhile True:\n  d=f.read(1<<20)\n  if not d: break\n"
                       "  c.sendall(d)\nc.close()\n";
    auto sendPy = File("send.py", send);
    auto t0 = std::chrono::steady_clock::now();
    auto r = toPeer ? lab->Exec("timeout 120 python3 " + sendPy + " " + src)
                    : lab->ExecPeer("timeout 120 python3 " + sendPy + " " + src);
    ASSERT_EQ(r.code, 0) << r.out;
    out.clear();
    for (;;) {
      auto n = (*p)->ReadStdout(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    if (secs) *secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    (void)(*p)->Wait();
    EXPECT_NE(want.size(), 0u);
    EXPECT_NE(out.find(base::TrimSpace(want)), std::string::npos) << "receiver: " << out << " want " << want;
  }
  bool LogHas(const std::string& part) {
    std::lock_guard lk(logMu);
    for (auto& s : log)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(Interop, HandshakePingAndBulkBothWaysWithRekeys) {
  std::string psk = B64(awg::NewPrivateKey());
  PeerUp(psk);
  awg::Timers t;
  t.rekeyAfter = 1500ms;  // several new sessions during the transfers
  t.rekeyTimeout = 1s;    // (at most one initiation per rekey time-out)
  OursUp(psk, t);
  EXPECT_TRUE(Ping(false));
  EXPECT_TRUE(Ping(true));
  auto before = dev->stats().handshakesDone.load();
  double up = 0, down = 0;
  Transfer(true, 100, &up);
  Transfer(false, 100, &down);
  EXPECT_GE(dev->stats().handshakesDone.load(), before + 2) << "rekeyed during the transfers";
  EXPECT_EQ(dev->stats().dropAuth.load(), 0u);
  std::printf("100 MB up in %.2f s, down in %.2f s\n", up, down);
}

TEST_F(Interop, PeerRestartIsSurvived) {
  PeerUp("");
  awg::Timers t;
  t.keepalive = 2s;
  t.rekeyTimeout = 1s;
  OursUp("", t);
  ASSERT_TRUE(Ping(false));
  wg->Stop();
  PeerUp("");
  // The restarted peer knows no session: ours notices the silence and makes
  // a new one.
  bool back = false;
  for (int i = 0; i < 10 && !back; ++i) back = Ping(false, 1, true);
  EXPECT_TRUE(back);
  EXPECT_TRUE(Ping(true));
}

TEST_F(Interop, WrongPresharedKeyIsRefused) {
  PeerUp(B64(awg::NewPrivateKey()));
  OursUp(B64(awg::NewPrivateKey()));
  EXPECT_FALSE(Ping(false, 2, true));
  EXPECT_EQ(dev->stats().handshakesDone.load(), 0u);
  EXPECT_GE(dev->stats().handshakesSent.load(), 1u);
}

// The handshake done by hand with the protocol layer against wireguard-go,
// with fixed keys, ephemeral and timestamp: wireguard-go takes our initiation,
// its response opens with our keys, and an echo request sealed with them is
// answered. QUARN_AWG_RECORD=1 prints the exchange as the transcript the
// offline test replays.
TEST_F(Interop, HandshakeByHandWithFixedKeys) {
  awg::Key our{}, their{}, psk{}, eph{};
  for (int i = 0; i < 32; ++i) our[i] = uint8_t(0x10 + i), their[i] = uint8_t(0x40 + i), psk[i] = uint8_t(0x70 + i),
                               eph[i] = uint8_t(0xa0 + i);
  ours = our, theirs = their;
  PeerUp(B64(psk));
  awg::Tai64n ts{};
  ts[0] = 0x40, ts[7] = 0x0a, ts[3] = 0x6a;  // a fixed moment, 2026
  NetLab::Inside in(*lab);
  auto sock = awg::OpenBind(0);
  ASSERT_TRUE(sock);
  awg::Endpoint peer;
  ASSERT_TRUE(awg::ParseEndpoint(lab->PeerIPv4(1) + ":51820", peer));
  awg::Handshake hs(awg::Identity::FromPrivate(our), awg::PublicKeyOf(their), psk);
  hs.FixEphemeralForTest(eph);
  std::vector<uint8_t> init(148);
  ASSERT_TRUE(hs.CreateInitiation(init.data(), 1, 0x11223344, ts));
  awg::CookieGenerator gen(awg::PublicKeyOf(their));
  gen.AddMacs(init);
  std::vector<uint8_t> buf(2048);
  auto exchange = [&](const std::vector<uint8_t>& out, size_t want) -> std::vector<uint8_t> {
    for (int attempt = 0; attempt < 20; ++attempt) {
      awg::Datagram d{const_cast<uint8_t*>(out.data()), out.size(), out.size(), peer};
      (*sock)->Send({&d, 1});
      awg::Datagram r{buf.data(), buf.size(), 0, {}};
      if ((*sock)->Receive({&r, 1}) == 1 && (want == 0 || r.len == want)) return {buf.begin(), buf.begin() + r.len};
    }
    return {};
  };
  auto resp = exchange(init, 92);
  ASSERT_EQ(resp.size(), 92u);
  awg::CookieChecker check(awg::PublicKeyOf(our));
  EXPECT_TRUE(check.CheckMac1(resp)) << "wireguard-go's mac1 over its response";
  awg::Keypair kp;
  ASSERT_TRUE(hs.ConsumeResponse(resp.data(), kp));
  EXPECT_EQ(awg::GetU32(&resp[8]), 0x11223344u);
  // An ICMP echo request from 10.99.0.2 to 10.99.0.1, sealed with counter 0.
  std::vector<uint8_t> ip = {0x45, 0, 0, 32, 0, 1, 0, 0, 64, 1, 0, 0, 10, 99, 0, 2, 10, 99, 0, 1,
                             8, 0, 0, 0, 0x12, 0x34, 0, 1, 'q', 'u', 'a', 'r'};
  auto sum = [&](size_t from, size_t to, size_t at) {
    uint32_t s = 0;
    for (size_t i = from; i < to; i += 2) s += uint32_t(ip[i]) << 8 | ip[i + 1];
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    ip[at] = uint8_t(~s >> 8), ip[at + 1] = uint8_t(~s);
  };
  sum(0, 20, 10);
  sum(20, 32, 22);
  std::vector<uint8_t> req(16 + 32 + 16);
  awg::PutU32(req.data(), 4), awg::PutU32(&req[4], kp.remoteIndex), awg::PutU64(&req[8], 0);
  awg::Seal(&req[16], kp.send, 0, ip, {});
  auto reply = exchange(req, 16 + 32 + 16);
  ASSERT_EQ(reply.size(), 64u);
  std::vector<uint8_t> plain(32);
  ASSERT_TRUE(awg::Open(plain.data(), kp.recv, awg::GetU64(&reply[8]), {&reply[16], 48}, {}));
  EXPECT_EQ(plain[20], 0) << "an echo reply";
  EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 28, plain.end()), std::vector<uint8_t>(ip.begin() + 28, ip.end()));
  if (std::getenv("QUARN_AWG_RECORD")) {
    auto hex = [](const std::vector<uint8_t>& v) {
      return base::HexEncode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    };
    std::printf("initiation %s\nresponse %s\nrequest %s\nreply %s\n", hex(init).c_str(), hex(resp).c_str(),
                hex(req).c_str(), hex(reply).c_str());
  }
}

}  // namespace
