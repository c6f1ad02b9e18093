// The visible-IP vote, the full check with its cache, reputation,
// geolocation, the IPv6 and resolver checks and ExternalIP, all against
// HTTPS services and DNS servers on this machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/format.hpp"
#include "support/support.hpp"
#include "ipinfo/ipinfo.hpp"
#include "ipinfo/fixture.hpp"
#include "ipinfo/testenv.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testenv::HttpsService;
using testenv::Reply;

namespace {

using InfoPair = ipinfo::InfoResult;

// Elapsed time on the steady clock, which changes to the wall clock do not affect.
auto since(std::chrono::steady_clock::time_point t) { return std::chrono::steady_clock::now() - t; }

// Splits at every occurrence of sep and keeps empty pieces. Text without sep gives one element and
// an empty string gives {""}, while split("a; b", "; ") gives {"a", "b"}.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t i = s.find(sep, pos);
    out.push_back(s.substr(pos, i == std::string::npos ? std::string::npos : i - pos));
    if (i == std::string::npos) return out;
    pos = i + sep.size();
  }
}

}  // namespace

using namespace ipinfotest;

// VisibleIP asks the four visible services together and counts each distinct answer text as one
// vote. A clear leader wins even against another address, but a single vote is refused as
// disagreement. The ::ffff: form is not folded into the plain address, so B wins with two votes
// over two singletons.
TEST_F(Ipinfo, VoteTable) {
  struct Svc {
    int status;
    std::string body;
  };
  const std::string html = "<!DOCTYPE html><html><head><title>Ошибка</title></head><body>Not here</body></html>";
  struct Case {
    const char* name;
    Svc replies[4];
    std::string ip;  // empty: an error
    std::map<std::string, int> votes;
    std::string err;  // the error's text, or its beginning for the "unavailable" case
    std::string votesText;
  } cases[] = {
      {"three and one", {{200, A}, {200, A}, {200, B}, {200, trace(A)}}, A, {{A, 3}, {B, 1}}, "",
       "сервисы расходятся: 198.51.100.9 ×1, 203.0.113.7 ×3"},
      {"two, one other and a failure", {{200, A}, {200, B}, {500, A}, {200, trace(A)}}, A, {{A, 2}, {B, 1}}, "",
       "сервисы расходятся: 198.51.100.9 ×1, 203.0.113.7 ×2"},
      {"one and three failures", {{200, A}, {200, "garbage"}, {503, ""}, {200, "fl=1\nh=x\n"}}, "", {{A, 1}},
       "сервисы назвали разные IP — результат не принят", ""},
      {"all four fail", {{200, "garbage"}, {200, html}, {200, "2001:db8::1"}, {404, trace(A)}}, "", {},
       "сервисы определения IP недоступны: ", ""},
      {"an IPv6 answer is a failure", {{200, A}, {200, "2001:db8::1"}, {200, A}, {200, trace(A)}}, A, {{A, 3}}, "",
       "совпали 3 из 4 сервисов"},
      {"the last ip= line of the trace counts", {{200, A}, {200, A}, {200, B}, {200, "ip=" + B + "\nts=1\nip=" + A + "\n"}},
       A, {{A, 3}, {B, 1}}, "", "сервисы расходятся: 198.51.100.9 ×1, 203.0.113.7 ×3"},
      {"the IPv4-mapped form counts as its own text", {{200, "::ffff:" + B}, {200, B}, {200, A}, {200, trace(B)}}, B,
       {{"::ffff:" + B, 1}, {A, 1}, {B, 2}}, "", ""},
  };
  // Replies are set in table order, so replies[i] belongs to table.visible[i].
  HttpsService* svc[] = {&e1, &e2, &e3, &e4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 4; i++) svc[i]->Set(Reply{.status = c.replies[i].status, .body = c.replies[i].body});
    ipinfo::Visible v = ipinfo::VisibleIP(base::Context::Background(), table);
    EXPECT_EQ(v.votes, c.votes);
    if (c.ip.empty()) {
      ASSERT_TRUE(v.err);
      EXPECT_THAT(v.err->msg, StartsWith(c.err));
      EXPECT_TRUE(v.ip.empty());
    } else {
      ASSERT_FALSE(v.err) << v.err->msg;
      EXPECT_EQ(v.ip, c.ip);
      ipinfo::Info info;
      info.Votes = v.votes;
      info.Services = 4;
      // The votes text is compared only where a case names one.
      if (!c.votesText.empty()) {
        EXPECT_EQ(info.VotesText(), c.votesText);
      }
    }
  }
  // The "all four fail" case lists every reason, each once.
  for (int i = 0; i < 4; i++) svc[i]->Set(Reply{.status = cases[3].replies[i].status, .body = cases[3].replies[i].body});
  // Runs the all-fail case again to check the reason list. It has one entry per URL, each неверный
  // ответ, the 404 service included, in no fixed order because the services answer in their own
  // time.
  auto v = ipinfo::VisibleIP(base::Context::Background(), table);
  ASSERT_TRUE(v.err);
  // Cuts off the common prefix and splits the rest on "; ".
  auto reasons = split(v.err->msg.substr(std::string("сервисы определения IP недоступны: ").size()), "; ");
  std::vector<std::string> want;
  for (const auto& url : table.visible) want.push_back(url + ": неверный ответ");
  EXPECT_THAT(reasons, ::testing::UnorderedElementsAreArray(want));
}

