// The device against itself over loopback: packets both ways in plain and
// obfuscated form, the obfuscation where it belongs on the wire, rekeying,
// cookies under load, a silent peer, bad datagrams, closing; its limits
// against the profile check, large packets at a large MTU, keys after Close.
#include <cstddef>
#include <cstring>

#include "awg/cookie.hpp"
#include "awg/device_impl.hpp"
#include "awg/noise.hpp"
#include "awg/wire.hpp"
#include "devtest.hpp"
#include "profile/profile.hpp"

namespace awg {
struct testAccess {
  static Device::Impl& of(Device& d) { return *d.d_; }
};
}  // namespace awg

namespace {

using namespace devtest;

awg::Obfuscation Obf() {
  awg::Obfuscation o;
  o.Jc = 4, o.Jmin = 40, o.Jmax = 70, o.S1 = 15, o.S2 = 21;
  o.H1 = 1020325451, o.H2 = 3288052141, o.H3 = 1766607858, o.H4 = 2528465083;
  return o;
}

// Waits until f() holds, at most limit.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(DeviceConfig, RefusesBadLines) {
  awg::Key k = awg::NewPrivateKey();
  std::string key = "private_key=" + Hex(k) + "\n";
  std::string peer = "public_key=" + Hex(awg::PublicKeyOf(awg::NewPrivateKey())) + "\n";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {key + "jc=4\njmin=40\njmax=70\ns1=15\ns2=21\nh1=5\nh2=6\nh3=7\nh4=8\nreplace_peers=true\n" + peer +
           "endpoint=10.1.2.3:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip=0.0.0.0/0\n",
       true},
      {"private_key=" + Hex(k).substr(2) + "\n", false},  // 31 bytes
      {key + "jc=x\n", false},
      {key + "colour=blue\n", false},
      {key + peer + "jc=4\n", false},  // device keys come before the peers
      {peer, false},                   // a peer before the device key
      {key + peer + "endpoint=[2001:db8::1]:51820\n", false},
      {key + peer + "allowed_ip=10.0.0.0/33\n", false},
      {key + peer + "allowed_ip=fd00::/64\n", true},
      {key + "no equals sign\n", false},
  };
  for (auto& c : cases) {
    awg::Device d(std::make_unique<MemTun>("t"), {});
    EXPECT_EQ(bool(d.IpcSet(c.text)), c.ok) << c.text;
  }
}

struct Carry : ::testing::TestWithParam<bool> {};

TEST_P(Carry, PacketsBothWaysAndTheWireLayout) {
  bool obfuscated = GetParam();
  awg::Obfuscation o = obfuscated ? Obf() : awg::Obfuscation{};
  Pair p;
  p.Start(o, o);
  auto up = IPv4("10.0.0.2", "10.0.0.1", "hello from the client");
  p.ctun->Inject(up);
  auto got = p.stun->WaitOut(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], up);
  auto down = IPv4("10.0.0.1", "10.0.0.2", std::string(1300, 'x'));
  p.stun->Inject(down);
  auto back = p.ctun->WaitOut(1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], down);
  // A packet for an address the server's peer may not use is not delivered.
  p.ctun->Inject(IPv4("10.0.0.3", "10.0.0.1", "spoofed"));
  p.ctun->Inject(IPv4("10.0.0.2", "10.0.0.1", "last"));
  got = p.stun->WaitOut(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], IPv4("10.0.0.2", "10.0.0.1", "last"));
  EXPECT_GE(p.server->stats().dropNoPeer.load(), 1u);

  // What went over the wire, in order: junk, the initiation behind S1 bytes,
  // the response behind S2 bytes, then transport data only.
  auto log = p.relay->Log();
  size_t i = 0;
  for (; i < o.Jc; ++i) {
    ASSERT_LT(i, log.size());
    EXPECT_TRUE(log[i].toServer);
    EXPECT_GE(log[i].data.size(), o.Jmin);
    EXPECT_LE(log[i].data.size(), o.Jmax);
  }
  EXPECT_EQ(p.client->stats().junkSent.load(), uint64_t(o.Jc));
  ASSERT_LT(i + 1, log.size());
  const auto& init = log[i].data;
  EXPECT_TRUE(log[i].toServer);
  ASSERT_EQ(init.size(), o.S1 + 148);
  EXPECT_EQ(awg::GetU32(&init[o.S1]), o.H1);
  const auto& resp = log[i + 1].data;
  EXPECT_FALSE(log[i + 1].toServer);
  ASSERT_EQ(resp.size(), o.S2 + 92);
  EXPECT_EQ(awg::GetU32(&resp[o.S2]), o.H2);
  // The response names the initiation's sender index as its receiver.
  EXPECT_EQ(awg::GetU32(&resp[o.S2 + 8]), awg::GetU32(&init[o.S1 + 4]));
  if (obfuscated) {
    // The padding is random, not zeroes.
    EXPECT_NE(std::vector<uint8_t>(init.begin(), init.begin() + o.S1), std::vector<uint8_t>(o.S1, 0));
  }
  for (size_t k = i + 2; k < log.size(); ++k) {
    ASSERT_GE(log[k].data.size(), 32u);
    EXPECT_EQ(awg::GetU32(log[k].data.data()), o.H4) << k;
    EXPECT_EQ((log[k].data.size() - 32) % 16, 0u) << "transport padded to 16";
  }
}
INSTANTIATE_TEST_SUITE_P(Plain, Carry, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Obfuscated, Carry, ::testing::Values(true));

