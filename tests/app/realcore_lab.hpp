#pragma once
// The real proxy core on both ends of a lab: the application in process inside
// a lab namespace runs the real core (kept beside the checkout) as its
// external core, against the real core as VLESS + REALITY server in the peer
// namespace, with a TLS cover site for REALITY. The internet behind the server
// (web, DNS, UDP and the IP echo services) can only be reached through the
// server, so whatever reaches it went through the tunnel.
#include <signal.h>

#include <cmath>

#include "app_lab.hpp"
#include "process_fixture.hpp"
#include "provision/provision.hpp"
#include "support/xraylab.hpp"

namespace realcore {


using applab::kServerIP;
using namespace std::chrono_literals;
namespace ts = testsupport;

constexpr const char* kSNI = "cover.quarn.test";
constexpr const char* kUUID = "6c1f5e1e-2a6b-4f0e-9d55-3b1c2f7a9e01";
constexpr const char* kShortID = "a1b2c3d4e5f60718";
inline const std::string kLanDNS = "192.0.2.53";      // the LAN's resolver, reachable directly
inline const std::string kPrivateWeb = "192.168.77.1";  // a private address on the far side of the uplink
inline const std::string kBehindResolver = "198.51.100.53";  // what the resolvers behind the server call themselves

// The real core as VLESS + REALITY server in the lab's peer namespace on the
// fixture server's address (which Start puts on the peer's loopback), port
// 443, with its TLS cover site; the stored server that reaches it.
struct XrayPeer {
  std::unique_ptr<ts::CoverSite> cover;
  std::unique_ptr<ts::XrayServer> server;
  ts::XrayKeys keys;

  // Fails the current test when the server does not come up.
  void Start(const ts::NetLab& lab) {
    ASSERT_FALSE(ts::RealXray().empty()) << "the real proxy core is missing: " << QUARN_REAL_XRAY;
    auto r = lab.ExecPeer("ip addr add " + kServerIP + "/32 dev lo 2>/dev/null; true");
    ASSERT_EQ(r.code, 0) << r.out;
    cover = std::make_unique<ts::CoverSite>(lab.Peer(), "127.0.0.1", 8443, std::vector<std::string>{kSNI});
    ASSERT_TRUE(cover->Ok());
    keys = ts::XrayX25519();
    ASSERT_FALSE(keys.pub.empty());
    std::string cfg = provision::xrayServerConfig(443, kUUID, keys.priv, kShortID, kSNI, "127.0.0.1:8443");
    server = std::make_unique<ts::XrayServer>(lab, ts::LabServerConfig(cfg), 443);
    ASSERT_TRUE(server->Ok()) << server->Log();
  }
  void Stop() { server.reset(), cover.reset(); }

  profile::Server Stored(const std::function<void(profile::VLESS&)>& change = {}, const std::string& id = "r1") const {
    auto s = applab::server(id, profile::kVLESSReality, true, false);
    s.VLESS->Port = 443;
    s.VLESS->UUID = kUUID;
    s.VLESS->Flow = "xtls-rprx-vision";
    s.VLESS->PublicKey = keys.pub;
    s.VLESS->ShortID = kShortID;
    s.VLESS->SNI = kSNI;
    s.VLESS->Fingerprint = "chrome";
    if (change) change(*s.VLESS);
    return s;
  }
};

struct RealCore : applab::AppLab {
  std::unique_ptr<ts::Behind> behind;
  std::unique_ptr<ts::LanResolver> lanDNS;
  std::unique_ptr<ts::LabService> privateWeb;
  std::unique_ptr<testenv::HttpsService> b1, b2, b3;
  XrayPeer peer;

  void SetUp() override {
    applab::AppLab::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(ts::RealXray().empty()) << "the real proxy core is missing: " << QUARN_REAL_XRAY;
    auto r = lab->ExecPeer("ip addr add " + kServerIP + "/32 dev lo && ip addr add " + kLanDNS +
                           "/32 dev lo && ip addr add " + kPrivateWeb + "/32 dev lo");
    ASSERT_EQ(r.code, 0) << r.out;
    std::vector<std::string> names = {"e1.quarn.test=198.51.100.2", "e2.quarn.test=198.51.100.3",
                                      "e3.quarn.test=198.51.100.4"};
    // "Who asks me": each resolver names itself.
    names.push_back("whoami.quarn.test=txt:ns " + kBehindResolver);
    behind = std::make_unique<ts::Behind>(*lab, std::vector<std::string>{"198.51.100.2", "198.51.100.3", "198.51.100.4"},
                                          names);
    ASSERT_TRUE(behind->Ok());
    names.back() = "whoami.quarn.test=txt:ns " + kLanDNS;
    lanDNS = std::make_unique<ts::LanResolver>(*lab, kLanDNS, names);
    ASSERT_TRUE(lanDNS->Ok());
    privateWeb = std::make_unique<ts::LabService>(
        lab->Peer(), std::vector<std::string>{"python3", QUARN_LABSERVICES, "http", kPrivateWeb, "80", dir->str()},
        dir->str() + "/private-web.log");
    ASSERT_TRUE(privateWeb->Ok());
    peer.Start(*lab);
    if (HasFatalFailure()) return;

    // The IP echo services stand behind the server and name the server's
    // address, as the real ones do for a client that comes through it.
    {
      ts::NetLab::Inside peer(lab->Peer());
      ASSERT_TRUE(peer.Ok());
      b1 = std::make_unique<testenv::HttpsService>("198.51.100.2");
      b2 = std::make_unique<testenv::HttpsService>("198.51.100.3");
      b3 = std::make_unique<testenv::HttpsService>("198.51.100.4");
    }
    for (auto* s : {b1.get(), b2.get(), b3.get()}) s->Set(testenv::Reply{.body = kServerIP + "\n"});
    ipinfo::ServiceTable& t = opts.services;
    // By name, as the real services are.
    t.external = {b1->NamedURL("e1.quarn.test"), b2->NamedURL("e2.quarn.test"), b3->NamedURL("e3.quarn.test")};
    t.visible = t.external;
    t.systemDNS = kLanDNS + ":53";
    t.whoami = "whoami.quarn.test";
    auto& tm = opts.connect;
    tm.probeWindow = 10000ms;
    tm.probeTCPAddr = ts::kBehindWeb + ":80";

    ASSERT_TRUE(ts::CopyRealXray(data));  // over the stand-in of the lab
  }

  void TearDown() override {
    applab::AppLab::TearDown();  // the application (and its core) first
    b1.reset(), b2.reset(), b3.reset();
    peer.Stop(), privateWeb.reset(), lanDNS.reset(), behind.reset();
  }

  profile::Server stored(const std::function<void(profile::VLESS&)>& change = {}) { return peer.Stored(change); }

  bool connectTo() {
    auto [code, body] = post("/api/xray/start", R"({"id":"r1","protocol":"vless-reality"})");
    EXPECT_EQ(code, 200) << body;
    return code == 200;
  }
  std::string inLab(const std::string& cmd) { return lab->Exec(cmd).out; }
  // The core has made its link and routes.
  bool waitCoreLink() {
    return applab::waitUntil([&] { return inLab("ip -4 route show dev quarn0 2>/dev/null").find("0.0.0.0/1") != std::string::npos; },
                             10s);
  }
  std::string routeTo(const std::string& ip) { return inLab("ip -4 route get " + ip); }
};

}  // namespace realcore