// Each checker asks the services of its own table: two of them in one
// process (two applications, two tests) never see each other's.
TEST_F(Ipinfo, CheckersAskTheirOwnServices) {
  e1.Set(Reply{.body = A});
  e2.Set(Reply{.body = A});
  e3.Set(Reply{.body = B});
  e4.Set(Reply{.body = trace(B)});
  // Two copies of the fixture table that differ only in their visible lists, two services each.
  ipinfo::ServiceTable first = table, second = table;
  first.visible = {e1.URL(), e2.URL()};
  second.visible = {e3.URL(), e4.URL("/cdn-cgi/trace")};
  ipinfo::Checker a(first), b(second);
  EXPECT_EQ(a.Services().visible, first.visible);
  InfoPair ra, rb;
  {
    // Both checks run at the same time. The jthreads join when the block ends, so ra and rb are
    // complete below.
    std::jthread ta([&] { ra = a.Quick(base::Context::Background()); });
    std::jthread tb([&] { rb = b.Quick(base::Context::Background()); });
  }
  ASSERT_FALSE(ra.second) << ra.second->msg;
  ASSERT_FALSE(rb.second) << rb.second->msg;
  EXPECT_EQ(ra.first.IP, A);
  EXPECT_EQ(ra.first.Services, 2);
  EXPECT_EQ(rb.first.IP, B);
  // Each checker's two requests land only on the services of its own table.
  EXPECT_EQ(e1.Hits() + e2.Hits(), 2);
  EXPECT_EQ(e3.Hits() + e4.Hits(), 2);
}

TEST_F(Ipinfo, VotesText) {
  ipinfo::Info info;
  info.Services = 4;
  EXPECT_EQ(info.VotesText(), "нет ответа");
  info.Votes = {{A, 2}};
  EXPECT_EQ(info.VotesText(), "совпали 2 из 4 сервисов");
  info.Votes = {{A, 2}, {B, 1}, {"10.0.0.1", 1}};
  EXPECT_EQ(info.VotesText(), "сервисы расходятся: 10.0.0.1 ×1, 198.51.100.9 ×1, 203.0.113.7 ×2");
}

