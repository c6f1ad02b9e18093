/*
 * Builds AmneziaWG client configuration text from fixture servers and compares it with golden
 * text. It also checks which servers or values are refused, and the exact error messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clientcfg/clientcfg.hpp"
#include "profile/fixture.hpp"

TEST(AWG, GoldenWithDefaults) {
  auto out = clientcfg::AWG(fixture::FullServer(), {}, 0);
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_EQ(*out,
            "[Interface]\n"
            "PrivateKey = Y2lxOD26SBIwkMJqzQLzh0I4IREpRJN9eANsURkhixa=\n"
            "Address = 10.8.0.2/32\n"
            "DNS = 1.1.1.1, 8.8.8.8\n"
            "MTU = 1380\n"
            "Jc = 5\n"
            "Jmin = 50\n"
            "Jmax = 1000\n"
            "S1 = 42\n"
            "S2 = 77\n"
            "H1 = 1234567\n"
            "H2 = 2345678\n"
            "H3 = 3456789\n"
            "H4 = 4567890\n"
            "\n"
            "[Peer]\n"
            "PublicKey = c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=\n"
            "PresharedKey = cHJlc2hhcmVkLWtleS0zMi1ieXRlcy1sb25nLXh4eHg=\n"
            "Endpoint = 203.0.113.5:51820\n"
            "AllowedIPs = 0.0.0.0/0, ::/0\n"
            "PersistentKeepalive = 25\n");
}

TEST(AWG, GoldenIPv6HostNoPresharedKeyMtuZeroEmptyDnsLargeH) {
  auto s = fixture::FullServer();
  s.Host = "2001:db8::1";
  s.AWG->PresharedKey.clear();
  s.AWG->MTU = 0;
  s.AWG->DNS.clear();
  s.AWG->Obf.H4 = 4294967295u;
  auto out = clientcfg::AWG(s, {"10.0.0.0/8", "192.168.1.0/24"}, 15);
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_EQ(*out,
            "[Interface]\n"
            "PrivateKey = Y2lxOD26SBIwkMJqzQLzh0I4IREpRJN9eANsURkhixa=\n"
            "Address = 10.8.0.2/32\n"
            "DNS = 1.1.1.1, 1.0.0.1\n"
            "MTU = 1280\n"
            "Jc = 5\n"
            "Jmin = 50\n"
            "Jmax = 1000\n"
            "S1 = 42\n"
            "S2 = 77\n"
            "H1 = 1234567\n"
            "H2 = 2345678\n"
            "H3 = 3456789\n"
            "H4 = 4294967295\n"
            "\n"
            "[Peer]\n"
            "PublicKey = c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=\n"
            "Endpoint = [2001:db8::1]:51820\n"
            "AllowedIPs = 10.0.0.0/8, 192.168.1.0/24\n"
            "PersistentKeepalive = 15\n");
}

TEST(AWG, Refusals) {
  auto noAwg = fixture::FullServer();
  noAwg.AWG.reset();
  // The error names the server by its host.
  auto r = clientcfg::AWG(noAwg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "на сервере 203.0.113.5 не настроен AmneziaWG");

  auto sameH = fixture::FullServer();
  // Any two equal values among H1 to H4 are refused.
  sameH.AWG->Obf.H2 = sameH.AWG->Obf.H1;
  r = clientcfg::AWG(sameH);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "H1..H4 должны быть разными");

  // A line break in an imported value must not smuggle lines into the file.
  struct Case {
    void (*change)(profile::Server&);
    const char* name;
  };
  // Each case puts a control character into one value. The error must name that value rather than
  // produce a file with extra lines.
  const Case cases[] = {
      {[](profile::Server& s) { s.AWG->ClientAddress = "10.8.0.2/32\nPostUp = calc.exe"; }, "Address"},
      {[](profile::Server& s) { s.AWG->DNS = {"1.1.1.1\r\n[Peer]"}; }, "DNS"},
      {[](profile::Server& s) { s.Host = "203.0.113.5\nx"; }, "Endpoint"},
      {[](profile::Server& s) { s.AWG->PresharedKey = "k\x01"; }, "PresharedKey"},
  };
  for (const auto& c : cases) {
    auto s = fixture::FullServer();
    c.change(s);
    r = clientcfg::AWG(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().msg, std::string("AmneziaWG: недопустимый символ в значении ") + c.name);
  }
}
