// The HTTP client facade and the DNS look-ups against real peers on this
// machine: HTTPS services on loopback addresses trusted through a test CA, a
// listener that never speaks TLS, and a small UDP DNS server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/dns.hpp"
#include "base/http.hpp"
#include "ipinfo/testenv.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testenv::HttpsService;
using testenv::PKI;
using testenv::Reply;

namespace {

// Every test request gets a 5 s limit and the test CA as an extra trust anchor, so loopback
// services signed by that CA pass verification.
base::http::Request request(const std::string& url) {
  base::http::Request r;
  r.url = url;
  r.timeout = 5s;
  r.extraCAFile = testenv::ClientCA();
  return r;
}

// Time elapsed since t on the steady clock, used for bounds on how long a call took.
auto since(std::chrono::steady_clock::time_point t) { return std::chrono::steady_clock::now() - t; }

}  // namespace

TEST(Http, GetsOverTLSOnAFreshConnectionOfItsOwn) {
  HttpsService svc("127.0.0.2");
  svc.Set(Reply{.status = 203, .body = "hello"});
  auto r = request(svc.URL("/path?x=1"));
  r.userAgent = "curl/8.0";
  auto resp = base::http::Do(base::Context::Background(), r);
  ASSERT_TRUE(resp) << resp.error().msg;
  EXPECT_EQ(resp->status, 203);
  EXPECT_EQ(resp->body, "hello");
  EXPECT_FALSE(resp->truncated);
  // remoteAddr is the dialed address and port of the service.
  EXPECT_EQ(resp->remoteAddr, "127.0.0.2:" + std::to_string(svc.Port()));

  // No user agent of its own when none is asked for.
  auto second = base::http::Do(base::Context::Background(), request(svc.URL("/")));
  ASSERT_TRUE(second) << second.error().msg;

  auto seen = svc.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/path");
  EXPECT_EQ(seen[0].userAgent, "curl/8.0");
  // Each request asks the server to close the connection after the reply.
  EXPECT_EQ(seen[0].connection, "close");
  EXPECT_EQ(seen[0].peer, resp->localAddr);  // the local address is the one the server saw
  EXPECT_FALSE(seen[1].hasUserAgent);
  EXPECT_EQ(seen[1].peer, second->localAddr);
  // The two requests arrive from different local endpoints, which shows that no connection was
  // reused.
  EXPECT_NE(seen[0].peer, seen[1].peer);  // a new connection each time
}

TEST(Http, RefusesCertificatesOfUnknownAuthorities) {
  if (auto why = testenv::NoCertificateChecks(); !why.empty()) GTEST_SKIP() << why;
  HttpsService svc("127.0.0.2", PKI::Untrusted());
  svc.Set(Reply{.body = "secret"});
  auto withOtherCA = base::http::Do(base::Context::Background(), request(svc.URL()));
  // A certificate from an unknown authority fails with the test CA added, and fails again with no
  // extra CA at all.
  ASSERT_FALSE(withOtherCA);
  EXPECT_THAT(withOtherCA.error().msg, HasSubstr("сертификат сервера не принят"));
  auto r = request(svc.URL());
  r.extraCAFile.clear();
  EXPECT_FALSE(base::http::Do(base::Context::Background(), r));
  // The service saw no request at all, so nothing was sent before verification failed.
  EXPECT_EQ(svc.Hits(), 0);
}