TEST_F(Ipinfo, FastestReplyGivesLatencyAndLocalAddress) {
  // Far apart, so that a loaded machine (Wine, parallel tests) cannot blur them.
  const auto slow = 1000ms * testsupport::kTimeScale;
  e1.Set(Reply{.body = A, .delay = slow});
  e2.Set(Reply{.body = A, .delay = slow});
  e4.Set(Reply{.body = trace(A), .delay = slow});  // e3 answers at once
  ipinfo::Checker checker(table);
  auto [info, err] = checker.Quick(base::Context::Background());
  ASSERT_FALSE(err) << err->msg;
  EXPECT_EQ(info.IP, A);
  EXPECT_EQ(info.Services, 4);
  // Quick does no reputation lookup and sets no check time, so Risk stays −1 and Checked stays
  // zero.
  EXPECT_EQ(info.Risk, -1);
  EXPECT_LT(info.LatencyMS, slow.count());
  ASSERT_EQ(e3.Requests().size(), 1u);
  // Local is the client side of the connection that gave the fastest reply, the same address the
  // service saw as its peer.
  EXPECT_EQ(info.Local, e3.Requests()[0].peer);
  EXPECT_EQ(e3.Requests()[0].userAgent, "curl/8.0");
  EXPECT_EQ(e3.Requests()[0].connection, "close");
  EXPECT_TRUE(info.Checked.IsZero());
}

// Four kinds of bad answer: garbage text, an HTML page, digits that never end, and silence. Three
// fail quickly. The silent one fails at the 8 s limit named in its message, so the call takes
// between 7.5 and 9.5 s.
TEST_F(Ipinfo, FaultyServicesFailAloneAndWithinTheirLimit) {
  e1.Set(Reply{.body = "garbage"});
  e2.Set(Reply{.body = "<html><body>" + std::string(5000, 'x') + "</body></html>"});
  e3.Set(Reply{.body = "1234567890", .endless = true});  // oversized: digits without end
  e4.Set(Reply{.hang = true});
  auto start = std::chrono::steady_clock::now();
  auto v = ipinfo::VisibleIP(base::Context::Background(), table);
  auto took = since(start);
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 9500ms);
  ASSERT_TRUE(v.err);
  EXPECT_TRUE(v.votes.empty());
  const std::string head = "сервисы определения IP недоступны: ";
  ASSERT_THAT(v.err->msg, StartsWith(head));
  auto reasons = split(v.err->msg.substr(head.size()), "; ");
  // Reasons are joined in the order the failures arrive, so the timeout comes last and the other
  // three may come in any order.
  ASSERT_EQ(reasons.size(), 4u);
  // The three bad answers arrive first, the silent service at its limit.
  EXPECT_THAT(std::vector<std::string>(reasons.begin(), reasons.begin() + 3),
              ::testing::UnorderedElementsAre(table.visible[0] + ": неверный ответ",
                                              table.visible[1] + ": неверный ответ",
                                              table.visible[2] + ": неверный ответ"));
  // A timeout is reported with the method and the limit, unlike the short неверный ответ of the
  // other three.
  EXPECT_EQ(reasons[3], "GET " + table.visible[3] + ": время ожидания ответа истекло (8s)");
}

// Three services already agree on A, yet VisibleIP still waits for the fourth, which keeps sending
// data every 200 ms, until its 8 s limit. The trickle does not stretch that limit, and the failed
// service adds neither a vote nor an error.
TEST_F(Ipinfo, ASlowServiceDelaysADecidedVoteOnlyUpToItsLimit) {
  e4.Set(Reply{.body = "ip=", .endless = true, .pace = 200ms});  // trickles forever
  auto start = std::chrono::steady_clock::now();
  auto v = ipinfo::VisibleIP(base::Context::Background(), table);
  auto took = since(start);
  ASSERT_FALSE(v.err) << v.err->msg;
  EXPECT_EQ(v.ip, A);
  EXPECT_EQ(v.votes, (std::map<std::string, int>{{A, 3}}));
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 9500ms);
}

