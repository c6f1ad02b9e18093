#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "clientcfg/share.hpp"
#include "profile/fixture.hpp"

namespace {

// Both values are only letters, digits and hyphens, so they appear verbatim in the expected links;
// no percent-encoding applies to them.
const std::string kUUID = "0f8e2c1a-7b3d-4e5f-9a6b-1c2d3e4f5a6b";
const std::string kPBK = "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5";

profile::Server server(const std::function<void(profile::Server&)>& change) {
  profile::Server s = fixture::FullServer();
  s.Name = "Home VPN";
  change(s);
  return s;
}

// The fields are compared one by one, so a failure names the field that differs rather than
// printing two whole structs.
void expectVLESS(const profile::VLESS& got, const profile::VLESS& want) {
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.UUID, want.UUID);
  EXPECT_EQ(got.Flow, want.Flow);
  EXPECT_EQ(got.PublicKey, want.PublicKey);
  EXPECT_EQ(got.ShortID, want.ShortID);
  EXPECT_EQ(got.SNI, want.SNI);
  EXPECT_EQ(got.Fingerprint, want.Fingerprint);
}

// Covers 26 + 26 + 10 + 4 = 66 characters, the count the every-byte test relies on.
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// True when text is only unreserved characters and %XX with upper-case hex.
bool strictlyEncoded(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (unreserved(text[i])) continue;
    // A '%' needs two characters after it: for "%4" at the end, i = 0 and i + 2 = 2 is not below
    // size 2, so it fails.
    if (text[i] != '%' || i + 2 >= text.size()) return false;
    for (char h : text.substr(i + 1, 2))
      if (!((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'))) return false;
    // Steps over the two hex digits; the loop's ++i then moves past the second one.
    i += 2;
  }
  return true;
}

}  // namespace

// The links are written out by hand, so a changed order of the parameters,
// lower-case hex or a character left unencoded shows here.
TEST(VLESSLink, ExactText) {
  // what labels the failure through SCOPED_TRACE; link is the whole expected text.
  struct Case {
    const char* what;
    profile::Server s;
    std::string link;
  };
  const std::vector<Case> cases = {
      {"ordinary server", server([](auto&) {}),
       "vless://" + kUUID +
           "@203.0.113.5:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com"
           "&fp=chrome&pbk=" + kPBK + "&sid=a1b2c3d4e5f60718&type=tcp#Home%20VPN"},
      {"IPv6 host, reserved characters, empty flow, fingerprint and short id",
       server([](profile::Server& s) {
         // The link must put the IPv6 host in brackets, before ":8443".
         s.Host = "2001:db8::1";
         // Each byte of the UTF-8 name is encoded: the space becomes %20, '#' %23, '&' %26, '?'
         // %3F and '%' %25.
         s.Name = "Дом #1 & ?50%";
         s.VLESS->Port = 8443;
         // Empty flow and fingerprint come out as flow=xtls-rprx-vision and fp=chrome, but an
         // empty short id stays as "sid=".
         s.VLESS->Flow = "";
         s.VLESS->Fingerprint = "";
         s.VLESS->ShortID = "";
         // '+', '/' and '=' of a standard base64 key become %2B, %2F and %3D.
         s.VLESS->PublicKey = "a+b/c=";
       }),
       "vless://" + kUUID +
           "@[2001:db8::1]:8443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com"
           "&fp=chrome&pbk=a%2Bb%2Fc%3D&sid=&type=tcp#%D0%94%D0%BE%D0%BC%20%231%20%26%20%3F50%25"},
      {"no name: the host stands for it", server([](profile::Server& s) { s.Name = ""; }),
       "vless://" + kUUID +
           "@203.0.113.5:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com"
           "&fp=chrome&pbk=" + kPBK + "&sid=a1b2c3d4e5f60718&type=tcp#203.0.113.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto link = clientcfg::VLESSLink(c.s);
    // ASSERT stops the case before *link would be read from a failed result.
    ASSERT_TRUE(link) << link.error().msg;
    EXPECT_EQ(*link, c.link);
  }
}

// Each case changes one thing in the fixture and expects the host, the name and every VLESS field
// back unchanged after writing and parsing.
TEST(VLESSLink, RoundTrip) {
  struct Case {
    const char* what;
    std::function<void(profile::Server&)> change;
  };
  // The blanks around the Cyrillic name must survive, so trimming applies only to the whole link
  // and not to the fragment. "%41%zz" has to be written as %2541%25zz to come back literally.
  const std::vector<Case> cases = {
      {"IPv4 host", [](profile::Server&) {}},
      {"IPv6 host", [](profile::Server& s) { s.Host = "2001:db8::1"; }},
      {"IPv4-mapped IPv6 host", [](profile::Server& s) { s.Host = "::ffff:198.51.100.7"; }},
      {"host name", [](profile::Server& s) { s.Host = "vpn.example.org"; }},
      {"Cyrillic name with spaces", [](profile::Server& s) { s.Name = "  Мой сервер в Хельсинки  "; }},
      {"name with URL characters", [](profile::Server& s) { s.Name = "a#b&c?d%e=f+g/h@i:j[k]"; }},
      {"name that looks like an escape", [](profile::Server& s) { s.Name = "%41%zz"; }},
      {"empty short id", [](profile::Server& s) { s.VLESS->ShortID = ""; }},
      {"standard base64 key", [](profile::Server& s) { s.VLESS->PublicKey = "ab+/cd=="; }},
      {"port 1", [](profile::Server& s) { s.VLESS->Port = 1; }},
      {"port 65535", [](profile::Server& s) { s.VLESS->Port = 65535; }},
      {"other flow and fingerprint",
       [](profile::Server& s) {
         s.VLESS->Flow = "xtls-rprx-vision-udp443";
         s.VLESS->Fingerprint = "firefox";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    profile::Server s = server(c.change);
    auto link = clientcfg::VLESSLink(s);
    ASSERT_TRUE(link) << link.error().msg;
    auto got = clientcfg::ParseVLESSLink(*link);
    // The link is printed too, so a parse failure shows exactly what was written.
    ASSERT_TRUE(got) << got.error().msg << "\n" << *link;
    EXPECT_EQ(got->Host, s.Host);
    EXPECT_EQ(got->Name, s.Name);
    expectVLESS(got->VLESS, *s.VLESS);
  }
}

// An empty flow or fingerprint is written as the value this client connects
// with, so the phone uses the same settings.
TEST(VLESSLink, EmptyFlowAndFingerprintTravelAsTheirDefaults) {
  // Unlike the short id, these two empty fields do not round-trip as empty.
  profile::Server s = server([](profile::Server& s) {
    s.VLESS->Flow = "";
    s.VLESS->Fingerprint = "";
  });
  auto link = clientcfg::VLESSLink(s);
  ASSERT_TRUE(link) << link.error().msg;
  auto got = clientcfg::ParseVLESSLink(*link);
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(got->VLESS.Flow, "xtls-rprx-vision");
  EXPECT_EQ(got->VLESS.Fingerprint, "chrome");
}

TEST(VLESSLink, EveryByteOfTheNameIsEncodedAndComesBack) {
  std::string name;
  // Bytes 1 to 255, 255 in all. Byte 0 is left out because the parser refuses a decoded %00 (see
  // the Errors test).
  for (int b = 1; b < 256; ++b) name += static_cast<char>(b);
  profile::Server s = server([&](profile::Server& s) { s.Name = name; });
  auto link = clientcfg::VLESSLink(s);
  ASSERT_TRUE(link) << link.error().msg;
  // The first '#' is the fragment separator, because every '#' inside the name is encoded.
  const std::string fragment = link->substr(link->find('#') + 1);
  EXPECT_TRUE(strictlyEncoded(fragment)) << fragment;
  // 66 characters stay as they are and the other 189 take three each: 66 + 567 = 633.
  EXPECT_EQ(fragment.size(), 66 + 3 * (255 - 66));  // 66 unreserved characters, the rest as %XX
  auto got = clientcfg::ParseVLESSLink(*link);
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(got->Name, name);
}

// Every message names the fixture's host. A missing VLESS section has its own message, while a
// port outside 1..65535, an empty UUID or an empty key share the "incomplete" one.
TEST(VLESSLink, RefusesServersWithoutCompleteVLESS) {
  struct Case {
    const char* what;
    std::function<void(profile::Server&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no VLESS", [](profile::Server& s) { s.VLESS.reset(); },
       "на сервере 203.0.113.5 не настроен VLESS + REALITY"},
      {"port 0", [](profile::Server& s) { s.VLESS->Port = 0; },
       "на сервере 203.0.113.5 неполные параметры VLESS + REALITY"},
      {"port 65536", [](profile::Server& s) { s.VLESS->Port = 65536; },
       "на сервере 203.0.113.5 неполные параметры VLESS + REALITY"},
      {"no UUID", [](profile::Server& s) { s.VLESS->UUID = ""; },
       "на сервере 203.0.113.5 неполные параметры VLESS + REALITY"},
      {"no public key", [](profile::Server& s) { s.VLESS->PublicKey = ""; },
       "на сервере 203.0.113.5 неполные параметры VLESS + REALITY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto link = clientcfg::VLESSLink(server(c.change));
    // On an unexpected success the produced link is printed.
    ASSERT_FALSE(link) << *link;
    EXPECT_EQ(link.error().msg, c.error);
  }
}

// Links as other programs write them.
TEST(ParseVLESSLink, AcceptsOtherSpellings) {
  // The parser trims blanks and CR/LF around the link and takes the scheme in any case. It accepts
  // an empty "/" path, takes lower-case hex, ignores unknown parameters and empty pieces between
  // ampersands, and accepts type=raw as well as tcp. It keeps '+' as a plus sign and leaves an
  // absent flow empty instead of filling in the default.
  struct Case {
    const char* what;
    std::string link;
    std::string host, name, flow, sid;
    int port;
  };
  const std::vector<Case> cases = {
      {"parameters in another order, lower-case hex, unknown parameters",
       "vless://" + kUUID + "@[2001:db8::2]:2053?type=tcp&sid=ab&pbk=" + kPBK +
           "&spx=%2f&headerType=none&fp=chrome&sni=www.example.com&security=reality&encryption=none"
           "&flow=xtls-rprx-vision#%d0%94%20x",
       "2001:db8::2", "Д x", "xtls-rprx-vision", "ab", 2053},
      {"scheme in capitals, empty path, no flow, sid or name, blanks around",
       " \tVLESS://" + kUUID + "@203.0.113.9:443/?security=reality&pbk=" + kPBK + "\r\n", "203.0.113.9", "", "",
       "", 443},
      {"raw Cyrillic name, plus sign stays, type raw",
       "vless://" + kUUID + "@host.example:8443?security=reality&pbk=" + kPBK + "&type=raw&sid=#Сервер+1",
       "host.example", "Сервер+1", "", "", 8443},
      {"empty parameters and stray ampersands",
       "vless://" + kUUID + "@203.0.113.9:443?&security=reality&&pbk=" + kPBK + "&flow=&sid=&#", "203.0.113.9",
       "", "", "", 443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = clientcfg::ParseVLESSLink(c.link);
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->Name, c.name);
    EXPECT_EQ(got->VLESS.UUID, kUUID);
    EXPECT_EQ(got->VLESS.PublicKey, kPBK);
    EXPECT_EQ(got->VLESS.Port, c.port);
    EXPECT_EQ(got->VLESS.Flow, c.flow);
    EXPECT_EQ(got->VLESS.ShortID, c.sid);
  }
}

// head and tail are a valid link minus the host and port, so each case breaks one part. The
// expected messages show that ports with leading zeros or signs are refused and that security is
// compared case-sensitively. They also show that a repeated pbk is an error, and that a bad %XX is
// reported with its text even inside the UUID.
TEST(ParseVLESSLink, Errors) {
  const std::string tail = "?security=reality&pbk=" + kPBK + "#x";
  const std::string head = "vless://" + kUUID + "@";
  struct Case {
    std::string link;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "ссылка не vless://"},
      {"vmess://" + kUUID + "@203.0.113.5:443" + tail, "ссылка не vless://"},
      {"vless:" + kUUID + "@203.0.113.5:443" + tail, "ссылка не vless://"},
      {kUUID + "@203.0.113.5:443" + tail, "ссылка не vless://"},
      {"vless://203.0.113.5:443" + tail, "в ссылке нет UUID"},
      {"vless://@203.0.113.5:443" + tail, "в ссылке нет UUID"},
      {head + ":443" + tail, "в ссылке нет адреса сервера"},
      {head + "[]:443" + tail, "в ссылке нет адреса сервера"},
      {head + "203.0.113.5" + tail, "в ссылке нет порта"},
      {head + "203.0.113.5:" + tail, "в ссылке нет порта"},
      {head + "[2001:db8::1]" + tail, "в ссылке нет порта"},
      {head + "203.0.113.5:0" + tail, "неверный порт в ссылке: 0"},
      {head + "203.0.113.5:70000" + tail, "неверный порт в ссылке: 70000"},
      {head + "203.0.113.5:65536" + tail, "неверный порт в ссылке: 65536"},
      {head + "203.0.113.5:-443" + tail, "неверный порт в ссылке: -443"},
      {head + "203.0.113.5:44a" + tail, "неверный порт в ссылке: 44a"},
      {head + "203.0.113.5:0000443" + tail, "неверный порт в ссылке: 0000443"},
      {head + "2001:db8::1:443" + tail, "IPv6-адрес в ссылке должен быть в квадратных скобках: 2001:db8::1:443"},
      {head + "[2001:db8::1:443" + tail, "неверный адрес сервера в ссылке: [2001:db8::1:443"},
      {head + "[2001:db8::1]443" + tail, "неверный адрес сервера в ссылке: [2001:db8::1]443"},
      {head + "203.0.113.5:443/path" + tail, "неверный путь в ссылке: /path"},
      {head + "203.0.113.5:443?security=reality&pbk=a%G1b", "неверный код %XX в ссылке: \"%G1\""},
      {head + "203.0.113.5:443" + tail + "%4", "неверный код %XX в ссылке: \"%4\""},
      {head + "203.0.113.5:443" + tail + "%", "неверный код %XX в ссылке: \"%\""},
      {"vless://0f8e%zz@203.0.113.5:443" + tail, "неверный код %XX в ссылке: \"%zz\""},
      {head + "203.0.113.5%00:443" + tail, "недопустимый символ в ссылке"},
      {head + "203.0.113.5:443?security=reality&pbk=a%0Ab", "недопустимый символ в ссылке"},
      {head + "203.0.113.5:443?pbk=" + kPBK, "в ссылке нет параметра security=reality"},
      {head + "203.0.113.5:443?security=tls&pbk=" + kPBK, "ссылка не для REALITY: security=tls"},
      {head + "203.0.113.5:443?security=REALITY&pbk=" + kPBK, "ссылка не для REALITY: security=REALITY"},
      {head + "203.0.113.5:443?security=reality", "в ссылке нет открытого ключа REALITY (pbk)"},
      {head + "203.0.113.5:443?security=reality&pbk=", "в ссылке нет открытого ключа REALITY (pbk)"},
      {head + "203.0.113.5:443?security=reality&pbk=a&pbk=b", "параметр pbk указан в ссылке дважды"},
      {head + "203.0.113.5:443?security=reality&pbk=a&encryption=aes-128-gcm",
       "шифрование aes-128-gcm в ссылке не поддерживается"},
      {head + "203.0.113.5:443?security=reality&pbk=a&type=ws", "транспорт ws в ссылке не поддерживается"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto got = clientcfg::ParseVLESSLink(c.link);
    // Reached only when a broken link parsed; the host it found helps show how.
    ASSERT_FALSE(got) << "parsed, host " << got->Host;
    EXPECT_EQ(got.error().msg, c.error);
  }
}
