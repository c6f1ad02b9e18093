// The route logic on given tables: default routes, the tunnels skipped, host
// routes and the signature the protection guard polls.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/routes.hpp"

using namespace engine;

namespace {

uint32_t ip(const char* s) {
  uint32_t v = 0;
  EXPECT_TRUE(parseIPv4(s, v)) << s;
  return v;
}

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
  EXPECT_TRUE(pickDefaultRoute(routes, {}));
}

// Whether the tunnel carries the internet, on the tables a core leaves
// behind: half-default routes win over any default route, a default route of
// the tunnel loses to an uplink's with a lower metric.
TEST(CarriesInternet, LongestPrefixThenMetric) {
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
  std::vector<RouteRow> rows{row("203.0.113.7", "255.255.255.255", 7, "10.0.0.1"),
                             row("203.0.113.8", "255.255.255.0", 7, "10.0.0.1")};
  EXPECT_TRUE(hostRouteIn(rows, ip("203.0.113.7"), 7, "10.0.0.1"));
  EXPECT_FALSE(hostRouteIn(rows, ip("203.0.113.7"), 8, "10.0.0.1"));
  EXPECT_FALSE(hostRouteIn(rows, ip("203.0.113.7"), 7, "10.0.0.2"));
  EXPECT_FALSE(hostRouteIn(rows, ip("203.0.113.8"), 7, "10.0.0.1"));  // not a host route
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
  for (uint32_t i = 1; i <= 40; ++i) {
    rows.push_back(row("0.0.0.0", "0.0.0.0", i, "10.0.0.1", i));
    want.push_back("0.0.0.0/0.0.0.0@" + std::to_string(i) + ">10.0.0.1");
  }
  std::sort(want.begin(), want.end());
  std::string joined;
  for (const auto& w : want) joined += (joined.empty() ? "" : ";") + w;
  EXPECT_EQ(signatureOf(rows), joined);
}