// Host names go first to the system resolver and then to the table's own DNS servers in order. The
// first own server cannot be reached at all, so echo2 to echo4 come from the second one, echo4
// through a CNAME. echo1 comes from the system resolver.
TEST_F(Ipinfo, ServiceHostsFallBackToTheOwnResolver) {
  table.visible = {e1.NamedURL("echo1.quarn.test"), e2.NamedURL("echo2.quarn.test"), e3.NamedURL("echo3.quarn.test"),
                   e4.NamedURL("echo4.quarn.test", "/cdn-cgi/trace")};
  // No socket can be made to the first of our own servers.
  table.dnsServers = {"255.255.255.255:53", ownDns.Addr()};
  sysDns.A("echo1.quarn.test", "127.0.0.2");
  ownDns.A("echo2.quarn.test", "127.0.0.3");
  ownDns.A("echo3.quarn.test", "127.0.0.4");
  ownDns.CNAME("echo4.quarn.test", "trace.quarn.test");
  ownDns.A("trace.quarn.test", "127.0.0.5");

  auto v = ipinfo::VisibleIP(base::Context::Background(), table);
  ASSERT_FALSE(v.err) << v.err->msg;
  EXPECT_EQ(v.votes, (std::map<std::string, int>{{A, 4}}));
  EXPECT_GE(sysDns.Queries(), 4);  // the system resolver is asked first for every host
  EXPECT_GE(ownDns.Queries(), 3);

  // A name found nowhere fails, with the resolver's own error nested in the message.
  auto missing = ipinfo::resolve4(base::Context::Background(), table, "nowhere.quarn.test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "DNS: nowhere.quarn.test не найден: DNS: такого имени нет");

  // Address literals are used as they are, and only IPv4 ones.
  auto lit = ipinfo::resolve4(base::Context::Background(), table, "127.0.0.2");
  ASSERT_TRUE(lit);
  EXPECT_EQ(*lit, "127.0.0.2");
  // dial4 dials IPv4 only, so a bracketed IPv6 literal fails before any connection is made.
  auto six = ipinfo::dial4(base::Context::Background(), table, "[::1]:" + std::to_string(this->six.Port()));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().msg, "dial tcp4 ::1: не IPv4-адрес");
}

// Full combines the vote, reputation, geolocation of both the IP and the resolver, the IPv6 echo
// and the whoami TXT lookup. Where reputation and geolocation both name a provider or an ASN, the
// reputation values win: Example Net and AS64500 rather than Geo Co and AS64501.
TEST_F(Ipinfo, FullGathersEverySource) {
  setRep(A, Reply{.body = repJSON(A)});
  setGeo(A, Reply{.body = geoJSON()});
  setGeo(kResolver, Reply{.body = R"({"country":"Netherlands","company":"Resolver Inc"})"});
  // Two TXT records under the whoami name; only the one starting with ns gives the resolver.
  sysDns.TXT("whoami.quarn.test", {"ip", A});
  sysDns.TXT("whoami.quarn.test", {"ns", kResolver});
  six.Set(Reply{.body = "2001:db8::5\n"});
  base::Time now = base::Time::FromUnixNanos(1'700'000'000'000'000'000, 10800);
  // The clock is injected so that Checked can be compared exactly.
  ipinfo::Checker checker(table, [&] { return now; });

  auto [info, err] = checker.Full(base::Context::Background(), false);
  ASSERT_FALSE(err) << err->msg;
  EXPECT_EQ(info.IP, A);
  EXPECT_EQ(info.Votes, (std::map<std::string, int>{{A, 4}}));
  EXPECT_EQ(info.ASN, "AS64500");
  EXPECT_EQ(info.Provider, "Example Net");
  EXPECT_EQ(info.Country, "Germany");
  EXPECT_EQ(info.CountryCode, "DE");
  EXPECT_EQ(info.CountryRU, "Германия");
  EXPECT_EQ(info.Region, "Hesse");
  EXPECT_EQ(info.City, "Frankfurt am Main");
  EXPECT_EQ(info.Timezone, "Europe/Berlin");
  // The reply's "Yes" is stored in lower case.
  EXPECT_EQ(info.Proxy, "yes");
  EXPECT_EQ(info.NetType, "Hosting");
  EXPECT_EQ(info.Risk, 66);
  EXPECT_EQ(info.RepErr, "");
  EXPECT_EQ(info.Hostname, "static-7.host.example.net");  // from geolocation, always
  EXPECT_EQ(info.IPv6, "2001:db8::5");
  EXPECT_EQ(info.DNS, kResolver);
  EXPECT_EQ(info.DNSGeo, "Netherlands");
  EXPECT_EQ(info.DNSOwner, "Resolver Inc");
  EXPECT_EQ(info.DNSCC, "");
  EXPECT_EQ(info.Checked, now);

  auto repSeen = rep.Requests();
  ASSERT_EQ(repSeen.size(), 1u);
  EXPECT_EQ(repSeen[0].path, "/v2/" + A);
  // The reputation request asks for VPN, ASN and risk data and sends the program's own User-Agent.
  EXPECT_EQ(repSeen[0].params, (std::map<std::string, std::string>{{"vpn", "1"}, {"asn", "1"}, {"risk", "1"}}));
  EXPECT_EQ(repSeen[0].userAgent, "QUARN-VPN");
  auto geoSeen = geo.Requests();
  ASSERT_EQ(geoSeen.size(), 2u);
  EXPECT_EQ(geoSeen[0].path, "/");
  // Geolocation is asked about both the IP and the resolver, in either order, hence a set.
  std::set<std::string> asked{geoSeen[0].params["q"], geoSeen[1].params["q"]};
  EXPECT_EQ(asked, (std::set<std::string>{A, kResolver}));
  // The IPv6 echo request goes out with no User-Agent header at all.
  EXPECT_FALSE(six.Requests()[0].hasUserAgent);
}