TEST(Device, MismatchedObfuscationNeverHandshakes) {
  struct Case {
    const char* what;
    void (*change)(awg::Obfuscation&);
  } cases[] = {
      {"H1", [](awg::Obfuscation& o) { o.H1 += 1; }},
      {"S1", [](awg::Obfuscation& o) { o.S1 += 1; }},
      {"H2", [](awg::Obfuscation& o) { o.H2 += 1; }},
      {"S2", [](awg::Obfuscation& o) { o.S2 += 3; }},
  };
  for (auto& c : cases) {
    awg::Obfuscation so = Obf(), co = Obf();
    c.change(co);
    awg::Timers t;
    t.rekeyTimeout = 200ms;
    Pair p;
    p.Start(so, co, t, t);
    p.ctun->Inject(IPv4("10.0.0.2", "10.0.0.1", "x"));
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(p.client->stats().handshakesDone.load(), 0u) << c.what;
    EXPECT_GE(p.client->stats().handshakesSent.load(), 2u) << c.what;
    EXPECT_TRUE(p.stun->WaitOut(1, 10ms).empty()) << c.what;
  }
}

TEST(Device, RekeysWhileTrafficFlowsWithoutLoss) {
  awg::Timers t;
  t.rekeyAfter = 300ms;
  t.rekeyTimeout = 200ms;
  t.keepalive = 1s;
  Pair p;
  p.Start(Obf(), Obf(), t, t);
  size_t sent = 0;
  auto end = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < end) {
    p.ctun->Inject(IPv4("10.0.0.2", "10.0.0.1", "packet " + std::to_string(sent++)));
    std::this_thread::sleep_for(5ms);
  }
  auto got = p.stun->WaitOut(sent);
  EXPECT_EQ(got.size(), sent);
  EXPECT_GE(p.client->stats().handshakesDone.load(), 4u) << "a new session every 300 ms";
  EXPECT_EQ(p.server->stats().dropAuth.load() + p.server->stats().dropReplay.load(), 0u);
}