TEST(Http, NeverUsesAProxyFromTheEnvironment) {
  // A "proxy" that would swallow the request: a listener nobody should reach.
  testsupport::Listener proxy("127.0.0.9");
  ASSERT_TRUE(proxy.Ok());
  std::string proxyURL = "http://127.0.0.9:" + std::to_string(proxy.Port());
  const char* vars[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  // Every common proxy variable, lower and upper case, points at the listener.
  for (const char* v : vars) testsupport::SetEnv(v, proxyURL);

  HttpsService svc("127.0.0.2");
  svc.Set(Reply{.body = "direct"});
  auto resp = base::http::Do(base::Context::Background(), request(svc.URL()));
  // The variables are cleared before any assertion, so a failed ASSERT cannot leave them set for
  // later tests.
  for (const char* v : vars) testsupport::UnsetEnv(v);

  ASSERT_TRUE(resp) << resp.error().msg;
  EXPECT_EQ(resp->body, "direct");
  // A zero wait asks whether a connection is pending on the listener right now; 0 means none
  // arrived.
  EXPECT_EQ(testsupport::WaitReadable(proxy.Handle(), 0), 0) << "a connection reached the proxy";
}

TEST(Http, CapsTheBodyWhileReading) {
  HttpsService svc("127.0.0.2");
  // An endless body: only a cap that stops reading ends the request early.
  svc.Set(Reply{.endless = true});
  auto r = request(svc.URL());
  r.maxBody = 2048;
  auto start = std::chrono::steady_clock::now();
  // The 2048-byte cap must stop reading an endless body: the call returns within 2 s with exactly
  // 2048 bytes and truncated set.
  auto resp = base::http::Do(base::Context::Background(), r);
  ASSERT_TRUE(resp) << resp.error().msg;
  EXPECT_LT(since(start), 2s);
  EXPECT_EQ(resp->body.size(), 2048u);
  EXPECT_TRUE(resp->truncated);

  // A body of exactly the cap is whole.
  svc.Set(Reply{.body = std::string(2048, 'x')});
  resp = base::http::Do(base::Context::Background(), r);
  ASSERT_TRUE(resp) << resp.error().msg;
  EXPECT_EQ(resp->body, std::string(2048, 'x'));
  // A body of exactly the cap leaves truncated false, so the flag means more bytes existed, not
  // merely that the cap was reached.
  EXPECT_FALSE(resp->truncated);
}

TEST(Http, WholeRequestLimit) {
  HttpsService svc("127.0.0.2");
  svc.Set(Reply{.body = "late", .delay = 3s});
  auto r = request(svc.URL());
  r.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  // The timeout covers the whole request. With a 3 s server delay and a 300 ms limit, the call
  // must fail as a timeout well under 1.5 s, and the message names the method, the URL and the
  // limit.
  auto resp = base::http::Do(base::Context::Background(), r);
  ASSERT_FALSE(resp);
  EXPECT_LT(since(start), 1500ms);
  EXPECT_TRUE(resp.error().Is(base::kErrTimeout));
  EXPECT_EQ(resp.error().msg, "GET " + svc.URL() + ": время ожидания ответа истекло (300ms)");

  // A slow trickle is cut by the same limit.
  svc.Set(Reply{.body = "1", .endless = true, .pace = 100ms});
  start = std::chrono::steady_clock::now();
  // A byte every 100 ms keeps data arriving, yet the same 300 ms limit still ends the call.
  resp = base::http::Do(base::Context::Background(), r);
  ASSERT_FALSE(resp);
  EXPECT_LT(since(start), 1500ms);
  EXPECT_TRUE(resp.error().Is(base::kErrTimeout));
}

TEST(Http, TLSHandshakeLimit) {
  testenv::SilentListener silent("127.0.0.3");
  auto r = request("https://127.0.0.3:" + std::to_string(silent.Port()) + "/");
  r.tlsHandshakeTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  // The listener accepts but never answers TLS, so only tlsHandshakeTimeout can end the call. It
  // must take at least about 300 ms (250 ms leaves slack) and less than 2 s.
  auto resp = base::http::Do(base::Context::Background(), r);
  ASSERT_FALSE(resp);
  EXPECT_GE(since(start), 250ms);
  EXPECT_LT(since(start), 2s);
  EXPECT_TRUE(resp.error().Is(base::kErrTimeout));
  EXPECT_THAT(resp.error().msg, HasSubstr("TLS: время рукопожатия истекло (300ms)"));
}

TEST(Http, CancellingTheContextAbortsAtOnce) {
  HttpsService svc("127.0.0.2");
  svc.Set(Reply{.hang = true});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The server hangs, and this thread cancels after 200 ms; the call must return soon after with a
  // canceled error instead of waiting out the 5 s timeout. The jthread is joined at the end of the
  // test.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = base::http::Do(ctx, request(svc.URL()));
  ASSERT_FALSE(resp);
  EXPECT_LT(since(start), 1500ms);
  EXPECT_TRUE(resp.error().Is(base::kErrCanceled));
}

TEST(Http, AddressFamilies) {
  HttpsService v4("127.0.0.2"), v6("::1");
  v4.Set(Reply{.body = "four"});
  v6.Set(Reply{.body = "six"});
  struct Case {
    const char* name;
    std::string url;
    int family;
    const char* body;  // nullptr: must fail
  } cases[] = {
      {"IPv4 only to IPv4", v4.URL(), 4, "four"},
      {"IPv6 only to IPv6", v6.URL(), 6, "six"},
      {"IPv4 only to IPv6", v6.URL(), 4, nullptr},
      {"IPv6 only to IPv4", v4.URL(), 6, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(c.url);
    // family 4 or 6 limits the connection to that address family, so a URL of the other family
    // must fail; each service is hit exactly once.
    r.family = c.family;
    // A short connect limit keeps the failing cases quick.
    r.connectTimeout = 2s;
    auto resp = base::http::Do(base::Context::Background(), r);
    if (!c.body) {
      EXPECT_FALSE(resp);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().msg;
    EXPECT_EQ(resp->body, c.body);
    EXPECT_THAT(resp->localAddr, StartsWith(c.family == 6 ? "[::1]:" : "127.0.0.1:"));
  }
  EXPECT_EQ(v4.Hits(), 1);
  EXPECT_EQ(v6.Hits(), 1);
}

TEST(Http, HostNamesGoThroughTheDialerAndAreVerified) {
  HttpsService svc("127.0.0.4");
  svc.Set(Reply{.body = "named"});
  std::vector<std::string> dialed;
  auto r = request(svc.NamedURL("svc.quarn.test"));
  // The dial function gets the host name and port from the URL as written, and here it sends them
  // to the service's loopback address.
  r.dial = [&](const base::Context& ctx, const std::string& hostport) {
    dialed.push_back(hostport);
    return base::DialTCP(ctx, "127.0.0.4:" + std::to_string(svc.Port()));
  };
  auto resp = base::http::Do(base::Context::Background(), r);
  ASSERT_TRUE(resp) << resp.error().msg;
  EXPECT_EQ(resp->body, "named");
  // The dialer was called once, with name:port and not a resolved address.
  EXPECT_EQ(dialed, std::vector<std::string>{"svc.quarn.test:" + std::to_string(svc.Port())});

  // The certificate must fit the name in the URL, not the address dialed.
  if (auto why = testenv::NoCertificateChecks(); !why.empty()) GTEST_SKIP() << why;
  // The address dialed is the same but the name is different, so verification against the URL's
  // name must reject the certificate.
  r.url = svc.NamedURL("other.example");
  resp = base::http::Do(base::Context::Background(), r);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().msg, HasSubstr("сертификат"));
}

TEST(Http, TransportErrorsNameTheRequest) {
  int port = 0;
  {
    // Opening and closing a listener yields a port nobody listens on, so the dial is refused.
    testenv::SilentListener gone("127.0.0.5");  // closed again: nobody listens there
    port = gone.Port();
  }
  std::string url = "https://127.0.0.5:" + std::to_string(port) + "/";
  auto resp = base::http::Do(base::Context::Background(), request(url));
  ASSERT_FALSE(resp);
  // Transport errors start with the method and URL, then the dial step and the address.
  EXPECT_THAT(resp.error().msg, StartsWith("GET " + url + ": dial tcp 127.0.0.5:"));

  auto bad = base::http::Do(base::Context::Background(), request("ftp://127.0.0.5/"));
  ASSERT_FALSE(bad);
  // An ftp URL is refused, with only the quoted URL in the message.
  EXPECT_EQ(bad.error().msg, "неверный адрес \"ftp://127.0.0.5/\"");
}

// ---- DNS ----

TEST(Dns, ParseIP) {
  // String gives the canonical form. An IPv4-mapped IPv6 address becomes plain IPv4, and IPv6 is
  // lowercased with the longest zero run written as ::. An embedded IPv4 tail after a non-mapped
  // prefix is rewritten as hex groups.
  struct Case {
    const char* in;
    const char* out;  // nullptr: invalid
    bool is4;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"::ffff:203.0.113.7", "203.0.113.7", true},
      {"2001:db8::1", "2001:db8::1", false},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},
      {"::1", "::1", false},
      {"::", "::", false},
      {"fe80::", "fe80::", false},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", false},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", false},
      {"203.0.113.07", nullptr, false},
      {"203.0.113", nullptr, false},
      {"256.1.1.1", nullptr, false},
      {"1.2.3.4 ", nullptr, false},
      {"1:2:3:4:5:6:7:8:9", nullptr, false},
      {"1::2::3", nullptr, false},
      {"12345::1", nullptr, false},
      {"1:2:3:4:5:6:7::8", nullptr, false},
      {"2001:db8::1:", nullptr, false},
      {"<html>", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = base::dns::ParseIP(c.in);
    if (!c.out) {
      EXPECT_FALSE(ip);
      continue;
    }
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->String(), c.out);
    EXPECT_EQ(ip->Is4(), c.is4);
  }
}