// The full data is kept per IP and reused until it is 20 minutes old, while the votes are counted
// afresh on every call.
TEST_F(Ipinfo, FullIsCachedForTwentyMinutesUnlessForced) {
  setRep(A, Reply{.body = repJSON(A)});
  setGeo(A, Reply{.body = geoJSON()});
  base::Time now = base::Time::FromUnixNanos(1'700'000'000'000'000'000, 0);
  ipinfo::Checker checker(table, [&] { return now; });
  auto first = checker.Full(base::Context::Background(), false);
  ASSERT_FALSE(first.second);
  EXPECT_EQ(rep.Hits(), 1);

  // Within 20 minutes: cached data with fresh votes.
  e2.Set(Reply{.body = B});
  setRep(A, Reply{.body = R"({"status":"ok",")" + A + R"(":{"country":"France","risk":5}})"});
  // 19 minutes later the cache still holds. There is no second reputation request and the old
  // country and check time remain, but the vote reflects e2's new answer.
  now = base::Time::FromUnixNanos(now.UnixNanos() + std::chrono::nanoseconds(19min).count(), 0);
  auto second = checker.Full(base::Context::Background(), false);
  ASSERT_FALSE(second.second);
  EXPECT_EQ(rep.Hits(), 1);
  EXPECT_EQ(second.first.Country, "Germany");
  EXPECT_EQ(second.first.Votes, (std::map<std::string, int>{{A, 3}, {B, 1}}));
  EXPECT_EQ(second.first.Checked, first.first.Checked);

  // Quick shows the cached data and never changes it.
  auto quick = checker.Quick(base::Context::Background());
  // Quick merges the cached data for the same IP into its own result.
  EXPECT_EQ(quick.first.Risk, 66);
  EXPECT_EQ(quick.first.Country, "Germany");

  // Force asks again at once; so does age past 20 minutes.
  auto forced = checker.Full(base::Context::Background(), true);
  ASSERT_FALSE(forced.second);
  EXPECT_EQ(rep.Hits(), 2);
  EXPECT_EQ(forced.first.Country, "France");
  EXPECT_EQ(forced.first.Risk, 5);
  EXPECT_EQ(forced.first.Proxy, "");  // nothing of the earlier check survives
  // The forced check set Checked to minute 19. Twenty minutes on, the age is exactly 20 minutes
  // and the data is fetched again, so the cache holds only while its age is below 20 minutes.
  now = base::Time::FromUnixNanos(now.UnixNanos() + std::chrono::nanoseconds(20min).count(), 0);
  checker.Full(base::Context::Background(), false);
  EXPECT_EQ(rep.Hits(), 3);

  // A new address is unknown to Quick.
  voteFor(B);
  // The cache is keyed by IP, so after the vote moves to B, Quick finds nothing for it.
  auto other = checker.Quick(base::Context::Background());
  EXPECT_EQ(other.first.IP, B);
  EXPECT_EQ(other.first.Risk, -1);
  EXPECT_EQ(other.first.Country, "");
}

