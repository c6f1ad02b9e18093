#pragma once
// An AmneziaWG connection in the lab: our test server program in the peer
// namespace on the fixture server's address with real obfuscation values, a
// host behind it (192.0.2.10) and the server's tunnel address 10.8.0.1; the
// stored server that reaches it. AWGPeer is the server alone, for labs that
// run the program as a process of its own.
#include <fstream>

#include "app_lab.hpp"
#include "awg/crypto.hpp"
#include "base/encoding.hpp"
#include "base/process.hpp"
#include "keys/keys.hpp"

namespace awglab {

using applab::kServerIP;
using namespace std::chrono_literals;

inline std::string B64(const awg::Key& k) {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}
inline std::string Hex(const awg::Key& k) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// Our AmneziaWG server program in the lab's peer namespace on the fixture
// server's address (which Start puts on the peer's loopback), port 51820,
// with real obfuscation values, a host behind it (192.0.2.10) and the
// server's tunnel address 10.8.0.1.
struct AWGPeer {
  std::unique_ptr<base::Process> srv;
  awg::Key sk = awg::NewPrivateKey(), ck = awg::NewPrivateKey(), psk = awg::NewPrivateKey();
  keys::AWGObfuscation obf;

  // dir holds the server's configuration. Fails the current test when the
  // server does not come up.
  void Start(const testsupport::NetLab& lab, const std::string& dir) {
    auto o = keys::NewAWGObfuscation();
    ASSERT_TRUE(o);
    obf = *o;
    auto r = lab.ExecPeer("ip addr add " + kServerIP + "/32 dev lo 2>/dev/null; ip addr add 192.0.2.10/32 dev lo");
    ASSERT_EQ(r.code, 0) << r.out;
    std::string cfg = dir + "/awg-server.conf";
    std::ofstream(cfg) << "private_key=" << Hex(sk) << "\nlisten_port=51820\n"
                       << base::Sprintf("jc=%d\njmin=%d\njmax=%d\ns1=%d\ns2=%d\nh1=%d\nh2=%d\nh3=%d\nh4=%d\n",
                                        obf.Jc, obf.Jmin, obf.Jmax, obf.S1, obf.S2, (long long)obf.H1,
                                        (long long)obf.H2, (long long)obf.H3, (long long)obf.H4)
                       << "replace_peers=true\npublic_key=" << Hex(awg::PublicKeyOf(ck))
                       << "\npreshared_key=" << Hex(psk) << "\nreplace_allowed_ips=true\nallowed_ip=10.8.0.2/32\n";
    auto p = base::Process::Start({.argv = {"ip", "netns", "exec", lab.Peer(), AWG_SERVER, "awgs0", cfg},
                                   .pipeStdin = true, .pipeStdout = true});
    ASSERT_TRUE(p);
    srv = std::move(*p);
    char buf[64] = {};
    auto n = srv->ReadStdout(buf, sizeof buf - 1);
    ASSERT_TRUE(n && std::string(buf).rfind("ready", 0) == 0) << buf;
    r = lab.ExecPeer("ip addr add 10.8.0.1/24 dev awgs0");
    ASSERT_EQ(r.code, 0) << r.out;
  }
  void Stop() {
    if (!srv) return;
    srv->CloseStdin();
    (void)srv->Wait();
    srv.reset();
  }
  ~AWGPeer() { Stop(); }

  // The stored server that reaches it, with this id.
  profile::Server Stored(const std::string& id = "a1") const {
    auto s = applab::server(id, profile::kAmneziaWG, false, true);
    s.AWG->Port = 51820;
    s.AWG->ServerPublicKey = B64(awg::PublicKeyOf(sk));
    s.AWG->ClientPrivateKey = B64(ck);
    s.AWG->PresharedKey = B64(psk);
    s.AWG->ClientAddress = "10.8.0.2/32";
    s.AWG->DNS = {"10.8.0.1"};
    s.AWG->MTU = 1280;
    s.AWG->Obf = obf;
    return s;
  }
};

struct AWGRoad : applab::AppLab {
  AWGPeer peer;

  void SetUp() override {
    applab::AppLab::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    peer.Start(*lab, dir->str());
  }
  void TearDown() override {
    applab::AppLab::TearDown();
    peer.Stop();
  }
  profile::Server Stored() { return peer.Stored(); }
};

}  // namespace awglab
