// The obfuscation as a capture in the namespace shows it: our device against
// our server program with AmneziaWG values, tcpdump on the lab's uplink. The
// positions checked are AmneziaWG's: Jc junk datagrams of Jmin..Jmax bytes
// before each initiation, S1 random bytes before the initiation and S2 before
// the response, H1..H4 as the little-endian message type at the start of each
// message. Different values on the two sides never make a handshake.
#include <gtest/gtest.h>

#include <fstream>

#include "awg/device.hpp"
#include "awg/wire.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "support/netlab.hpp"
#include "support/support.hpp"
#include "devtest.hpp"
#include "wglab.hpp"

namespace {

using namespace wglab;

struct Udp {
  bool fromClient;
  std::vector<uint8_t> payload;
};

// UDP payloads of an Ethernet capture, with their direction.
std::vector<Udp> ReadPcap(const std::string& path, uint16_t serverPort) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), {});
  std::vector<Udp> out;
  size_t p = 24;
  while (p + 16 <= d.size()) {
    uint32_t incl = awg::GetU32(&d[p + 8]);
    size_t rec = p + 16;
    p = rec + incl;
    if (p > d.size() || incl < 14 + 20 + 8) break;
    const uint8_t* e = &d[rec];
    if (e[12] != 0x08 || e[13] != 0x00) continue;  // IPv4 only
    const uint8_t* ip = e + 14;
    if (ip[9] != 17) continue;
    size_t ihl = size_t(ip[0] & 15) * 4;
    const uint8_t* udp = ip + ihl;
    uint16_t sport = uint16_t(udp[0] << 8 | udp[1]), dport = uint16_t(udp[2] << 8 | udp[3]);
    size_t len = size_t(udp[4] << 8 | udp[5]);
    if (len < 8 || 14 + ihl + len > incl) continue;
    if (sport != serverPort && dport != serverPort) continue;
    out.push_back({dport == serverPort, std::vector<uint8_t>(udp + 8, udp + len)});
  }
  return out;
}

struct Capture : ::testing::Test {
  std::unique_ptr<NetLab> lab;
  std::unique_ptr<testsupport::TempDir> tmp;
  std::unique_ptr<base::Process> server, dump;
  std::unique_ptr<awg::Device> dev;
  awg::Key sk = awg::NewPrivateKey(), ck = awg::NewPrivateKey();