// A failed reputation query only sets RepErr, and geolocation then supplies the country, provider,
// ASN and city. When reputation does answer, its own country, provider and city are kept even when
// empty, as the first case's empty city shows. Its missing ASN is taken from geolocation, cut down
// to the AS number.
TEST_F(Ipinfo, ReputationOutcomes) {
  setGeo(A, Reply{.body = geoJSON()});
  // A valid reply padded past the body cap. Once cut short, it no longer parses.
  std::string big = R"({"status":"ok",")" + A + R"(":{"country":"Germany","pad":")" + std::string(70000, 'x') + R"("}})";
  struct Case {
    const char* name;
    Reply reply;
    std::string repErr;  // beginning of the expected text; empty: none
    int risk;
    std::string country, provider, asn, city;
  } cases[] = {
      {"a reply without risk", {.body = R"({"status":"ok",")" + A + R"(":{"country":"Germany","isocode":"DE","organisation":"Org Only"}})"},
       "", -1, "Germany", "Org Only", "AS64501", ""},
      {"invalid JSON", {.body = "{\"status\": \"ok\", "}, "неверный JSON", -1, "Germany", "Geo Co", "AS64501", "Berlin"},
      {"an HTML page", {.body = "<html>busy</html>"}, "неверный JSON", -1, "Germany", "Geo Co", "AS64501", "Berlin"},
      {"no member for the address", {.body = R"({"status":"denied","message":"Too many queries"})"},
       "proxycheck: denied Too many queries", -1, "Germany", "Geo Co", "AS64501", "Berlin"},
      {"an HTTP error", {.status = 500, .body = "{}"}, "HTTP 500", -1, "Germany", "Geo Co", "AS64501", "Berlin"},
      {"a body over the cap", {.body = big}, "неверный JSON", -1, "Germany", "Geo Co", "AS64501", "Berlin"},
      {"a member of the wrong type", {.body = R"({"status":"ok",")" + A + R"(":"none"})"}, "поле \"203.0.113.7\": ожидается объект", -1, "Germany",
       "Geo Co", "AS64501", "Berlin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setRep(A, c.reply);
    // A fresh checker for each case, so no cached result carries over.
    ipinfo::Checker checker(table);
    auto [info, err] = checker.Full(base::Context::Background(), false);
    ASSERT_FALSE(err) << err->msg;  // a failed reputation query never fails the check
    if (c.repErr.empty())
      EXPECT_EQ(info.RepErr, "");
    else
      EXPECT_THAT(info.RepErr, StartsWith(c.repErr));
    EXPECT_EQ(info.Risk, c.risk);
    EXPECT_EQ(info.Country, c.country);
    EXPECT_EQ(info.Provider, c.provider);
    EXPECT_EQ(info.ASN, c.asn);
    EXPECT_EQ(info.City, c.city);
    EXPECT_EQ(info.Hostname, "static-7.host.example.net");
  }
}

// externalIPv6 reads the echo's body whatever the status and accepts only an IPv6 address that is
// not IPv4-mapped; otherwise it returns empty. In the last case 80 spaces and an x follow the
// address, yet the result is still the address alone.
TEST_F(Ipinfo, ExternalIPv6) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"a global address", {.body = "2001:db8::5\n"}, "2001:db8::5"},
      {"the status is not looked at", {.status = 500, .body = "2001:db8::6"}, "2001:db8::6"},
      {"an IPv4 address", {.body = A}, ""},
      {"the IPv4-mapped form", {.body = "::ffff:" + A}, ""},
      {"garbage", {.body = "<html>oops</html>"}, ""},
      {"more than 64 bytes", {.body = "2001:db8::5" + std::string(80, ' ') + "x"}, "2001:db8::5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    six.Set(c.reply);
    EXPECT_EQ(ipinfo::externalIPv6(base::Context::Background(), table), c.want);
  }
  // The echo is reached over IPv6 only.
  e1.Set(Reply{.body = "2001:db8::7"});
  // e1 listens on an IPv4 loopback address, so an IPv6-only dial never reaches it and its hit
  // count does not move.
  table.ipv6Echo = e1.URL();
  int before = e1.Hits();
  EXPECT_EQ(ipinfo::externalIPv6(base::Context::Background(), table), "");
  EXPECT_EQ(e1.Hits(), before);
}

