// Text helpers, configuration builders and device helpers of provisioning.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "provision/provision.hpp"
#include "provision/state.hpp"

using namespace provision;

namespace {

// Blanks around a line are trimmed, lines without '=' are skipped, a later key wins (A is 2), only
// the first '=' splits and surrounding double quotes are stripped ("x=y"), and an empty value
// still creates the key.
TEST(Helpers, KV) {
  auto m = kv("  A=1 \nnoise\nNAME=\"x=y\"\nA=2\nEMPTY=\n");
  EXPECT_EQ(m["A"], "2");
  EXPECT_EQ(m["NAME"], "x=y");
  EXPECT_TRUE(m.count("EMPTY"));
  EXPECT_FALSE(m.count("noise"));
}

// Lines starting with "E: " are preferred over the rest, and a known cause (here the dpkg lock)
// gets a hint after an em dash.
TEST(Helpers, ExplainKeepsPackageErrorsAndAddsHints) {
  EXPECT_EQ(explain("Reading lists\nE: Could not get lock /var/lib/dpkg/lock-frontend\nDone\n", ""),
            "E: Could not get lock /var/lib/dpkg/lock-frontend — apt занят другим процессом (идёт автообновление), "
            "повторите через несколько минут");
  // Without "E: " lines the last three lines count; stdout only when stderr is blank.
  EXPECT_EQ(explain("  \n", "a\nb\nc\nd\n"), "b | c | d");
  struct Case {
    std::string err, hint;
  } cases[] = {
      {"curl: (6) Could not resolve host: x", "не работает DNS"},
      {"write failed: No space left on device", "закончилось место"},
      {"curl: (22) The requested URL returned error: 403 from github.com", "не может скачать Xray"},
      {"E: Unable to locate package linux-headers-6.1.0-hoster", "нестандартное ядро"},
      {"модуль ядра amneziawg не загрузился:\nmodprobe: FATAL: Module amneziawg not found", "не собрался"},
      {"E: The repository 'https://ppa.launchpadcontent.net/amnezia' does not have a Release file.", "Launchpad"},
      {"E: dpkg was interrupted, you must manually run", "dpkg --configure -a"},
      {"Killed", "не хватает памяти"},
      {"something else", ""},
  };
  // Text with no known cause comes back unchanged; every other case only has to contain its hint.
  for (const auto& c : cases) {
    std::string got = explain(c.err, "");
    if (c.hint.empty())
      EXPECT_EQ(got, "something else");
    else
      EXPECT_NE(got.find(c.hint), std::string::npos) << c.err << " → " << got;
  }
  // 2000 bytes are over the limit: the result is 500 bytes behind a leading ellipsis, which is 3
  // bytes in UTF-8.
  std::string longText(2000, 'x');
  auto cut = explain(longText, "");
  EXPECT_TRUE(base::HasPrefix(cut, "…"));
  EXPECT_EQ(cut.size(), 500 + std::string("…").size());
}

// Each known connection error keeps its text, gains " — " and a hint (with the given port 2222
// where the hint names one) and still wraps the inner error.
TEST(Helpers, ConnectHint) {
  struct Case {
    std::string err, want;
  } cases[] = {
      {"неверный логин или пароль", "проверьте пароль root"},
      {"dial tcp 1.2.3.4:22: i/o timeout", "не отвечает на порту SSH 2222"},
      {"connect: connection refused", "порт 2222 закрыт"},
      {"read: connection reset by peer", "оборвал соединение"},
      {"sshc: unexpected EOF", "оборвал соединение"},
      {"connect: no route to host", "нет маршрута"},
      {"сервер не принимает вход по паролю", "только по ключу"},
  };
  for (const auto& c : cases) {
    auto e = connectHint(base::Error(c.err, "inner"), 2222);
    EXPECT_TRUE(base::HasPrefix(e.msg, c.err + " — ")) << e.msg;
    EXPECT_NE(e.msg.find(c.want), std::string::npos) << e.msg;
    EXPECT_TRUE(e.Is("inner"));
  }
  // Unknown errors and the need-new-password error come back unchanged, the latter keeping its
  // kind.
  EXPECT_EQ(connectHint(base::Error("other"), 22).msg, "other");
  auto np = connectHint(ErrNeedNewPassword(), 22);
  EXPECT_EQ(np.msg, ErrNeedNewPassword().msg);
  EXPECT_TRUE(np.Is(kErrNeedNewPassword));
}

// lastLine returns the last non-blank line with its blanks trimmed: "a\nb\n c \n" gives "c".
TEST(Helpers, SessionProblemAndPasswordExpired) {
  EXPECT_TRUE(passwordExpired("WARNING: Your password has expired.\nYou must change your password now"));
  EXPECT_FALSE(passwordExpired("Permission denied"));
  EXPECT_NE(sessionProblem("You are required to change your password immediately (administrator enforced)")
                .find("смените пароль"),
            std::string::npos);
  EXPECT_EQ(sessionProblem("Please login as the user \"ubuntu\" rather than the user \"root\"."),
            "вход root запрещён: Please login as the user \"ubuntu\" rather than the user \"root\".");
  EXPECT_EQ(sessionProblem("This account is currently not available."), "у пользователя нет командной оболочки (nologin)");
  EXPECT_NE(sessionProblem("  \n").find("пустой ответ"), std::string::npos);
  EXPECT_EQ(lastLine("a\nb\n c \n"), "c");
}

// Mixed case passes; no dot, a leading hyphen, a one-letter or digit-holding last label, an empty
// label or an underscore is rejected with the same message.
TEST(Helpers, ValidateDomain) {
  for (std::string ok : {"My-Vpn.Duckdns.ORG", "a.bc", "x1.example.com"}) EXPECT_TRUE(ValidateDomain(ok)) << ok;
  for (std::string bad : {"localhost", "-a.example.com", "example.c", "example.c0m", "a..com", "a_b.com"}) {
    auto r = ValidateDomain(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().msg, base::Quote(bad) + " — не похоже на имя домена (пример: myvpn.duckdns.org)");
  }
  // 63+1+63+1+63+1+58+4 = 254 bytes is rejected, while the 253-byte name without its first byte
  // passes.
  std::string label(63, 'a');
  std::string n254 = label + "." + label + "." + label + "." + std::string(58, 'a') + ".com";
  ASSERT_EQ(n254.size(), 254u);
  EXPECT_FALSE(ValidateDomain(n254));
  EXPECT_TRUE(ValidateDomain(n254.substr(1)));
}

// defaults trims the domain's blanks and trailing dot and lowercases it; the SNI then follows the
// domain, so it is not marked automatic, while the VLESS port 443 is.
TEST(Helpers, DefaultsAndPlan) {
  Options o;
  o.Host = "1.2.3.4";
  o.VLESS = true;
  o.Domain = " My.Example.COM. ";
  defaults(o);
  EXPECT_EQ(o.Domain, "my.example.com");
  EXPECT_EQ(o.SNI, "my.example.com");
  EXPECT_FALSE(o.sniAuto);
  EXPECT_EQ(o.Port, 22);
  EXPECT_EQ(o.User, "root");
  EXPECT_EQ(o.VLESSPort, 443);
  EXPECT_TRUE(o.vlessPortAuto);
  EXPECT_EQ(o.Name, "1.2.3.4");

  Options v;
  v.VLESS = true;
  // A VLESS-only plan has 10 steps, each pending and carrying the total 10.
  auto plan = Plan(v);
  std::vector<std::string> ids;
  for (const auto& e : plan) {
    ids.push_back(e.ID);
    EXPECT_EQ(e.Status, kPending);
    EXPECT_EQ(e.Total, 10);
  }
  EXPECT_EQ(base::Join(ids, ","), "connect,system,packages,network,ports,sni,xray-install,xray-config,firewall,selftest");
  // Adding AWG, a domain and a client check grows it to 15 steps, "domain" sits at position 5, and
  // Index counts from 1 (the last is 15).
  v.AWG = true;
  v.Domain = "x";
  v.ClientCheck = [](const base::Context&, const profile::Server&) { return base::Result<std::string>("ok"); };
  auto full = Plan(v);
  ASSERT_EQ(full.size(), 15u);
  EXPECT_EQ(full[5].ID, "domain");
  EXPECT_EQ(full[14].Index, 15);
}

// One client, "quarn-client" with the vision flow; the REALITY destination is written as given;
// the first routing rule lists 8 IP entries.
TEST(Configs, XrayServerConfig) {
  auto text = xrayServerConfig(443, "id-1", "priv", "abcd", "my.example.com", "127.0.0.1:8443");
  auto j = nlohmann::json::parse(text);
  const auto& in = j["inbounds"][0];
  EXPECT_EQ(in["port"], 443);
  ASSERT_EQ(in["settings"]["clients"].size(), 1u);
  EXPECT_EQ(in["settings"]["clients"][0]["email"], "quarn-client");
  EXPECT_EQ(in["settings"]["clients"][0]["flow"], "xtls-rprx-vision");
  EXPECT_EQ(in["streamSettings"]["realitySettings"]["dest"], "127.0.0.1:8443");
  EXPECT_EQ(in["streamSettings"]["realitySettings"]["serverNames"], nlohmann::json::array({"my.example.com"}));
  EXPECT_EQ(in["streamSettings"]["realitySettings"]["shortIds"], nlohmann::json::array({"abcd"}));
  EXPECT_EQ(j["outbounds"][0]["tag"], "direct");
  EXPECT_EQ(j["routing"]["rules"][0]["ip"].size(), 8u);
  // Keys sorted by bytes, two blanks of indentation.
  EXPECT_LT(text.find("\"inbounds\""), text.find("\"log\""));
  EXPECT_LT(text.find("\"listen\""), text.find("\"port\""));
  EXPECT_NE(text.find("\n  \"inbounds\": ["), std::string::npos);
}

TEST(Configs, AWGServerConfig) {
  keys::AWGObfuscation o{4, 40, 70, 50, 100, 11, 22, 33, 44};
  auto c = awgServerConfig("SPRIV", "CPUB", "PSK", 51820, "ens3", o);
  EXPECT_EQ(c,
            "[Interface]\nPrivateKey = SPRIV\nAddress = 10.8.0.1/24\nListenPort = 51820\nJc = 4\nJmin = 40\n"
            "Jmax = 70\nS1 = 50\nS2 = 100\nH1 = 11\nH2 = 22\nH3 = 33\nH4 = 44\n"
            "PostUp = iptables -A FORWARD -i %i -j ACCEPT; iptables -A FORWARD -o %i -m state --state "
            "RELATED,ESTABLISHED -j ACCEPT; iptables -t nat -A POSTROUTING -s 10.8.0.0/24 -o ens3 -j MASQUERADE\n"
            "PostDown = iptables -D FORWARD -i %i -j ACCEPT; iptables -D FORWARD -o %i -m state --state "
            "RELATED,ESTABLISHED -j ACCEPT; iptables -t nat -D POSTROUTING -s 10.8.0.0/24 -o ens3 -j MASQUERADE\n"
            "\n[Peer]\nPublicKey = CPUB\nPresharedKey = PSK\nAllowedIPs = 10.8.0.2/32\n");
}

TEST(Configs, NginxAndCertbotHint) {
  auto plain = nginxConfig("my.example.com", false);
  EXPECT_NE(plain.find("    server_name my.example.com;\n"), std::string::npos);
  EXPECT_NE(plain.find("    location / { try_files $uri $uri/ =404; }\n}\n"), std::string::npos);
  EXPECT_EQ(plain.find("8443"), std::string::npos);
  auto tls = nginxConfig("my.example.com", true);
  EXPECT_NE(tls.find("return 301 https://$host$request_uri;"), std::string::npos);
  EXPECT_NE(tls.find("    listen 127.0.0.1:8443 ssl http2;\n"), std::string::npos);
  EXPECT_NE(tls.find("ssl_certificate_key /etc/letsencrypt/live/my.example.com/privkey.pem;"), std::string::npos);
  EXPECT_NE(certbotHint("Timeout during connect (likely firewall problem)").find("порта 80"), std::string::npos);
  EXPECT_NE(certbotHint("DNS problem: NXDOMAIN looking up A").find("не нашёл домен"), std::string::npos);
  EXPECT_NE(certbotHint("too many certificates already issued").find("лимит"), std::string::npos);
  EXPECT_EQ(certbotHint("other"), "");
}

// Outer blanks are trimmed; a run of blanks and dropped signs becomes one hyphen, while a typed
// hyphen stays ("rm -rf" gives "rm--rf"); letters of any alphabet, digits, '_' and '.' are kept;
// nothing left gives "device".
TEST(Device, Tag) {
  EXPECT_EQ(deviceTag("  Мой ноутбук №2  "), "Мой-ноутбук-2");
  EXPECT_EQ(deviceTag("!!!"), "device");
  EXPECT_EQ(deviceTag("Ёлка ёж_a.b"), "Ёлка-ёж_a.b");
  // The cap is 32 characters, not bytes: 40 two-byte "ж" become 32 of them.
  EXPECT_EQ(deviceTag(std::string(40, 'a')), std::string(32, 'a'));
  std::string cyr;
  for (int i = 0; i < 40; i++) cyr += "ж";
  std::string want;
  for (int i = 0; i < 32; i++) want += "ж";
  EXPECT_EQ(deviceTag(cyr), want);
  EXPECT_EQ(deviceTag("a; rm -rf / `x` $(y)"), "a-rm--rf-x-y");
}

// The smallest free host from .2 up is returned; the key is matched in any case and with optional
// blanks, every item of a comma list counts, and commented lines count for nothing.
TEST(Device, NextAWGAddress) {
  EXPECT_EQ(*nextAWGAddress("[Peer]\nAllowedIPs = 10.8.0.2/32\n[Peer]\n  allowedips=10.8.0.3/32\n"), "10.8.0.4/32");
  EXPECT_EQ(*nextAWGAddress("AllowedIPs = 10.8.0.2/32\nAllowedIPs = 10.8.0.4/32\n"), "10.8.0.3/32");
  EXPECT_EQ(*nextAWGAddress("AllowedIPs = 10.8.0.2/32, 10.8.0.5/32\nAllowedIPs = 10.8.0.3/32\n"), "10.8.0.4/32");
  EXPECT_EQ(*nextAWGAddress("AllowedIPs = 10.8.0.2/32, 10.8.0.3/32,10.8.0.4/32\n"), "10.8.0.5/32");
  EXPECT_EQ(*nextAWGAddress("# AllowedIPs = 10.8.0.2/32\n"), "10.8.0.2/32");
  std::string full;
  // With .2 to .254 all taken, all 253 addresses are used, which is an error.
  for (int i = 2; i <= 254; i++) full += base::Sprintf("AllowedIPs = 10.8.0.%d/32\n", i);
  auto r = nextAWGAddress(full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "в сети 10.8.0.0/24 не осталось свободных адресов");
}

// The client is appended to the VLESS inbound on the given port; an empty flow gets the vision
// flow (id-2 shows it), and a port that does not match is an error.
TEST(Device, AddXrayClient) {
  auto base = xrayServerConfig(443, "id-1", "priv", "abcd", "s.example.com", "s.example.com:443");
  auto next = addXrayClient(base, 443, "id-2", "", "quarn-Phone");
  ASSERT_TRUE(next) << next.error().msg;
  auto j = nlohmann::json::parse(*next);
  const auto& clients = j["inbounds"][0]["settings"]["clients"];
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[1]["id"], "id-2");
  EXPECT_EQ(clients[1]["flow"], "xtls-rprx-vision");
  EXPECT_EQ(clients[1]["email"], "quarn-Phone");
  EXPECT_EQ(j["inbounds"][0]["port"], 443);
  auto wrong = addXrayClient(xrayServerConfig(8443, "i", "p", "s", "n", "d"), 443, "x", "", "e");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().msg, "в конфигурации Xray нет входящего VLESS на порту 443");
  // A port given as text matches any port; a missing client list starts empty.
  auto textual = addXrayClient(R"({"inbounds":[{"protocol":"vmess","settings":{}},
      {"protocol":"vless","port":"env:PORT","settings":{"decryption":"none"}}]})",
                               443, "x", "f", "e");
  // An explicitly given flow "f" is used as it is; text that is not JSON is an error.
  ASSERT_TRUE(textual);
  EXPECT_EQ(nlohmann::json::parse(*textual)["inbounds"][1]["settings"]["clients"][0]["flow"], "f");
  EXPECT_FALSE(addXrayClient("{broken", 443, "x", "", "e"));
}