  void SetUp() override {
    std::string why;
    if (!testsupport::NetLabAvailable(&why)) GTEST_SKIP() << why;
    if (!Have("tcpdump")) GTEST_SKIP() << "tcpdump missing";
    lab = std::make_unique<NetLab>();
    ASSERT_TRUE(lab->Ok());
    ASSERT_TRUE(lab->AddUplink("hw0", 1, 100));
    tmp = std::make_unique<testsupport::TempDir>();
  }
  void TearDown() override {
    if (dev) dev->Close();
    for (auto* p : {&server, &dump})
      if (*p) {
        (*p)->CloseStdin();
        (*p)->Interrupt();
        (void)(*p)->Wait();
      }
  }
  void Run(const awg::Obfuscation& so, const awg::Obfuscation& co) {
    std::string cfg = tmp->str() + "/server.conf";
    std::ofstream(cfg) << "private_key=" << Hex(sk) << "\nlisten_port=51820\n"
                       << devtest::ObfLines(so) << "replace_peers=true\npublic_key=" << Hex(awg::PublicKeyOf(ck))
                       << "\nreplace_allowed_ips=true\nallowed_ip=10.98.0.2/32\n";
    auto s = base::Process::Start({.argv = {"ip", "netns", "exec", lab->Peer(), AWG_SERVER, "awgs0", cfg},
                                   .pipeStdin = true, .pipeStdout = true});
    ASSERT_TRUE(s);
    server = std::move(*s);
    char buf[64] = {};
    auto n = server->ReadStdout(buf, sizeof buf - 1);
    ASSERT_TRUE(n && std::string(buf).rfind("ready", 0) == 0) << buf;
    auto r = lab->ExecPeer("ip addr add 10.98.0.1/24 dev awgs0");
    ASSERT_EQ(r.code, 0) << r.out;
    auto d = base::Process::Start({.argv = {"ip", "netns", "exec", lab->Name(), "tcpdump", "--immediate-mode", "-Z", "root", "-i", "hw0", "-U", "-w",
                                            tmp->str() + "/wire.pcap", "udp port 51820"},
                                   .pipeStdout = true, .stderrToStdout = true});
    ASSERT_TRUE(d);
    dump = std::move(*d);
    std::string out;
    while (out.find("listening") == std::string::npos) {
      auto k = dump->ReadStdout(buf, sizeof buf - 1);
      ASSERT_TRUE(k && *k > 0) << out;
      out.append(buf, *k);
    }
    NetLab::Inside in(*lab);
    auto tun = awg::CreateTun("awgc0", 1420);
    ASSERT_TRUE(tun) << tun.error().message();
    dev = std::make_unique<awg::Device>(std::move(*tun), awg::Logger{});
    ASSERT_TRUE(dev->IpcSet("private_key=" + Hex(ck) + "\n" + devtest::ObfLines(co) + "replace_peers=true\npublic_key=" +
                            Hex(awg::PublicKeyOf(sk)) + "\nendpoint=" + lab->PeerIPv4(1) +
                            ":51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                            "allowed_ip=10.98.0.0/24\n"));
    ASSERT_TRUE(dev->Up());
    lab->Must("ip addr add 10.98.0.2/24 dev awgc0");
  }
  std::vector<Udp> Stop() {
    std::this_thread::sleep_for(300ms);
    dump->Interrupt();
    (void)dump->Wait();
    dump.reset();
    return ReadPcap(tmp->str() + "/wire.pcap", 51820);
  }
};

awg::Obfuscation Values() {
  awg::Obfuscation o;
  o.Jc = 5, o.Jmin = 50, o.Jmax = 1000, o.S1 = 68, o.S2 = 149;
  o.H1 = 1737151431, o.H2 = 1152315112, o.H3 = 2075839045, o.H4 = 929424066;
  return o;
}

TEST_F(Capture, JunkPaddingAndTypesWhereAmneziaWGPutsThem) {
  auto o = Values();
  Run(o, o);
  auto r = lab->Exec("ping -c 3 -i 0.2 -W 2 10.98.0.1");
  EXPECT_EQ(r.code, 0) << r.out;
  auto seen = Stop();
  ASSERT_GE(seen.size(), o.Jc + 2 + 6);
  size_t i = 0;
  for (; i < o.Jc; ++i) {
    EXPECT_TRUE(seen[i].fromClient) << i;
    EXPECT_GE(seen[i].payload.size(), o.Jmin) << i;
    EXPECT_LE(seen[i].payload.size(), o.Jmax) << i;
  }
  const auto& init = seen[i].payload;
  EXPECT_TRUE(seen[i].fromClient);
  ASSERT_EQ(init.size(), o.S1 + 148);
  EXPECT_EQ(awg::GetU32(&init[o.S1]), o.H1);
  const auto& resp = seen[i + 1].payload;
  EXPECT_FALSE(seen[i + 1].fromClient);
  ASSERT_EQ(resp.size(), o.S2 + 92);
  EXPECT_EQ(awg::GetU32(&resp[o.S2]), o.H2);
  EXPECT_EQ(awg::GetU32(&resp[o.S2 + 8]), awg::GetU32(&init[o.S1 + 4])) << "receiver = initiator's sender";
  size_t fromServer = 0;
  for (size_t k = i + 2; k < seen.size(); ++k) {
    ASSERT_GE(seen[k].payload.size(), 32u);
    EXPECT_EQ(awg::GetU32(seen[k].payload.data()), o.H4) << k;
    EXPECT_EQ(seen[k].payload.size() % 16, 0u) << k;
    fromServer += !seen[k].fromClient;
  }
  EXPECT_GE(fromServer, 3u) << "three echo replies";
}

TEST_F(Capture, DifferentValuesNeverHandshake) {
  auto so = Values(), co = Values();
  co.H2 += 1;  // the client would not know the server's response
  Run(so, co);
  EXPECT_NE(lab->Exec("ping -c 2 -i 0.2 -W 1 10.98.0.1").code, 0);
  auto seen = Stop();
  EXPECT_EQ(dev->stats().handshakesDone.load(), 0u);
  bool transport = false, initiation = false;
  for (auto& u : seen) {
    transport = transport || (u.payload.size() >= 32 && awg::GetU32(u.payload.data()) == so.H4);
    initiation = initiation || (u.fromClient && u.payload.size() == so.S1 + 148);
  }
  EXPECT_TRUE(initiation) << "the client did try";
  EXPECT_FALSE(transport) << "no session, no data";
}

}  // namespace
