/*
 * Tests for clientcfg::Xray, which builds the proxy core's JSON configuration from a server
 * profile and XrayOptions. Two tests compare the whole text with golden(), which pins key order,
 * two-space indentation and the exact values. The others parse the output with base::json and look
 * only at the parts that given options or profile values change. Refusal and escaping of awkward
 * strings are checked as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "clientcfg/clientcfg.hpp"
#include "profile/fixture.hpp"

using ::testing::HasSubstr;

namespace {

// The whole configuration for the fixture with default options; the parts
// that depend on the options are put in by the caller.
std::string golden(const std::string& host, const std::string& flow, const std::string& fingerprint, bool ipv4Only) {
  // With two items the array spans lines, so the second string carries its own newline and
  // indentation to match the printed layout.
  const std::string gateway = ipv4Only ? R"("172.19.0.1/30")" : R"("172.19.0.1/30",
          "fdfe:dcba:9876::1/126")";
  const std::string routes = ipv4Only ? R"("0.0.0.0/0")" : R"("0.0.0.0/0",
          "::/0")";
  // Keys appear in alphabetical order at every level. The comparison is byte for byte, so any
  // change of spacing or order in the writer fails here.
  return R"({
  "dns": {
    "queryStrategy": ")" + std::string(ipv4Only ? "UseIPv4" : "UseIP") + R"(",
    "servers": [
      "1.1.1.1",
      "8.8.8.8"
    ],
    "tag": "dns-module"
  },
  "inbounds": [
    {
      "port": 0,
      "protocol": "tun",
      "settings": {
        "autoOutboundsInterface": "auto",
        "autoSystemRoutingTable": [
          )" + routes + R"(
        ],
        "autoSystemWfpBlockLeak": [
          "dns",
          "misconfigtun"
        ],
        "desc": "QUARN VPN",
        "dns": [
          "1.1.1.1",
          "8.8.8.8"
        ],
        "gateway": [
          )" + gateway + R"(
        ],
        "mtu": 1500,
        "name": "quarn0"
      },
      "sniffing": {
        "destOverride": [
          "http",
          "tls",
          "quic"
        ],
        "enabled": true,
        "routeOnly": true
      },
      "tag": "tun"
    }
  ],
  "log": {
    "loglevel": "info"
  },
  "outbounds": [
    {
      "protocol": "vless",
      "settings": {
        "vnext": [
          {
            "address": ")" + host + R"(",
            "port": 443,
            "users": [
              {
                "encryption": "none",
                "flow": ")" + flow + R"(",
                "id": "0f8e2c1a-7b3d-4e5f-9a6b-1c2d3e4f5a6b"
              }
            ]
          }
        ]
      },
      "streamSettings": {
        "network": "raw",
        "realitySettings": {
          "fingerprint": ")" + fingerprint + R"(",
          "publicKey": "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5",
          "serverName": "www.example.com",
          "shortId": "a1b2c3d4e5f60718"
        },
        "security": "reality"
      },
      "tag": "proxy"
    },
    {
      "protocol": "freedom",
      "tag": "direct"
    },
    {
      "protocol": "blackhole",
      "tag": "block"
    },
    {
      "protocol": "dns",
      "proxySettings": {
        "tag": "proxy"
      },
      "settings": {
        "rewriteAddress": "1.1.1.1",
        "rewritePort": 53,
        "rules": [
          {
            "action": "direct",
            "qType": "16"
          }
        ]
      },
      "tag": "dns-out"
    }
  ],
  "routing": {
    "domainStrategy": "AsIs",
    "rules": [
      {
        "inboundTag": [
          "dns-module"
        ],
        "outboundTag": "proxy",
        "type": "field"
      },
      {
        "inboundTag": [
          "tun"
        ],
        "outboundTag": "dns-out",
        "port": "53",
        "type": "field"
      },
      {
        "inboundTag": [
          "tun"
        ],
        "network": "udp",
        "outboundTag": "block",
        "port": "443",
        "type": "field"
      },
      {
        "inboundTag": [
          "tun"
        ],
        "ip": [
          "224.0.0.0/4",
          "255.255.255.255/32",
          "ff00::/8",
          "fe80::/10"
        ],
        "outboundTag": "block",
        "type": "field"
      },
      {
        "inboundTag": [
          "tun"
        ],
        "ip": [
          "10.0.0.0/8",
          "172.16.0.0/12",
          "192.168.0.0/16",
          "169.254.0.0/16",
          "127.0.0.0/8",
          "fc00::/7",
          "::1/128"
        ],
        "outboundTag": "direct",
        "type": "field"
      },
      {
        "inboundTag": [
          "tun"
        ],
        "network": "tcp,udp",
        "outboundTag": "proxy",
        "type": "field"
      }
    ]
  }
})";
}

}  // namespace

TEST(Xray, GoldenWithDefaultOptions) {
  auto s = fixture::FullServer();
  auto out = clientcfg::Xray(s, {});
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_EQ(*out, golden("203.0.113.5", "xtls-rprx-vision", "chrome", false));
  // Same input, same bytes.
  EXPECT_EQ(*clientcfg::Xray(s, {}), *out);
}

// As in the share link, an empty flow and fingerprint become xtls-rprx-vision and chrome. IPv4Only
// drops the IPv6 gateway and the ::/0 route and sets queryStrategy to UseIPv4.
TEST(Xray, GoldenIPv4OnlyWithEmptyFlowAndFingerprint) {
  auto s = fixture::FullServer();
  s.VLESS->Flow.clear();
  s.VLESS->Fingerprint.clear();
  auto out = clientcfg::Xray(s, {.IPv4Only = true});
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_EQ(*out, golden("203.0.113.5", "xtls-rprx-vision", "chrome", true));
}

// The single-argument call uses default options. The IPv6 host is written without brackets, and an
// unknown flow passes through unchecked.
TEST(Xray, ProfileValuesAreTakenAsStored) {
  auto s = fixture::FullServer();
  s.Host = "2001:db8::1";
  s.VLESS->Flow = "custom-flow";
  s.VLESS->Fingerprint = "firefox";
  auto out = clientcfg::Xray(s);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, golden("2001:db8::1", "custom-flow", "firefox", false));
}

// The golden output has no access or error key, so the log paths appear only when set.
TEST(Xray, OptionsReplaceDefaults) {
  auto s = fixture::FullServer();
  clientcfg::XrayOptions o{.TunName = "tun7",
                           .MTU = 1400,
                           .DNS = {"9.9.9.9"},
                           .LogLevel = "debug",
                           .AccessLog = "/run/a.log",
                           .ErrorLog = "/run/e.log"};
  auto out = clientcfg::Xray(s, o);
  ASSERT_TRUE(out);
  auto j = *base::json::Parse(*out);
  const auto& set = j["inbounds"][0]["settings"];
  EXPECT_EQ(set["name"], "tun7");
  EXPECT_EQ(set["mtu"], 1400);
  EXPECT_EQ(set["dns"].dump(), R"(["9.9.9.9"])");
  EXPECT_EQ(j["log"].dump(), R"({"access":"/run/a.log","error":"/run/e.log","loglevel":"debug"})");
  // The core's own resolvers do not follow the adapter's DNS.
  EXPECT_EQ(j["dns"]["servers"].dump(), R"(["1.1.1.1","8.8.8.8"])");
}

TEST(Xray, SplitDefaultAsksForHalvesOfBothAddressSpaces) {
  auto s = fixture::FullServer();
  struct Case {
    bool ipv4Only;
    const char* routes;
  } cases[] = {
      {false, R"(["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"])"},
      {true, R"(["0.0.0.0/1","128.0.0.0/1"])"},
  };
  for (const auto& c : cases) {
    auto out = clientcfg::Xray(s, {.IPv4Only = c.ipv4Only, .SplitDefault = true});
    ASSERT_TRUE(out);
    auto j = *base::json::Parse(*out);
    EXPECT_EQ(j["inbounds"][0]["settings"]["autoSystemRoutingTable"].dump(), c.routes) << c.ipv4Only;
  }
}

// The refusal names the server by its host, with the same text the share link uses.
TEST(Xray, ServerWithoutVlessIsRefusedByHost) {
  auto s = fixture::FullServer();
  s.VLESS.reset();
  auto out = clientcfg::Xray(s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().msg, "на сервере 203.0.113.5 не настроен VLESS + REALITY");
}

// The SNI holds a quote, a comma, a colon and a newline, which could end the JSON string early if
// written raw.
TEST(Xray, ValuesWithQuotesOrLineBreaksStayInsideTheirStrings) {
  auto s = fixture::FullServer();
  s.VLESS->SNI = "a\",\"x\":\"y\n<b>";
  auto out = clientcfg::Xray(s);
  ASSERT_TRUE(out);
  auto j = *base::json::Parse(*out);
  EXPECT_EQ(j["outbounds"][0]["streamSettings"]["realitySettings"]["serverName"], s.VLESS->SNI);
  EXPECT_THAT(*out, HasSubstr(R"("serverName": "a\",\"x\":\"y\n\u003cb\u003e")"));
}