// With only AmneziaWG configured, the check returns its explanation as a success instead of an
// error.
TEST(Check, TCPCheck) {
  profile::Server awgOnly;
  awgOnly.Host = "192.0.2.1";
  awgOnly.AWG = profile::AWG{};
  auto a = TCPCheck(base::Context::Background(), awgOnly);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "TCP-проверка не нужна: настроен только AmneziaWG (UDP проверяется при подключении)");
}

// @NAME@ placeholders are replaced; "#@if x" … "#@end" keeps its lines only when x is requested;
// "$@" and "x@y" are left untouched.
TEST(Scripts, Render) {
  const std::string text =
      "aptq() { apt-get -q \"$@\"; }\n"
      "@BLOCK@\n"
      "#@if a\n"
      "echo A=@PORT@ @PORT@.bak\n"
      "#@end\n"
      "#@if b\n"
      "echo B=@MISSING@\n"
      "#@end\n"
      "echo \"mail me@HOST@ x@y\"";
  // HOST's value contains @PORT@ yet stays literal in the output, and BLOCK's own trailing newline
  // replaces the newline of its marker line.
  ScriptVars vars{{"BLOCK", "line 1\nline 2\n"}, {"PORT", "443"}, {"HOST", "'@PORT@'"}};
  // Marker lines never show; a block line brings its own line ends; values
  // are not read again for placeholders.
  EXPECT_EQ(renderScript("t", text, vars, {"a"}),
            "aptq() { apt-get -q \"$@\"; }\nline 1\nline 2\necho A=443 443.bak\necho \"mail me'@PORT@' x@y\"");
  EXPECT_EQ(renderScript("t", text, vars, {}), "aptq() { apt-get -q \"$@\"; }\nline 1\nline 2\necho \"mail me'@PORT@' x@y\"");
  // Every mistake of the program is loud.
  struct Bad {
    std::string text;
    std::set<std::string> sections;
  };
  // Each misuse throws std::logic_error instead of producing a partial script.
  for (const Bad& b : std::vector<Bad>{
           {text, {"b"}},                        // a kept line without its value
           {text, {"c"}},                        // a section the script lacks
           {"#@if a\nx\n", {"a"}},               // a section without its end
           {"#@if a\n#@if b\n#@end\n", {"a"}},  // a section inside a section
           {"x\n#@end\n", {}},                   // an end without its section
       })
    EXPECT_THROW(renderScript("t", b.text, vars, b.sections), std::logic_error) << b.text;
  // An unknown built-in script name throws as well.
  EXPECT_THROW(scriptText("no-such.sh"), std::logic_error);
  // The built-in files are the files of the source folder, byte for byte.
  EXPECT_EQ(scriptText("prologue.sh"),
            "set -euo pipefail\n"
            "export DEBIAN_FRONTEND=noninteractive LC_ALL=C NEEDRESTART_MODE=a NEEDRESTART_SUSPEND=1\n");
  EXPECT_EQ(scriptText("renew-hook-reload-nginx.sh"), "#!/bin/sh\nsystemctl reload nginx\n");
}

}  // namespace
