// The proxy server configuration that the set-up installs, run by the real
// core (shared/xray/xray) as the server in the lab's peer namespace: it passes
// the core's own check, REALITY shows strangers the cover site's certificate,
// a client with the exported settings fetches through it, and a device added
// later gets in with its own id while an unknown id stays out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "clientcfg/clientcfg.hpp"
#include "keys/keys.hpp"
#include "provision/provision.hpp"
#include "support/netlab.hpp"
#include "support/xraylab.hpp"

namespace {

namespace fs = std::filesystem;
using base::json::J;
using ::testing::HasSubstr;
using testsupport::LabService;
using testsupport::NetLab;

// What the set-up step makes of the options (see stepXrayConfig).
struct Install {
  std::string domain;  // empty: a camouflage site
  std::string sni;
  int port = 0;
  std::string dest() const { return domain.empty() ? sni + ":443" : "127.0.0.1:8443"; }
};

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

// A hosts file that only processes started with `ip netns exec <ns>` see, so a
// name resolves inside that namespace and nowhere else; removed when it goes.
class NetnsHosts {
 public:
  NetnsHosts(const std::string& ns, const std::string& lines) : dir_("/etc/netns/" + ns) {
    std::error_code ec;
    madeTop_ = !fs::exists("/etc/netns", ec);
    made_ = fs::create_directories(dir_, ec);
    ok_ = !ec && base::WriteFileAtomic(dir_ + "/hosts", "127.0.0.1 localhost\n" + lines).has_value();
  }
  ~NetnsHosts() {
    std::error_code ec;
    fs::remove(dir_ + "/hosts", ec);
    if (made_) fs::remove(dir_, ec);
    if (madeTop_) fs::remove("/etc/netns", ec);  // only when empty
  }
  bool Ok() const { return ok_; }

 private:
  std::string dir_;
  bool madeTop_ = false, made_ = false, ok_ = false;
};

// A web host "behind the server": an address of the peer namespace's loopback
// serving files over HTTP, which only connections made inside the peer
// namespace (the server's own) reach; whatever comes over a link is dropped.
class WebBehind {
 public:
  static constexpr const char* kAddr = "203.0.113.80";
  explicit WebBehind(const NetLab& lab) : lab_(lab) {
    auto r = lab.ExecPeer(std::string("ip addr add ") + kAddr +
                          "/32 dev lo && nft add table inet quarnweb && nft add chain inet quarnweb in "
                          "'{ type filter hook input priority 0; }' && nft add rule inet quarnweb in iifname != lo "
                          "ip daddr " + kAddr + " drop");
    EXPECT_EQ(r.code, 0) << r.out;
    if (r.code != 0) return;
    fs::create_directories(dir_.str() + "/www");
    svc_ = std::make_unique<LabService>(
        lab.Peer(), std::vector<std::string>{"python3", QUARN_LABSERVICES, "http", kAddr, "80", dir_.str() + "/www"},
        dir_.str() + "/log");
  }
  bool Ok() const { return svc_ && svc_->Ok(); }
  // A file of random bytes at http://<kAddr>/<name>; its sha256.
  std::string AddFile(const std::string& name, size_t bytes) {
    std::string path = dir_.str() + "/www/" + name;
    auto r = lab_.ExecPeer(base::Sprintf("head -c %d /dev/urandom > '%s' && sha256sum '%s'", bytes, path, path));
    EXPECT_EQ(r.code, 0) << r.out;
    return r.out.substr(0, r.out.find(' '));
  }