TEST(Device, CookieReplyUnderLoadThenTheHandshakeCarriesIt) {
  awg::Timers st, ct;
  st.underLoadQueue = 0;  // every handshake message counts as load
  ct.rekeyTimeout = 150ms;
  Pair p;
  p.Start(Obf(), Obf(), st, ct);
  p.ctun->Inject(IPv4("10.0.0.2", "10.0.0.1", "through the cookie"));
  auto got = p.stun->WaitOut(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(p.server->stats().cookiesSent.load(), 1u);
  EXPECT_GE(p.client->stats().handshakesSent.load(), 2u);
  // The reply went back with H3 and its 64 bytes.
  bool sawCookie = false;
  for (auto& s : p.relay->Log())
    if (!s.toServer && s.data.size() == 64 && awg::GetU32(s.data.data()) == Obf().H3) sawCookie = true;
  EXPECT_TRUE(sawCookie);
}

TEST(Device, FloodOfInitiationsGetsCookiesNotWork) {
  awg::Timers st;
  st.underLoadQueue = 8;
  Pair p;
  p.Start(awg::Obfuscation{}, awg::Obfuscation{}, st);
  // Well-formed initiations from a key the server does not know: with valid
  // mac1 they would cost it a DH each.
  awg::Identity stranger = awg::Identity::FromPrivate(awg::NewPrivateKey());
  awg::Handshake hs(stranger, awg::PublicKeyOf(p.sk), awg::Key{});
  awg::CookieGenerator gen(awg::PublicKeyOf(p.sk));
  std::vector<Packet> flood;
  for (int i = 0; i < 400; ++i) {
    Packet m(148);
    ASSERT_TRUE(hs.CreateInitiation(m.data(), 1, uint32_t(i + 1), awg::Tai64nNow()));
    gen.AddMacs(m);
    flood.push_back(std::move(m));
  }
  for (auto& m : flood) p.relay->ToServer(m);  // all at once
  EXPECT_TRUE(Eventually([&] { return p.server->stats().cookiesSent.load() >= 100; }));
  auto worked = p.server->stats().dropNoPeer.load();
  EXPECT_LT(worked, 400u - 100u) << "most of the flood was answered with cookies";
  // The real client still gets through once the flood is over.
  p.ctun->Inject(IPv4("10.0.0.2", "10.0.0.1", "after the flood"));
  EXPECT_EQ(p.stun->WaitOut(1, 15s).size(), 1u);
}

TEST(Device, SilentPeerIsRetriedThenGivenUp) {
  awg::Timers t;
  t.rekeyTimeout = 100ms;
  t.rekeyJitter = 10ms;
  t.rekeyAttempts = 1s;
  Pair p;
  p.Start(awg::Obfuscation{}, awg::Obfuscation{}, {}, t);
  p.relay->SetDrop([](const Relay::Seen&) { return true; });
  p.ctun->Inject(IPv4("10.0.0.2", "10.0.0.1", "nobody hears"));
  EXPECT_TRUE(Eventually([&] { return p.LogHas(p.clientLog, "giving up"); }, 4s));
  auto sent = p.client->stats().handshakesSent.load();
  EXPECT_GE(sent, 6u);
  EXPECT_LE(sent, 12u);
  EXPECT_TRUE(p.LogHas(p.clientLog, "ERROR"));
  EXPECT_TRUE(p.LogHas(p.clientLog, "retrying"));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(p.client->stats().handshakesSent.load(), sent) << "no more attempts after giving up";
}

TEST(Device, BadDatagramsAreDroppedAndCounted) {
  awg::Obfuscation o = Obf();
  Pair p;
  p.Start(o, o);
  p.ctun->Inject(IPv4("10.0.0.2", "10.0.0.1", "first"));
  ASSERT_EQ(p.stun->WaitOut(1).size(), 1u);
  Packet data;
  for (auto& s : p.relay->Log())
    if (s.toServer && s.data.size() > 32 && awg::GetU32(s.data.data()) == o.H4) data = s.data;
  ASSERT_FALSE(data.empty());
  auto& st = p.server->stats();
  p.relay->ToServer(data);  // the same counter again
  EXPECT_TRUE(Eventually([&] { return st.dropReplay.load() == 1; }));
  Packet bad = data;
  bad[40] ^= 1;
  p.relay->ToServer(bad);
  EXPECT_TRUE(Eventually([&] { return st.dropAuth.load() == 1; }));
  Packet wrongType = data;
  awg::PutU32(wrongType.data(), 4);  // plain WireGuard's type, not H4
  auto junkSeen = st.dropType.load();  // the junk before the initiation counts here too
  EXPECT_GE(junkSeen, uint64_t(o.Jc));
  p.relay->ToServer(wrongType);
  EXPECT_TRUE(Eventually([&] { return st.dropType.load() == junkSeen + 1; }));
  p.relay->ToServer(Packet(20, 0x42));
  EXPECT_TRUE(Eventually([&] { return st.dropSize.load() == 1; }));
  EXPECT_EQ(p.stun->WaitOut(2, 200ms).size(), 1u) << "none of them reached the adapter";
}

TEST(Device, ResponderWaitsForTheInitiatorsFirstPacket) {
  Pair p;
  // The client's keep-alive that confirms the new session is lost.
  std::atomic<int> dropped{0};
  awg::Obfuscation o;
  p.Start(o, o, {}, {}, "", "", true);
  p.relay->SetDrop([&](const Relay::Seen& s) {
    return s.toServer && s.data.size() == 32 && awg::GetU32(s.data.data()) == o.H4 && dropped++ == 0;
  });
  ASSERT_TRUE(Eventually([&] { return p.server->stats().handshakesDone.load() == 1 && dropped.load() == 1; }));
  // The server has a session that is not confirmed: its packet waits, and it
  // starts no handshake of its own.
  auto down = IPv4("10.0.0.1", "10.0.0.2", "waits for the client");
  p.stun->Inject(down);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.ctun->WaitOut(1, 10ms).empty());
  EXPECT_EQ(p.server->stats().handshakesSent.load(), 0u);
  // The client's first data confirms it, and the waiting packet follows.
  p.ctun->Inject(IPv4("10.0.0.2", "10.0.0.1", "here I am"));
  auto got = p.ctun->WaitOut(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], down);
  EXPECT_EQ(p.server->stats().handshakesSent.load(), 0u);
}