// dnsResolver looks up the whoami TXT name and returns the address from an "ns <address>" record.
// Records with no single address after ns are ignored, and so is an ip record.
TEST_F(Ipinfo, DnsResolver) {
  auto ctx = base::Context::Background();
  EXPECT_EQ(ipinfo::dnsResolver(ctx, table), "");  // no such name
  sysDns.TXT("whoami.quarn.test", {"ip " + A});
  sysDns.TXT("whoami.quarn.test", {"ns", "a", "b"});
  EXPECT_EQ(ipinfo::dnsResolver(ctx, table), "");  // nothing of the form "ns <address>"
  sysDns.TXT("whoami.quarn.test", {"ns " + kResolver});
  EXPECT_EQ(ipinfo::dnsResolver(ctx, table), kResolver);
}

// LookupGeo resolves a name to an IPv4 address and asks the reputation service about it, not the
// geolocation one. The country code is upper-cased and given a Russian name, and an unknown code
// keeps the service's English name.
TEST_F(Ipinfo, LookupGeo) {
  auto ctx = base::Context::Background();
  sysDns.A("srv.quarn.test", "127.0.0.9");
  sysDns.TXT("textonly.quarn.test", {"x"});
  setRep("127.0.0.9", Reply{.body = R"({"status":"ok","127.0.0.9":{"isocode":"de","country":"Germany","city":"Berlin"}})"});
  setRep("127.0.0.10",
         Reply{.body = R"({"status":"ok","127.0.0.10":{"isocode":"XX","country":"Atlantis","city":"Poseidonia"}})"});

  auto byName = ipinfo::LookupGeo(ctx, table, "srv.quarn.test");
  ASSERT_TRUE(byName) << byName.error().msg;
  EXPECT_EQ(byName->countryCode, "DE");
  EXPECT_EQ(byName->countryRU, "Германия");
  EXPECT_EQ(byName->city, "Berlin");

  auto unknownCode = ipinfo::LookupGeo(ctx, table, "127.0.0.10");
  ASSERT_TRUE(unknownCode) << unknownCode.error().msg;
  EXPECT_EQ(unknownCode->countryCode, "XX");
  EXPECT_EQ(unknownCode->countryRU, "Atlantis");

  // A name with no address gives an empty result, not an error, and sends no request: the
  // reputation service has seen only the two lookups above.
  auto noAddress = ipinfo::LookupGeo(ctx, table, "textonly.quarn.test");
  ASSERT_TRUE(noAddress) << noAddress.error().msg;
  EXPECT_EQ(noAddress->countryCode, "");
  EXPECT_EQ(rep.Hits(), 2);

  EXPECT_FALSE(ipinfo::LookupGeo(ctx, table, "nowhere.quarn.test"));
  auto failed = ipinfo::LookupGeo(ctx, table, "127.0.0.11");
  ASSERT_FALSE(failed);
  // An address with no prepared reply gets the fixture's 404, which is passed on as the error.
  EXPECT_EQ(failed.error().msg, "HTTP 404");
}

