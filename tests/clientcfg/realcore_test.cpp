// The client configurations we export, checked by the real proxy core
// (shared/xray/xray beside the repository): the configuration made from a
// server record and the one rebuilt from the server's share link must both be
// accepted by `xray run -test`, and the link must carry the record's values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "clientcfg/clientcfg.hpp"
#include "clientcfg/share.hpp"
#include "keys/keys.hpp"
#include "profile/fixture.hpp"
#include "support/support.hpp"

#ifndef QUARN_REAL_XRAY
#error "QUARN_REAL_XRAY must name the real proxy core"
#endif

namespace {

using ::testing::HasSubstr;

struct Ran {
  int code = -1;
  std::string out;  // output and error output together
};

Ran xray(const std::vector<std::string>& args) {
  base::ProcessOptions o;
  o.argv = {QUARN_REAL_XRAY};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stderrToStdout = true;
  auto r = base::Run(base::Context::Background(), o);
  if (!r) return {-1, r.error().msg};
  return {r->status.Success() ? 0 : (r->status.code == 0 ? -1 : r->status.code), r->out};
}

// `xray run -test` on a configuration text.
Ran check(const testsupport::TempDir& dir, const std::string& name, const std::string& config) {
  std::string path = (dir.path() / name).string();
  if (auto w = base::WriteFileAtomic(path, config); !w) return {-1, w.error().msg};
  return xray({"run", "-test", "-c", path});
}

// The value after "<label>: " in the core's output.
std::string field(const std::string& out, const std::string& label) {
  auto at = out.find(label + ": ");
  if (at == std::string::npos) return {};
  at += label.size() + 2;
  return out.substr(at, out.find('\n', at) - at);
}

class ExportRealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(QUARN_REAL_XRAY, X_OK), 0)
        << "no real proxy core at " << QUARN_REAL_XRAY << " (shared/ must sit beside the repository)";
  }
  // A server record with a fresh key pair of ours whose public half the core
  // itself derived from the private half.
  profile::Server server() {
    auto kp = keys::NewX25519();
    EXPECT_TRUE(kp);
    if (!kp) return {};
    std::string priv = base::Base64Encode(kp->Private, base::B64::RawURL);
    std::string pub = base::Base64Encode(kp->Public, base::B64::RawURL);
    Ran derived = xray({"x25519", "-i", priv});
    EXPECT_EQ(derived.code, 0) << derived.out;
    EXPECT_EQ(field(derived.out, "Password (PublicKey)"), pub) << derived.out;
    profile::Server s = fixture::FullServer();
    s.VLESS->PublicKey = pub;
    auto id = keys::UUIDv4();
    auto sid = keys::ShortID(8);
    EXPECT_TRUE(id && sid);
    if (id) s.VLESS->UUID = *id;
    if (sid) s.VLESS->ShortID = *sid;
    return s;
  }
  testsupport::TempDir dir_{"realcore"};
};

TEST_F(ExportRealCore, ExportedAndSharedConfigurationsPassTheCoreCheck) {
  struct Case {
    const char* what;
    void (*change)(profile::Server&);
  } cases[] = {
      {"IPv4 address, stored flow and fingerprint", [](profile::Server&) {}},
      {"IPv6 address, other port", [](profile::Server& s) {
         s.Host = "2001:db8::5";
         s.Name = "";
         s.VLESS->Port = 8443;
       }},
      {"host name, own domain, empty flow and fingerprint", [](profile::Server& s) {
         s.Host = "vpn.example.com";
         s.Name = "Дом · ноутбук";
         s.VLESS->SNI = "vpn.example.com";
         s.VLESS->Flow = "";
         s.VLESS->Fingerprint = "";
       }},
      {"empty short identifier", [](profile::Server& s) { s.VLESS->ShortID = ""; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    profile::Server s = server();
    c.change(s);
    n++;

    auto cfg = clientcfg::Xray(s, {});
    ASSERT_TRUE(cfg) << cfg.error().msg;
    Ran direct = check(dir_, "server-" + std::to_string(n) + ".json", *cfg);
    EXPECT_EQ(direct.code, 0) << direct.out << "\n" << *cfg;
    EXPECT_THAT(direct.out, HasSubstr("Configuration OK."));

    auto link = clientcfg::VLESSLink(s);
    ASSERT_TRUE(link) << link.error().msg;
    auto share = clientcfg::ParseVLESSLink(*link);
    ASSERT_TRUE(share) << share.error().msg << "\n" << *link;
    EXPECT_EQ(share->Host, s.Host) << *link;
    EXPECT_EQ(share->Name, s.Name.empty() ? s.Host : s.Name) << *link;
    const profile::VLESS& v = share->VLESS;
    EXPECT_EQ(v.Port, s.VLESS->Port);
    EXPECT_EQ(v.UUID, s.VLESS->UUID);
    EXPECT_EQ(v.PublicKey, s.VLESS->PublicKey);
    EXPECT_EQ(v.ShortID, s.VLESS->ShortID);
    EXPECT_EQ(v.SNI, s.VLESS->SNI);
    EXPECT_EQ(v.Flow, s.VLESS->Flow.empty() ? clientcfg::kDefaultFlow : s.VLESS->Flow);
    EXPECT_EQ(v.Fingerprint, s.VLESS->Fingerprint.empty() ? clientcfg::kDefaultFingerprint : s.VLESS->Fingerprint);

    profile::Server rebuilt;
    rebuilt.ID = "srv-from-link";
    rebuilt.Name = share->Name;
    rebuilt.Host = share->Host;
    rebuilt.VLESS = share->VLESS;
    rebuilt.Preferred = profile::kVLESSReality;
    auto again = clientcfg::Xray(rebuilt, {});
    ASSERT_TRUE(again) << again.error().msg;
    Ran fromLink = check(dir_, "link-" + std::to_string(n) + ".json", *again);
    EXPECT_EQ(fromLink.code, 0) << fromLink.out << "\n" << *again;
    EXPECT_THAT(fromLink.out, HasSubstr("Configuration OK."));
    // The same server gives the same outbound, whichever way it came.
    auto outbound = [](const std::string& text) {
      auto j = base::json::J::parse(text, nullptr, false);
      for (const auto& o : j["outbounds"])
        if (o.value("protocol", "") == "vless") return o;
      return base::json::J();
    };
    EXPECT_FALSE(outbound(*cfg).is_null()) << *cfg;
    EXPECT_EQ(outbound(*again), outbound(*cfg));
  }
}

// The check above means something only if the core refuses what it cannot
// use: the same configuration with a public key one byte short.
TEST_F(ExportRealCore, CoreRefusesAPublicKeyOfTheWrongLength) {
  auto cfg = clientcfg::Xray(server(), {});
  ASSERT_TRUE(cfg) << cfg.error().msg;
  auto j = base::json::J::parse(*cfg);
  int changed = 0;
  for (auto& o : j["outbounds"]) {
    if (o.value("protocol", "") != "vless") continue;
    o["streamSettings"]["realitySettings"]["publicKey"] = base::Base64Encode(std::string(31, 'k'), base::B64::RawURL);
    changed++;
  }
  ASSERT_EQ(changed, 1) << *cfg;
  Ran r = check(dir_, "short-key.json", j.dump(2));
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Configuration OK.")));
}

}  // namespace