TEST(Device, WrongPresharedKeyNeverHandshakes) {
  awg::Timers t;
  t.rekeyTimeout = 150ms;
  Pair p;
  std::string a(64, '1'), b(64, '2');
  p.Start(awg::Obfuscation{}, awg::Obfuscation{}, t, t, a, b);
  p.ctun->Inject(IPv4("10.0.0.2", "10.0.0.1", "x"));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(p.client->stats().handshakesDone.load(), 0u);
  EXPECT_TRUE(p.stun->WaitOut(1, 10ms).empty());
}

// What the profile check accepts, the device takes, and the other way round.
TEST(DeviceLimits, AgreeWithTheProfileCheck) {
  keys::AWGObfuscation good{.Jc = 4, .Jmin = 40, .Jmax = 70, .S1 = 15, .S2 = 21, .H1 = 5, .H2 = 6, .H3 = 7, .H4 = 8};
  struct Case {
    const char* name;
    std::function<void(keys::AWGObfuscation&)> set;
    bool ok;
  } cases[] = {
      {"s1 1024", [](auto& o) { o.S1 = 1024; }, true},
      {"s1 1132", [](auto& o) { o.S1 = 1132; }, true},
      {"s1 1133", [](auto& o) { o.S1 = 1133; }, false},
      {"s2 1188", [](auto& o) { o.S2 = 1188; }, true},
      {"s2 1189", [](auto& o) { o.S2 = 1189; }, false},
      {"jmax 1280", [](auto& o) { o.Jmax = 1280; }, true},
      {"jmax 1281", [](auto& o) { o.Jmax = 1281; }, false},
      {"jc 128", [](auto& o) { o.Jc = 128; }, true},
      {"jc 129", [](auto& o) { o.Jc = 129; }, false},
  };
  awg::Key k = awg::NewPrivateKey();
  for (const auto& c : cases) {
    keys::AWGObfuscation o = good;
    c.set(o);
    EXPECT_EQ(bool(o.Validate()), c.ok) << c.name;
    awg::Device d(std::make_unique<MemTun>("t"), {});
    std::string text = "private_key=" + Hex(k) + "\n" +
                       base::Sprintf("jc=%d\njmin=%d\njmax=%d\ns1=%d\ns2=%d\nh1=%d\nh2=%d\nh3=%d\nh4=%d\n", o.Jc,
                                     o.Jmin, o.Jmax, o.S1, o.S2, o.H1, o.H2, o.H3, o.H4);
    EXPECT_EQ(bool(d.IpcSet(text)), c.ok) << c.name;
  }
  // The MTU of a profile and of the device's adapter (0: the default).
  for (int mtu : {0, 575, 576, 1280, 4000, 65475, 65476}) {
    profile::Server s;
    s.Host = "203.0.113.5";
    s.AWG = profile::AWG{.Port = 51820, .ServerPublicKey = "k", .ClientPrivateKey = "k", .ClientAddress = "10.8.0.2/32",
                         .MTU = mtu, .Obf = good};
    bool want = mtu == 0 || (mtu >= 576 && mtu <= 65475);
    EXPECT_EQ(bool(s.Validate()), want) << mtu;
    awg::Device d(std::make_unique<MemTun>("t", mtu), {});
    ASSERT_TRUE(d.IpcSet("private_key=" + Hex(k) + "\nlisten_port=0\n"));
    EXPECT_EQ(bool(d.Up()), want) << mtu;
    d.Close();
  }
}

