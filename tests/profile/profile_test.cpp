/*
 * Tests the server profile: protocol titles, protocol order, the secrets list, validation and the
 * JSON form. Each case starts from fixture::FullServer and changes only what it tests, so the
 * fixture's values reappear in the expected JSON. Errors are compared by exact message, which
 * makes the order of the checks part of what is tested.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/json.hpp"
#include "profile/fixture.hpp"
#include "profile/profile.hpp"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Protocol, Titles) {
  // Known identifiers map to titles; other strings, the empty one included, come back unchanged.
  EXPECT_EQ(profile::Title("vless-reality"), "VLESS + REALITY");
  EXPECT_EQ(profile::Title("amneziawg"), "AmneziaWG");
  EXPECT_EQ(profile::Title("xyz"), "xyz");
  EXPECT_EQ(profile::Title(""), "");
}

TEST(Server, ProtocolsPutThePreferredOneFirst) {
  struct Case {
    bool vless, awg;
    std::string preferred;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {true, true, "amneziawg", {"amneziawg", "vless-reality"}},
      {true, true, "vless-reality", {"vless-reality", "amneziawg"}},
      {true, true, "xyz", {"vless-reality", "amneziawg"}},
      {true, true, "", {"vless-reality", "amneziawg"}},
      {false, true, "vless-reality", {"amneziawg"}},
      {true, false, "amneziawg", {"vless-reality"}},
      {false, false, "amneziawg", {}},
  };
  // Configured sections are listed VLESS first; a Preferred naming a configured protocol moves it
  // to the front, while an unknown, empty or unconfigured one changes nothing.
  for (const auto& c : cases) {
    auto s = fixture::FullServer();
    if (!c.vless) s.VLESS.reset();
    if (!c.awg) s.AWG.reset();
    s.Preferred = c.preferred;
    EXPECT_EQ(s.Protocols(), c.want) << c.vless << c.awg << " " << c.preferred;
  }
}

TEST(Server, SecretsListsEveryKeyAndIdentifierButNoEmptyText) {
  auto s = fixture::FullServer();
  // Order: VLESS UUID, public key, short id, then AWG client private key, preshared key, server
  // public key; host and host key are left out.
  EXPECT_THAT(s.Secrets(), ElementsAre(s.VLESS->UUID, s.VLESS->PublicKey, s.VLESS->ShortID, s.AWG->ClientPrivateKey,
                                       s.AWG->PresharedKey, s.AWG->ServerPublicKey));
  // An empty preshared key would make every text "contain" the secret.
  s.AWG->PresharedKey.clear();
  s.VLESS.reset();
  EXPECT_THAT(s.Secrets(), ElementsAre(s.AWG->ClientPrivateKey, s.AWG->ServerPublicKey));
  s.AWG.reset();
  EXPECT_THAT(s.Secrets(), IsEmpty());
}

TEST(Server, ValidateRules) {
  using S = profile::Server;
  // Incomplete sections give one fixed message each, whatever field is missing.
  const char* vlessBad = "неполные параметры VLESS + REALITY";
  const char* awgBad = "неполные параметры AmneziaWG";
  struct Case {
    const char* name;
    std::function<void(S&)> change;
    const char* err;  // nullptr: valid
  };
  const Case cases[] = {
      {"complete", [](S&) {}, nullptr},
      {"only VLESS", [](S& s) { s.AWG.reset(); }, nullptr},
      {"only AWG", [](S& s) { s.VLESS.reset(); }, nullptr},
      {"optional members empty",
       [](S& s) {
         // All of these may be empty or zero and the server still validates, unlike port, UUID,
         // PublicKey and SNI.
         s.VLESS->Flow.clear(), s.VLESS->ShortID.clear(), s.VLESS->Fingerprint.clear();
         s.AWG->PresharedKey.clear(), s.AWG->DNS.clear(), s.AWG->MTU = 0;
       },
       nullptr},
      {"no host", [](S& s) { s.Host.clear(); }, "не указан адрес сервера"},
      {"no protocol", [](S& s) { s.VLESS.reset(), s.AWG.reset(); }, "на сервере не настроен ни один протокол"},
      {"host before protocols", [](S& s) { s.Host.clear(), s.VLESS.reset(), s.AWG.reset(); }, "не указан адрес сервера"},
      {"VLESS port 0", [](S& s) { s.VLESS->Port = 0; }, vlessBad},
      {"VLESS port 65536", [](S& s) { s.VLESS->Port = 65536; }, vlessBad},
      {"VLESS port 65535", [](S& s) { s.VLESS->Port = 65535; }, nullptr},
      {"VLESS without UUID", [](S& s) { s.VLESS->UUID.clear(); }, vlessBad},
      {"VLESS without public key", [](S& s) { s.VLESS->PublicKey.clear(); }, vlessBad},
      {"VLESS without SNI", [](S& s) { s.VLESS->SNI.clear(); }, vlessBad},
      {"VLESS before AWG", [](S& s) { s.VLESS->SNI.clear(), s.AWG->Port = 0; }, vlessBad},
      {"AWG port 0", [](S& s) { s.AWG->Port = 0; }, awgBad},
      {"AWG port negative", [](S& s) { s.AWG->Port = -1; }, awgBad},
      {"AWG port 65536", [](S& s) { s.AWG->Port = 65536; }, awgBad},
      {"AWG without server key", [](S& s) { s.AWG->ServerPublicKey.clear(); }, awgBad},
      {"AWG without client key", [](S& s) { s.AWG->ClientPrivateKey.clear(); }, awgBad},
      {"AWG without address", [](S& s) { s.AWG->ClientAddress.clear(); }, awgBad},
      {"AWG incomplete before obfuscation", [](S& s) { s.AWG->Port = 0, s.AWG->Obf.Jc = 0; }, awgBad},
      {"AWG obfuscation S2 = S1 + 56", [](S& s) { s.AWG->Obf.S1 = 20, s.AWG->Obf.S2 = 76; },
       "AmneziaWG: S1+56 не должно равняться S2"},
      {"AWG obfuscation H repeated", [](S& s) { s.AWG->Obf.H4 = s.AWG->Obf.H1; }, "AmneziaWG: H1..H4 должны быть разными"},
  };
  for (const auto& c : cases) {
    auto s = fixture::FullServer();
    c.change(s);
    auto r = s.Validate();
    if (!c.err) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().msg;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().msg, c.err) << c.name;
    }
  }
  // The obfuscation error stays attached as the cause.
  auto s = fixture::FullServer();
  s.AWG->Obf.Jc = 0;
  auto r = s.Validate();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().cause);
  // The cause holds the record's message without the prefix.
  EXPECT_EQ(r.error().cause->msg, "Jc=0 вне 1..128");
}

TEST(ServerJSON, ProfileFileForm) {
  auto s = fixture::FullServer();
  // An empty preshared key is left out of the output below rather than written as an empty string.
  s.AWG->PresharedKey.clear();
  // Indented by two spaces per level, keys in lower camel case, arrays one element per line.
  EXPECT_EQ(base::json::MarshalIndent(s), R"({
  "id": "srv-1700000000123456789",
  "name": "203.0.113.5",
  "host": "203.0.113.5",
  "createdAt": "2024-03-05T10:20:30.1234Z",
  "hostKey": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGhvc3RrZXk",
  "vless": {
    "port": 443,
    "uuid": "0f8e2c1a-7b3d-4e5f-9a6b-1c2d3e4f5a6b",
    "flow": "xtls-rprx-vision",
    "publicKey": "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5",
    "shortId": "a1b2c3d4e5f60718",
    "sni": "www.example.com",
    "fingerprint": "chrome"
  },
  "awg": {
    "port": 51820,
    "serverPublicKey": "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=",
    "clientPrivateKey": "Y2lxOD26SBIwkMJqzQLzh0I4IREpRJN9eANsURkhixa=",
    "clientAddress": "10.8.0.2/32",
    "dns": [
      "1.1.1.1",
      "8.8.8.8"
    ],
    "mtu": 1380,
    "obfuscation": {
      "jc": 5,
      "jmin": 50,
      "jmax": 1000,
      "s1": 42,
      "s2": 77,
      "h1": 1234567,
      "h2": 2345678,
      "h3": 3456789,
      "h4": 4567890
    }
  },
  "preferred": "vless-reality",
  "auto": true
})");

  // Absent VLESS and AWG are left out, while empty strings, false and the year-1 zero time are
  // written.
  profile::Server bare;
  bare.Host = "h";
  EXPECT_EQ(base::json::Marshal(bare),
            R"({"id":"","name":"","host":"h","createdAt":"0001-01-01T00:00:00Z","preferred":"","auto":false})");
}

TEST(ServerJSON, ReadingIgnoresCaseAndUnknownMembersAndRoundTrips) {
  auto want = fixture::FullServer();
  profile::Server back;
  // A full round trip must give the same compact JSON.
  ASSERT_TRUE(base::json::Unmarshal(base::json::MarshalIndent(want), back));
  EXPECT_EQ(base::json::Marshal(back), base::json::Marshal(want));

  profile::Server s;
  // Names match ignoring case, unknown members are skipped, null leaves vless unset and dns empty,
  // and 4294967295 fits the 32-bit h1.
  auto r = base::json::Unmarshal(R"({"HOST":"198.51.100.7","Extra":{"x":1},"vless":null,
      "AWG":{"Port":51820,"ServerPublicKey":"a","clientprivatekey":"b","clientAddress":"10.8.0.3/32",
             "dns":null,"Obfuscation":{"JC":4,"h1":4294967295}},"Preferred":"amneziawg"})",
                                 s);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(s.Host, "198.51.100.7");
  EXPECT_FALSE(s.VLESS);
  ASSERT_TRUE(s.AWG);
  EXPECT_EQ(s.AWG->Port, 51820);
  EXPECT_EQ(s.AWG->ClientPrivateKey, "b");
  EXPECT_THAT(s.AWG->DNS, IsEmpty());
  EXPECT_EQ(s.AWG->Obf.Jc, 4);
  EXPECT_EQ(s.AWG->Obf.H1, 4294967295u);
  EXPECT_EQ(s.Preferred, "amneziawg");

  // An H value beyond 32 bits is a reading error, not a silent truncation.
  profile::Server t;
  // 4294967296 is 2^32, one past the uint32 range.
  EXPECT_FALSE(base::json::Unmarshal(R"({"awg":{"obfuscation":{"h1":4294967296}}})", t));
}