 private:
  const NetLab& lab_;
  testsupport::TempDir dir_{"web-behind"};
  std::unique_ptr<LabService> svc_;
};

class RealCoreServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testsupport::RealXray().empty()) << "no real proxy core at " << QUARN_REAL_XRAY;
    std::string why;
    if (!testsupport::NetLabAvailable(&why)) GTEST_SKIP() << why;
    lab_ = std::make_unique<NetLab>();
    ASSERT_TRUE(lab_->Ok());
    // A default route through the peer: the lab could reach any address there directly.
    ASSERT_TRUE(lab_->AddUplink("up0", 1, 100));
    server_ = lab_->PeerIPv4(1);
    ASSERT_TRUE(testsupport::CopyRealXray(dir_.str(), "xray"));
    auto kp = keys::NewX25519();
    ASSERT_TRUE(kp);
    priv_ = base::Base64Encode(kp->Private, base::B64::RawURL);
    pub_ = base::Base64Encode(kp->Public, base::B64::RawURL);
    auto sid = keys::ShortID(8);
    ASSERT_TRUE(sid);
    sid_ = *sid;
  }

  std::string newID() {
    auto id = keys::UUIDv4();
    EXPECT_TRUE(id);
    return id ? *id : std::string();
  }

  // The file at path must pass the core's own check.
  void expectAccepted(const std::string& path) {
    auto r = testsupport::XrayCheck(path);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Configuration OK."));
  }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_.str() + "/" + name;
    EXPECT_TRUE(base::WriteFileAtomic(path, text));
    return path;
  }

  // The certificate a plain TLS client (not ours, from the lab) is shown by
  // whatever listens on the server's port, as a lower-case sha256 hex.
  std::string strangerSees(int port, const std::string& sni) {
    auto r = lab_->Exec(base::Sprintf(
        "timeout 10 openssl s_client -connect %s:%d -servername %s </dev/null 2>/dev/null"
        " | openssl x509 -noout -fingerprint -sha256",
        server_, port, sni));
    std::string hex;
    for (char c : r.out.substr(r.out.find('=') + 1))
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
    return r.code == 0 ? hex : "openssl: " + r.out;
  }

  // A real core in the lab as the client with id: a SOCKS inbound on
  // 127.0.0.1:socksPort and, as its way out, the outbound of the
  // configuration we export for the server.
  std::unique_ptr<LabService> client(const Install& s, const std::string& id, int socksPort) {
    profile::Server srv;
    srv.ID = "srv-lab";
    srv.Name = srv.Host = server_;
    srv.VLESS = profile::VLESS{.Port = s.port,
                               .UUID = id,
                               .Flow = "xtls-rprx-vision",
                               .PublicKey = pub_,
                               .ShortID = sid_,
                               .SNI = s.sni,
                               .Fingerprint = "chrome"};
    srv.Preferred = profile::kVLESSReality;
    auto exported = clientcfg::Xray(srv, {});
    EXPECT_TRUE(exported);
    if (!exported) return nullptr;
    J out, whole = J::parse(*exported);
    for (const auto& o : whole["outbounds"])
      if (o.value("protocol", "") == "vless") out = o;
    EXPECT_FALSE(out.is_null()) << *exported;
    J cfg = {{"log", {{"loglevel", "info"}}},
             {"inbounds", J::array({{{"listen", "127.0.0.1"},
                                     {"port", socksPort},
                                     {"protocol", "socks"},
                                     {"settings", {{"udp", false}}}}})},
             {"outbounds", J::array({out})}};
    std::string name = base::Sprintf("client-%d", socksPort);
    std::string path = write(name + ".json", cfg.dump(2));
    expectAccepted(path);
    auto c = std::make_unique<LabService>(lab_->Name(), std::vector<std::string>{dir_.str() + "/xray", "run", "-c", path},
                                          dir_.str() + "/" + name + ".log", socksPort);
    EXPECT_TRUE(c->Ok()) << c->Log();
    return c;
  }

  // sha256 of what the client fetches from the web host behind the server.
  std::string fetch(int socksPort, const std::string& file) {
    auto r = lab_->Exec(base::Sprintf("curl -sS --max-time 15 --socks5-hostname 127.0.0.1:%d http://%s/%s | sha256sum",
                                      socksPort, WebBehind::kAddr, file));
    return r.out.substr(0, r.out.find(' '));
  }

  testsupport::TempDir dir_{"realcore-server"};
  std::unique_ptr<NetLab> lab_;
  std::string server_, priv_, pub_, sid_;
};