TEST(Dns, OwnResolverUsesTheFirstServerASocketReaches) {
  testenv::DnsServer dns;
  dns.A("echo.quarn.test", "127.0.0.2");
  dns.CNAME("alias.quarn.test", "echo.quarn.test");
  // No socket can be connected to the broadcast address: the next server is asked.
  std::vector<std::string> servers{"255.255.255.255:53", dns.Addr()};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
  base::CancelGuard g(cancel);
  // The CNAME is followed to the A record, and only the address comes back.
  auto r = base::dns::QueryIPv4(ctx, servers, "alias.quarn.test");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, std::vector<std::string>{"127.0.0.2"});

  auto missing = base::dns::QueryIPv4(ctx, servers, "missing.quarn.test");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::dns::kErrNotFound));

  // With no reachable server, the error has a fixed prefix followed by the dial failure.
  auto none = base::dns::QueryIPv4(ctx, {"255.255.255.255:53"}, "echo.quarn.test");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().msg, StartsWith("нет доступного DNS-сервера: dial udp 255.255.255.255:53: "));
}

TEST(Dns, OwnResolverRepeatsTheQueryUntilItsTimeIsUp) {
  testenv::DnsServer dns;
  dns.Silent(true);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2500ms);
  base::CancelGuard g(cancel);
  auto start = std::chrono::steady_clock::now();
  // The server never answers, so the query is sent again until the 2.5 s context ends: exactly
  // three queries arrive, and the result is a DNS timeout.
  auto r = base::dns::QueryIPv4(ctx, {dns.Addr()}, "echo.quarn.test");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::dns::kErrTimeout));
  EXPECT_LT(since(start), 3500ms);
  EXPECT_EQ(dns.Queries(), 3);
}

