// The route logic on given tables: default routes, the tunnels skipped, host
// routes and the signature the protection guard polls.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/routes.hpp"

using namespace engine;

namespace {

// Parses the text with parseIPv4 into the network-order value the route rows hold. A bad literal
// is recorded as a failure at this call and yields 0, so a typo in a table shows where it was
// written.
uint32_t ip(const char* s) {
  uint32_t v = 0;
  EXPECT_TRUE(parseIPv4(s, v)) << s;
  return v;
}

// Fills only the fields the route logic reads. Every address goes through ip(), so rows compare
// the same way parsed addresses do. The metric defaults to 0, the value the tunnel routes below
// rely on.
RouteRow row(const char* dest, const char* mask, uint32_t ifIndex, const char* hop, uint32_t metric = 0) {
  RouteRow r;
  r.Dest = ip(dest);
  r.Mask = ip(mask);
  r.IfIndex = ifIndex;
  r.NextHop = ip(hop);
  r.Metric1 = metric;
  return r;
}

}  // namespace

TEST(IPv4Text, ParsesAndPrintsInNetworkOrder) {
  uint32_t v = 0;
  ASSERT_TRUE(parseIPv4("192.168.1.20", v));
  const auto* b = reinterpret_cast<const unsigned char*>(&v);
  EXPECT_EQ(b[0], 192);  // the first octet in the lowest byte
  EXPECT_EQ(b[3], 20);
  EXPECT_EQ(dottedQuad(v), "192.168.1.20");
  // Each input breaks a different rule: empty text, three or five octets, an octet over 255, a
  // leading zero, a non-digit, a leading space, and an IPv6 literal.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.x", " 1.2.3.4", "::1"})
    EXPECT_FALSE(parseIPv4(bad, v)) << bad;
}

TEST(DefaultRoutes, LowestMetricFirstOnlyInterfacesThatAreUp) {
  std::vector<RouteRow> rows{
      row("0.0.0.0", "0.0.0.0", 7, "10.0.0.1", 25),   row("0.0.0.0", "0.0.0.0", 9, "192.168.1.1", 5),
      row("0.0.0.0", "0.0.0.0", 11, "172.16.0.1", 1), row("0.0.0.0", "0.0.0.0", 12, "172.17.0.1", 1),
      row("10.0.0.0", "255.0.0.0", 7, "0.0.0.0", 0),
  };
  std::vector<Iface> ifs{{7, "Ethernet", true}, {9, "Wi-Fi", true}, {11, "down", false}};  // 12 does not exist
  auto routes = defaultRoutesIn(rows, ifs);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].Alias, "Wi-Fi");
  EXPECT_EQ(routes[0].NextHop, "192.168.1.1");
  EXPECT_EQ(routes[0].Metric, 5u);
  EXPECT_EQ(routes[1].IfIndex, 7);
}

TEST(DefaultRoutes, TunnelsAreSkippedIgnoringCase) {
  // QUARN0 is written in upper case, so skipping it needs a case-insensitive match against the
  // excluded names. Ethernet wins although its metric 25 is above both tunnels'.
  std::vector<route4> routes{{30, "0.0.0.0", 0, "QUARN0"}, {31, "10.8.0.1", 1, "quarnawg"}, {7, "10.0.0.1", 25, "Ethernet"}};
  auto best = pickDefaultRoute(routes, {kXrayAdapter, kAWGAdapter});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->first, 7);
  EXPECT_EQ(best->second, "10.0.0.1");
  // Only tunnels: no route of the computer's own, though both are listed.
  routes.pop_back();
  auto none = pickDefaultRoute(routes, {kXrayAdapter, kAWGAdapter});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "не найден основной маршрут в интернет (0.0.0.0/0)");
  // With no names excluded, the tunnel routes count as ordinary ones, so the same two rows give a
  // result.
  EXPECT_TRUE(pickDefaultRoute(routes, {}));
}