TEST_F(Ipinfo, ExternalIPAsksInTurnUntilOneAnswers) {
  int closedPort = 0;
  {
    testenv::SilentListener gone("127.0.0.8");
    closedPort = gone.Port();
  }
  std::string closed = "https://127.0.0.8:" + std::to_string(closedPort) + "/";
  table.external = {e1.URL(), closed, e3.URL()};
  // The page is 12 + 40 + 14 = 66 bytes and is refused with a note of its status. The 45 bytes
  // below pass, so the length limit lies between 45 and 66.
  e1.Set(Reply{.body = "<html><body>" + std::string(40, 'x') + "</body></html>"});  // 200, but too long
  // The leading space and the trailing newline are trimmed from the accepted answer.
  e3.Set(Reply{.body = " 203.0.113.7\n"});
  auto r = ipinfo::ExternalIP(base::Context::Background(), table);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->ip, A);
  // Services are asked in table order, and the first acceptable answer ends the search. Its URL
  // and the local address of that connection are returned.
  EXPECT_EQ(r->service, e3.URL());
  ASSERT_EQ(e3.Hits(), 1);
  EXPECT_EQ(r->local, e3.Requests()[0].peer);
  EXPECT_EQ(e3.Requests()[0].userAgent, "curl/8.0");

  // 45 bytes pass unchecked; nothing but the status and the length decide.
  e1.Set(Reply{.body = std::string(45, 'z')});
  r = ipinfo::ExternalIP(base::Context::Background(), table);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ip, std::string(45, 'z'));

  // An empty body is refused too, so with e3 failing as well every service leaves a note, and the
  // notes are joined in table order.
  e1.Set(Reply{.body = ""});
  e3.Set(Reply{.status = 502, .body = A});
  r = ipinfo::ExternalIP(base::Context::Background(), table);
  ASSERT_FALSE(r);
  auto notes = split(r.error().msg, "; ");
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], e1.URL() + ": HTTP 200");
  EXPECT_THAT(notes[1], StartsWith(closed + ": dial tcp 127.0.0.8:"));
  EXPECT_EQ(notes[2], e3.URL() + ": HTTP 502");
}

// Info serialises its members in a fixed order. Votes come out sorted by address, repErr appears
// only when non-empty and right after risk, and a zero Checked prints as the zero time in UTC.
TEST(IpinfoJSON, InfoMembersInOrder) {
  ipinfo::Info info;
  info.IP = A;
  info.Votes = {{B, 1}, {A, 3}};
  info.Services = 4;
  info.LatencyMS = 42;
  info.Local = "192.168.1.5:50000";
  info.Risk = -1;
  std::string want =
      R"({"ip":"203.0.113.7","votes":{"198.51.100.9":1,"203.0.113.7":3},"services":4,"latencyMs":42,)"
      R"("local":"192.168.1.5:50000","country":"","countryCode":"","countryRu":"","region":"","city":"",)"
      R"("provider":"","asn":"","hostname":"","timezone":"","netType":"","proxy":"","risk":-1,"ipv6":"",)"
      R"("dns":"","dnsGeo":"","dnsCc":"","dnsOwner":"","checked":"0001-01-01T00:00:00Z"})";
  EXPECT_EQ(base::json::Marshal(info), want);
  info.RepErr = "HTTP 500";
  // A time with a +3 h offset prints in that local time with milliseconds and a +03:00 suffix.
  info.Checked = base::Time::FromUnixNanos(1'700'000'000'123'000'000, 10800);
  std::string text = base::json::Marshal(info);
  EXPECT_THAT(text, HasSubstr(R"("risk":-1,"repErr":"HTTP 500","ipv6":"")"));
  EXPECT_THAT(text, HasSubstr(R"("checked":"2023-11-15T01:13:20.123+03:00")"));
}

// Country codes match in either case, and an unknown or empty code falls back to the name passed
// in.
TEST(IpinfoCountries, RussianNames) {
  EXPECT_EQ(ipinfo::CountryRU("de", "Germany"), "Германия");
  EXPECT_EQ(ipinfo::CountryRU("GB", ""), "Великобритания");
  EXPECT_EQ(ipinfo::CountryRU("kr", ""), "Южная Корея");
  EXPECT_EQ(ipinfo::CountryRU("ZA", ""), "ЮАР");
  EXPECT_EQ(ipinfo::CountryRU("XK", "Kosovo"), "Kosovo");
  EXPECT_EQ(ipinfo::CountryRU("", "Somewhere"), "Somewhere");
}