TEST(Dns, SystemResolver) {
  auto ctx = base::Context::Background();
  // The arguments are the name, the address family and the limit, with an optional server address
  // after them.
  auto local = base::dns::SystemLookup(ctx, "localhost", 4, 2s);
  ASSERT_TRUE(local) << local.error().msg;
  EXPECT_THAT(*local, ::testing::Contains("127.0.0.1"));

  // Sent to a server of the test's choosing, through the same library.
  testenv::DnsServer dns;
  dns.A("svc.quarn.test", "127.0.0.7");
  dns.TXT("whoami.quarn.test", {"ns", "198.51.100.53"});
  // The first TXT record holds two strings, and the look-up joins a record's strings with a space.
  dns.TXT("whoami.quarn.test", {"ip 203.0.113.7"});
  auto a = base::dns::SystemLookup(ctx, "svc.quarn.test", 4, 2s, dns.Addr());
  ASSERT_TRUE(a) << a.error().msg;
  EXPECT_EQ(*a, std::vector<std::string>{"127.0.0.7"});
  auto txt = base::dns::SystemLookupTXT(ctx, "whoami.quarn.test", dns.Addr());
  ASSERT_TRUE(txt) << txt.error().msg;
  EXPECT_THAT(*txt, ::testing::UnorderedElementsAre("ns 198.51.100.53", "ip 203.0.113.7"));
  // A name that has only TXT records gives NoData for an A look-up, which is distinct from
  // NotFound for a name that does not exist.
  auto nodata = base::dns::SystemLookup(ctx, "whoami.quarn.test", 4, 2s, dns.Addr());
  ASSERT_FALSE(nodata);
  EXPECT_TRUE(nodata.error().Is(base::dns::kErrNoData)) << nodata.error().msg << " kind=" << nodata.error().kind;
  auto missing = base::dns::SystemLookupTXT(ctx, "missing.quarn.test", dns.Addr());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::dns::kErrNotFound));

  // The limit holds even when the library would wait longer.
  dns.Silent(true);
  auto start = std::chrono::steady_clock::now();
  // With the server silent, the 500 ms limit must end the call as a timeout within 1.5 s.
  auto slow = base::dns::SystemLookup(ctx, "svc.quarn.test", 4, 500ms, dns.Addr());
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(base::dns::kErrTimeout));
  EXPECT_LT(since(start), 1500ms);
}
