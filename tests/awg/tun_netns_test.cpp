// The Linux adapter against the real kernel, inside a network namespace made
// by the test (root only; skipped without): packets the kernel routes into
// the link are read back, a packet written is answered by the kernel, Close
// wakes a blocked reader and removes the link.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "awg/tun.hpp"
#include "base/strings.hpp"
#include "support/netlab.hpp"

namespace {

using testsupport::NetLab;
using namespace std::chrono_literals;

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 ICMP echo request with an 8-byte payload.
std::vector<uint8_t> echoRequest(const char* src, const char* dst, uint16_t id) {
  std::vector<uint8_t> p(20 + 8 + 8, 0);
  p[0] = 0x45;
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  uint16_t c = checksum(p.data(), 20);
  p[10] = c >> 8, p[11] = c & 0xFF;
  p[20] = 8;  // echo request
  p[24] = id >> 8, p[25] = id & 0xFF;
  p[27] = 1;  // sequence
  std::memcpy(&p[28], "quarntun", 8);
  c = checksum(&p[20], p.size() - 20);
  p[22] = c >> 8, p[23] = c & 0xFF;
  return p;
}

struct Packet {
  uint8_t proto = 0, icmpType = 0;
  std::string src, dst;
  uint16_t id = 0;
};

Packet parse(const uint8_t* p, int n) {
  Packet out;
  if (n < 28 || (p[0] >> 4) != 4) return out;
  char a[INET_ADDRSTRLEN];
  out.proto = p[9];
  inet_ntop(AF_INET, p + 12, a, sizeof a), out.src = a;
  inet_ntop(AF_INET, p + 16, a, sizeof a), out.dst = a;
  size_t ihl = (p[0] & 0xF) * 4u;
  if (out.proto == 1 && n >= static_cast<int>(ihl + 8)) {
    out.icmpType = p[ihl];
    out.id = static_cast<uint16_t>(p[ihl + 4] << 8 | p[ihl + 5]);
  }
  return out;
}

struct TunLab : ::testing::Test {
  std::unique_ptr<NetLab> lab;
  std::unique_ptr<awg::Tun> tun;

  void SetUp() override {
    std::string why;
    if (!testsupport::NetLabAvailable(&why)) GTEST_SKIP() << why;
    lab = std::make_unique<NetLab>();
    ASSERT_TRUE(lab->Ok());
    NetLab::Inside in(*lab);
    ASSERT_TRUE(in.Ok());
    auto t = awg::CreateTun("qtun0", 1400);
    ASSERT_TRUE(t) << t.error().msg;
    tun = std::move(*t);
  }
  void TearDown() override {
    if (tun) tun->Close();
  }

  // Reads until a packet matches or the limit passes (the adapter is closed
  // then, which ends the read).
  std::optional<Packet> readUntil(const std::function<bool(const Packet&)>& want, std::chrono::milliseconds limit) {
    std::atomic<bool> found{false};
    std::optional<Packet> got;
    std::jthread watchdog([&](std::stop_token st) {
      auto end = std::chrono::steady_clock::now() + limit;
      while (!st.stop_requested() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
      if (!found) tun->Close();
    });
    uint8_t buf[2048];
    for (;;) {
      int n = tun->Read(buf, sizeof buf);
      if (n < 0) break;
      auto p = parse(buf, n);
      if (want(p)) {
        found = true;
        got = p;
        break;
      }
    }
    watchdog.request_stop();
    return got;
  }
};

}  // namespace

TEST_F(TunLab, PacketsBothWaysThenCloseRemovesTheLink) {
  // Created in the lab with the MTU and up; this process's own namespace
  // never sees it.
  EXPECT_EQ(tun->Name(), "qtun0");
  EXPECT_EQ(tun->IfIndex(), lab->IfIndex("qtun0"));
  auto link = lab->Exec("ip -o link show qtun0").out;
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  lab->Must("ip addr add 10.77.0.1/24 dev qtun0");

  // The kernel routes a ping for 10.77.0.2 into the link.
  std::jthread ping([&] { lab->Exec("ping -c 3 -i 0.3 -W 1 10.77.0.2"); });
  auto req = readUntil([](const Packet& p) { return p.proto == 1 && p.icmpType == 8 && p.dst == "10.77.0.2"; }, 5s);
  ASSERT_TRUE(req) << "no echo request from the kernel";
  EXPECT_EQ(req->src, "10.77.0.1");

  // A request written to the link reaches the kernel, which answers it.
  auto pkt = echoRequest("10.77.0.2", "10.77.0.1", 0x5171);
  ASSERT_TRUE(tun->Write(pkt.data(), pkt.size()));
  auto reply = readUntil(
      [](const Packet& p) { return p.proto == 1 && p.icmpType == 0 && p.id == 0x5171 && p.dst == "10.77.0.2"; }, 5s);
  ASSERT_TRUE(reply) << "the kernel did not answer the written packet";
  EXPECT_EQ(reply->src, "10.77.0.1");
  ping.join();

  // Close wakes a reader blocked without traffic, and the link goes.
  lab->Must("ip link set qtun0 down");  // nothing more arrives
  std::atomic<int> result{0};
  std::thread reader([&] {
    uint8_t buf[2048];
    int n;
    while ((n = tun->Read(buf, sizeof buf)) >= 0) {
    }
    result = n;
  });
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  tun->Close();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(tun->Write(pkt.data(), pkt.size()));
  tun->Close();  // a second call does nothing
  EXPECT_EQ(lab->IfIndex("qtun0"), -1);
}

TEST_F(TunLab, RefusedNames) {
  NetLab::Inside in(*lab);
  ASSERT_TRUE(in.Ok());
  auto taken = awg::CreateTun("qtun0", 1400);  // the fixture's link is in use
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::HasPrefix(taken.error().msg, "TUN qtun0: ")) << taken.error().msg;
  auto longName = awg::CreateTun("a-name-far-too-long", 1400);
  ASSERT_FALSE(longName);
  EXPECT_EQ(longName.error().msg, "недопустимое имя адаптера \"a-name-far-too-long\"");
}