// The device reads and receives whole packets of its MTU, also beyond the
// usual 1500 bytes.
TEST(Device, LargePacketsAtALargeMTUArriveWhole) {
  Pair p;
  p.mtu = 4000;
  p.Start(Obf(), Obf());
  auto up = IPv4("10.0.0.2", "10.0.0.1", std::string(3000 - 28, 'u'));
  ASSERT_EQ(up.size(), 3000u);
  p.ctun->Inject(up);
  auto got = p.stun->WaitOut(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], up);
  auto down = IPv4("10.0.0.1", "10.0.0.2", std::string(4000 - 28, 'd'));
  p.stun->Inject(down);
  auto back = p.ctun->WaitOut(1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], down);
  EXPECT_EQ(p.server->stats().dropSize.load() + p.client->stats().dropSize.load(), 0u);
}

// After Close neither the private key nor the preshared key nor a session
// key is left in the device.
TEST(Device, CloseWipesTheKeys) {
  Pair p;
  std::string psk = Hex(awg::NewPrivateKey());
  p.Start(Obf(), Obf(), {}, {}, psk, psk);
  p.ctun->Inject(IPv4("10.0.0.2", "10.0.0.1", "hello"));
  ASSERT_EQ(p.stun->WaitOut(1).size(), 1u);
  const awg::Key zero{};
  for (auto* dev : {p.client.get(), p.server.get()}) {
    auto& d = awg::testAccess::of(*dev);
    std::weak_ptr<awg::Session> session;
    {
      std::lock_guard lk(d.peers[0]->mu);
      session = d.peers[0]->current ? d.peers[0]->current : d.peers[0]->next;
    }
    ASSERT_FALSE(session.expired());
    ASSERT_NE(d.id.priv, zero);
    ASSERT_NE(d.peers[0]->psk, zero);
    dev->Close();
    EXPECT_EQ(d.id.priv, zero);
    EXPECT_EQ(d.peers[0]->psk, zero);
    EXPECT_TRUE(session.expired());
    EXPECT_TRUE(d.index.empty());
  }
}

// Every copy of a session's keys wipes them when it goes.
TEST(Device, SessionKeysAreWipedWhenTheyGo) {
  alignas(awg::Keypair) unsigned char mem[sizeof(awg::Keypair)];
  auto* kp = new (mem) awg::Keypair();
  kp->send.fill(0xA5);
  kp->recv.fill(0x5A);
  kp->~Keypair();
  const awg::Key zero{};
  awg::Key send, recv;
  std::memcpy(send.data(), mem + offsetof(awg::Keypair, send), send.size());
  std::memcpy(recv.data(), mem + offsetof(awg::Keypair, recv), recv.size());
  EXPECT_EQ(send, zero);
  EXPECT_EQ(recv, zero);
}

TEST(Device, CloseTwiceAndTheAdapterGoes) {
  Pair p;
  p.Start(awg::Obfuscation{}, awg::Obfuscation{});
  p.client->Close();
  EXPECT_TRUE(p.ctun->Closed());
  p.client->Close();
  EXPECT_FALSE(p.client->Up());
}

}  // namespace