// Whether the tunnel carries the internet, on the tables a core leaves
// behind: half-default routes win over any default route, a default route of
// the tunnel loses to an uplink's with a lower metric.
TEST(CarriesInternet, LongestPrefixThenMetric) {
  // Interface 31 is down, so its routes count for nothing. The name QUARN0 passed below has to
  // match interface 30, listed as quarn0.
  const std::vector<Iface> ifs{{2, "hw0", true}, {30, "quarn0", true}, {31, "idle", false}};
  const auto uplink0 = row("0.0.0.0", "0.0.0.0", 2, "10.0.0.1", 0);
  const auto uplink100 = row("0.0.0.0", "0.0.0.0", 2, "10.0.0.1", 100);
  const auto tunDefault = row("0.0.0.0", "0.0.0.0", 30, "0.0.0.0", 1);
  const auto low = row("0.0.0.0", "128.0.0.0", 30, "0.0.0.0", 0);
  const auto high = row("128.0.0.0", "128.0.0.0", 30, "0.0.0.0", 0);
  struct Case {
    const char* name;
    std::vector<RouteRow> rows;
    bool carries;
  } cases[] = {
      {"halves over metric 0", {uplink0, low, high}, true},
      {"halves over metric 100", {uplink100, low, high}, true},
      {"one half only", {uplink0, low}, false},
      {"tunnel default over metric 100", {uplink100, tunDefault}, true},
      {"tunnel default under metric 0", {uplink0, tunDefault}, false},
      {"no tunnel routes", {uplink0}, false},
      {"halves on a link that is down", {uplink0, row("0.0.0.0", "128.0.0.0", 31, "0.0.0.0"),
                                         row("128.0.0.0", "128.0.0.0", 31, "0.0.0.0")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(carriesInternetIn(c.rows, ifs, "QUARN0"), c.carries) << c.name;
  EXPECT_FALSE(carriesInternetIn({uplink0, low, high}, ifs, "quarnawg"));  // no such adapter
  EXPECT_EQ(bestIfIn({uplink0, low}, ifs, ip("200.1.1.1")), 2u);
  EXPECT_EQ(bestIfIn({low}, ifs, ip("200.1.1.1")), 0u);
}

TEST(HostRoute, MatchesDestinationMaskInterfaceAndHop) {
  // Both rows point at 203.0.113.x via the same hop, but only the first has a /32 mask. A /24 row
  // is no host route, even when its destination equals the address.
  std::vector<RouteRow> rows{row("203.0.113.7", "255.255.255.255", 7, "10.0.0.1"),
                             row("203.0.113.8", "255.255.255.0", 7, "10.0.0.1")};
  EXPECT_TRUE(hostRouteIn(rows, ip("203.0.113.7"), 7, "10.0.0.1"));
  EXPECT_FALSE(hostRouteIn(rows, ip("203.0.113.7"), 8, "10.0.0.1"));
  EXPECT_FALSE(hostRouteIn(rows, ip("203.0.113.7"), 7, "10.0.0.2"));
  EXPECT_FALSE(hostRouteIn(rows, ip("203.0.113.8"), 7, "10.0.0.1"));  // not a host route
  // A name is not an IPv4 literal, so parsing fails before any table is read, and the error quotes
  // the input.
  auto bad = hostRoute4("example.com", 7, "10.0.0.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "адрес \"example.com\"");
}

TEST(RouteSignature, DefaultAndHalfDefaultRoutesSortedAsText) {
  std::vector<RouteRow> table{
      row("0.0.0.0", "0.0.0.0", 12, "192.168.1.1", 25), row("128.0.0.0", "128.0.0.0", 40, "0.0.0.0", 0),
      row("0.0.0.0", "128.0.0.0", 40, "0.0.0.0", 0),    row("192.168.1.0", "255.255.255.0", 12, "0.0.0.0", 25),
      row("203.0.113.7", "255.255.255.255", 12, "192.168.1.1", 25),
  };
  EXPECT_EQ(signatureOf(table),
            "0.0.0.0/0.0.0.0@12>192.168.1.1;0.0.0.0/128.0.0.0@40>0.0.0.0;128.0.0.0/128.0.0.0@40>0.0.0.0");
  EXPECT_EQ(signatureOf({}), "");

  // Each change is made on a copy of the table, and changes says whether the signature must
  // differ. The lambdas capture nothing, so they convert to plain function pointers.
  struct Change {
    const char* name;
    void (*apply)(std::vector<RouteRow>&);
    bool changes;
  } changes[] = {
      {"metric", [](std::vector<RouteRow>& t) { t[0].Metric1 = 1; }, false},
      {"other route", [](std::vector<RouteRow>& t) { t.push_back(row("10.1.0.0", "255.255.0.0", 3, "0.0.0.0")); }, false},
      {"gateway", [](std::vector<RouteRow>& t) { t[0].NextHop = ip("192.168.1.254"); }, true},
      {"interface", [](std::vector<RouteRow>& t) { t[0].IfIndex = 13; }, true},
      {"removed", [](std::vector<RouteRow>& t) { t.erase(t.begin() + 1); }, true},
      {"added", [](std::vector<RouteRow>& t) { t.push_back(row("0.0.0.0", "0.0.0.0", 9, "10.0.0.1", 50)); }, true},
  };
  for (const auto& c : changes) {
    auto t = table;
    c.apply(t);
    EXPECT_EQ(signatureOf(t) != signatureOf(table), c.changes) << c.name;
  }
}

TEST(RouteSignature, ManyDefaultRoutesKeepTheirOrder) {
  // More rows than are formatted on the stack.
  std::vector<RouteRow> rows;
  std::vector<std::string> want;
  // Interfaces 1 to 40 are added in numeric order. The expected strings are sorted as text, so @10
  // precedes @2, and the signature must keep that order beyond the stack's capacity.
  for (uint32_t i = 1; i <= 40; ++i) {
    rows.push_back(row("0.0.0.0", "0.0.0.0", i, "10.0.0.1", i));
    want.push_back("0.0.0.0/0.0.0.0@" + std::to_string(i) + ">10.0.0.1");
  }
  std::sort(want.begin(), want.end());
  std::string joined;
  for (const auto& w : want) joined += (joined.empty() ? "" : ";") + w;
  EXPECT_EQ(signatureOf(rows), joined);
}

// The IPv6 part: the default and half-default routes only, a change of
// router or interface changes it, and it follows the IPv4 part.
TEST(RouteSignature, IPv6DefaultRoutes) {
  // Only the first destination byte is set. The expected text assumes the other bytes stay zero. A
  // nonzero hopLast makes the hop fe80::hopLast, or 2001::hopLast when linkLocal is false.
  auto r6 = [](uint8_t first, uint8_t len, uint32_t ifIndex, uint16_t hopLast, bool linkLocal = true) {
    Route6Row r;
    r.Dest[0] = first;
    r.Len = len;
    r.IfIndex = ifIndex;
    if (hopLast) {
      r.NextHop[0] = linkLocal ? 0xfe : 0x20;
      r.NextHop[1] = linkLocal ? 0x80 : 0x01;
      r.NextHop[14] = static_cast<uint8_t>(hopLast >> 8);
      r.NextHop[15] = static_cast<uint8_t>(hopLast);
    }
    return r;
  };
  // The rows are ::/0 via fe80::1 on 3, 2000::/3, 8000::/1, ::/1 and 2000::/64. Only the /0 and
  // the two /1 halves appear, each written as eight uncompressed hex groups and sorted as text.
  std::vector<Route6Row> table{r6(0, 0, 3, 1), r6(0x20, 3, 3, 0), r6(0x80, 1, 9, 0), r6(0, 1, 9, 0), r6(0x20, 64, 3, 0)};
  EXPECT_EQ(signature6Of(table),
            "v6 0:0:0:0:0:0:0:0/0@3>fe80:0:0:0:0:0:0:1;v6 0:0:0:0:0:0:0:0/1@9>0:0:0:0:0:0:0:0;"
            "v6 8000:0:0:0:0:0:0:0/1@9>0:0:0:0:0:0:0:0");
  EXPECT_EQ(signature6Of({}), "");

  struct Change {
    const char* name;
    void (*apply)(std::vector<Route6Row>&);
    bool changes;
  } changes[] = {
      {"other route", [](std::vector<Route6Row>& t) { t[1].IfIndex = 4; }, false},
      {"router", [](std::vector<Route6Row>& t) { t[0].NextHop[15] = 2; }, true},
      {"interface", [](std::vector<Route6Row>& t) { t[0].IfIndex = 4; }, true},
      {"default gone", [](std::vector<Route6Row>& t) { t.erase(t.begin()); }, true},
      {"a second router", [](std::vector<Route6Row>& t) { t.push_back(t[0]), t.back().IfIndex = 5; }, true},
      // A /1 that is not a half of the space is no default route.
      {"40::/1 is not one", [](std::vector<Route6Row>& t) { t.push_back(t[3]), t.back().Dest[1] = 0x40; }, false},
  };
  for (const auto& c : changes) {
    auto t = table;
    c.apply(t);
    EXPECT_EQ(signature6Of(t) != signature6Of(table), c.changes) << c.name;
  }

  // Many of them: more than are formatted on the stack, still sorted.
  std::vector<Route6Row> many;
  // Twenty default routes with hops 2001::14 down to 2001::1, added in reverse. Nineteen
  // separators mean all twenty are kept. In hex, i=16 prints as 10, so text order puts :1 before
  // :10.
  for (uint16_t i = 20; i > 0; --i) many.push_back(r6(0, 0, 7, i, false));
  auto sig = signature6Of(many);
  EXPECT_EQ(std::count(sig.begin(), sig.end(), ';'), 19);
  EXPECT_TRUE(sig.starts_with("v6 0:0:0:0:0:0:0:0/0@7>2001:0:0:0:0:0:0:1;v6 0:0:0:0:0:0:0:0/0@7>2001:0:0:0:0:0:0:10;"))
      << sig;

  // The semicolon goes in only when both parts are non-empty, so an empty part adds no separator.
  EXPECT_EQ(joinSignatures("0.0.0.0/0.0.0.0@3>10.0.0.1", ""), "0.0.0.0/0.0.0.0@3>10.0.0.1");
  EXPECT_EQ(joinSignatures("0.0.0.0/0.0.0.0@3>10.0.0.1", "v6 x"), "0.0.0.0/0.0.0.0@3>10.0.0.1;v6 x");
  EXPECT_EQ(joinSignatures("", "v6 x"), "v6 x");
}