// With a camouflage site REALITY's destination is "<site>:443", resolved by
// the server; here the name resolves to the cover site only inside the peer
// namespace. With an own domain it is the local web server on 127.0.0.1:8443.
TEST_F(RealCoreServer, InstalledConfigurationServesClientsAndShowsStrangersTheCover) {
  const Install cases[] = {
      // The cover holds port 443 of the same namespace here, so the proxy takes
      // the port the set-up moves to when 443 is busy.
      {.domain = "", .sni = provision::camouflageSites.front(), .port = 2053},
      {.domain = "vpn.example.com", .sni = "vpn.example.com", .port = 443},
  };
  WebBehind behind(*lab_);
  ASSERT_TRUE(behind.Ok());
  std::string sum = behind.AddFile("page.bin", 200000);
  int socks = 10800;
  for (const auto& s : cases) {
    SCOPED_TRACE(s.domain.empty() ? "camouflage site " + s.sni : "own domain " + s.domain);
    std::string id = newID();
    std::string cfg = provision::xrayServerConfig(s.port, id, priv_, sid_, s.sni, s.dest());
    expectAccepted(write("server-" + s.sni + ".json", cfg));

    std::unique_ptr<NetnsHosts> hosts;
    std::unique_ptr<testsupport::CoverSite> cover;
    if (s.domain.empty()) {
      hosts = std::make_unique<NetnsHosts>(lab_->Peer(), server_ + " " + s.sni + "\n");
      ASSERT_TRUE(hosts->Ok());
      cover = std::make_unique<testsupport::CoverSite>(lab_->Peer(), server_, 443, std::vector<std::string>{s.sni});
    } else {
      cover = std::make_unique<testsupport::CoverSite>(lab_->Peer(), "127.0.0.1", 8443,
                                                       std::vector<std::string>{s.domain});
    }
    ASSERT_TRUE(cover->Ok());

    testsupport::XrayServer core(*lab_, testsupport::LabServerConfig(cfg), s.port);
    ASSERT_TRUE(core.Ok()) << core.Log();

    // Strangers: the cover's certificate, for the configured name and for another.
    EXPECT_EQ(strangerSees(s.port, s.sni), cover->Fingerprint()) << core.Log();
    EXPECT_EQ(strangerSees(s.port, "other.example.org"), cover->Fingerprint()) << core.Log();
    // The web host is not reachable from the lab except through the server.
    EXPECT_NE(lab_->Exec(std::string("curl -sS --max-time 3 http://") + WebBehind::kAddr + "/page.bin").code, 0);

    auto c = client(s, id, ++socks);
    ASSERT_TRUE(c && c->Ok());
    EXPECT_EQ(fetch(socks, "page.bin"), sum) << c->Log() << "\n--- server ---\n" << core.Log();
  }
}

// A device added later: the file with both clients passes the check, the
// restarted core lets each id in and refuses one it does not know.
TEST_F(RealCoreServer, AddedDeviceGetsInWithItsOwnID) {
  const Install s{.domain = "vpn.example.com", .sni = "vpn.example.com", .port = 443};
  testsupport::CoverSite cover(lab_->Peer(), "127.0.0.1", 8443, {s.domain});
  ASSERT_TRUE(cover.Ok());
  WebBehind behind(*lab_);
  ASSERT_TRUE(behind.Ok());
  std::string sum = behind.AddFile("file.bin", 100000);

  std::string first = newID(), second = newID(), stranger = newID();
  std::string cfg = provision::xrayServerConfig(s.port, first, priv_, sid_, s.sni, s.dest());
  testsupport::XrayServer core(*lab_, testsupport::LabServerConfig(cfg), s.port);
  ASSERT_TRUE(core.Ok()) << core.Log();

  auto added = provision::addXrayClient(cfg, s.port, second, "xtls-rprx-vision", "quarn-Телефон");
  ASSERT_TRUE(added) << added.error().msg;
  J doc = J::parse(*added);
  ASSERT_EQ(doc["inbounds"][0]["settings"]["clients"].size(), 2u);
  EXPECT_EQ(doc["inbounds"][0]["settings"]["clients"][1]["id"], second);
  expectAccepted(write("added.json", *added));
  ASSERT_TRUE(core.Restart(testsupport::LabServerConfig(*added))) << core.Log();

  auto one = client(s, first, 10901);
  auto two = client(s, second, 10902);
  auto three = client(s, stranger, 10903);
  ASSERT_TRUE(one && two && three);
  EXPECT_EQ(fetch(10901, "file.bin"), sum) << one->Log() << "\n--- server ---\n" << core.Log();
  EXPECT_EQ(fetch(10902, "file.bin"), sum) << two->Log() << "\n--- server ---\n" << core.Log();
  EXPECT_NE(fetch(10903, "file.bin"), sum) << three->Log() << "\n--- server ---\n" << core.Log();
  // The server's access log: both devices by their names, the stranger turned away.
  std::string log = core.Log();
  EXPECT_THAT(log, HasSubstr(std::string("accepted tcp:") + WebBehind::kAddr + ":80 [vless-reality >> direct] email: quarn-client"));
  EXPECT_THAT(log, HasSubstr(std::string("accepted tcp:") + WebBehind::kAddr + ":80 [vless-reality >> direct] email: quarn-Телефон"));
  EXPECT_THAT(log, HasSubstr("rejected  proxy/vless/encoding: invalid request user id: " + stranger));
}

}  // namespace
