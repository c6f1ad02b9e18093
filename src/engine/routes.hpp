#pragma once
// The IPv4 routing table: the computer's own default route, host routes, the
// signature of the routes that decide where internet traffic goes (IPv4 and
// IPv6), and the IPv6 addresses still active.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/partial.hpp"
#include "base/error.hpp"

namespace engine {

// The adapters of the program's own tunnels; routes through them never count
// as the computer's own.
inline constexpr const char* kXrayAdapter = "quarn0";
inline constexpr const char* kAWGAdapter = "quarnawg";

// One IPv4 routing-table row, laid out like the system's forward row.
// Addresses and masks hold the four octets in network order (the first
// octet in the lowest byte).
struct RouteRow {
  uint32_t Dest = 0, Mask = 0, Policy = 0, NextHop = 0, IfIndex = 0, Type = 0, Proto = 0, Age = 0, NextHopAS = 0,
           Metric1 = 0, Metric2 = 0, Metric3 = 0, Metric4 = 0, Metric5 = 0;
};

// An interface of the system: index, name, and whether it is up.
struct Iface {
  uint32_t Index = 0;
  std::string Name;
  bool Up = false;
};

// A default route.
struct route4 {
  int IfIndex = 0;
  std::string NextHop;
  uint32_t Metric = 0;
  std::string Alias;
};

// "a.b.c.d" of a value in network order.
std::string dottedQuad(uint32_t v);
// The value in network order of "a.b.c.d"; false for anything else.
bool parseIPv4(std::string_view text, uint32_t& out);

// All IPv4 rows of the routing table (routes_<platform>.cpp).
base::Result<std::vector<RouteRow>> routeRows4();
// The system's interfaces (routes_<platform>.cpp).
base::Result<std::vector<Iface>> interfaces();

base::Result<bool> hostRoute4(std::string_view ip, int ifIndex, std::string_view nextHop);
base::Result<std::vector<route4>> defaultRoutes4();
// Interface index and next hop of the best default route whose interface is
// none of skip (compared ignoring case).
base::Result<std::pair<int, std::string>> defaultRoute4(const std::vector<std::string>& skip);

// The same on given rows and interfaces.
bool hostRouteIn(const std::vector<RouteRow>& rows, uint32_t ip, int ifIndex, std::string_view nextHop);
std::vector<route4> defaultRoutesIn(const std::vector<RouteRow>& rows, const std::vector<Iface>& ifs);
base::Result<std::pair<int, std::string>> pickDefaultRoute(const std::vector<route4>& routes,
                                                           const std::vector<std::string>& skip);
// "dest/mask@if>hop" of the default and half-default rows, sorted, joined by ";".
std::string signatureOf(const std::vector<RouteRow>& rows);
std::string signatureOf(const RouteRow* rows, size_t n);

// One IPv6 route of the main table: destination, prefix length, interface
// and next hop (all zero bytes for a route on the link).
struct Route6Row {
  std::array<uint8_t, 16> Dest{};
  uint8_t Len = 0;
  uint32_t IfIndex = 0;
  std::array<uint8_t, 16> NextHop{};
};
// "v6 dest/len@if>hop" of the IPv6 default and half-default rows (::/0,
// ::/1, 8000::/1), sorted, joined by ";"; the groups are written in hex
// without shortening.
std::string signature6Of(const Route6Row* rows, size_t n);
std::string signature6Of(const std::vector<Route6Row>& rows);
// Both signatures as one: the IPv4 part, then the IPv6 part when there is one.
std::string joinSignatures(std::string v4, std::string_view v6);

// The interface of the row that the table picks for ip (network order): the
// longest prefix on an interface that is up, then the lowest metric; 0 when
// no row matches.
uint32_t bestIfIn(const std::vector<RouteRow>& rows, const std::vector<Iface>& ifs, uint32_t ip);
// Whether the internet is routed through the named adapter: the routes to an
// address in each half of the IPv4 space both go through it.
bool carriesInternetIn(const std::vector<RouteRow>& rows, const std::vector<Iface>& ifs, std::string_view adapter);
base::Result<bool> CarriesInternet(std::string_view adapter);

// The signature of the current tables, IPv4 and IPv6; empty when the IPv4
// table cannot be read. Polled several times a second.
std::string RouteSignature();

// Global IPv6 addresses still on any interface: "address (interface)".
base::Result<std::vector<std::string>> globalIPv6Left();
// The same after a 1.5 s pause; never an error.
base::Result<std::vector<std::string>> sysGlobalIPv6Left();
// Waits until a default route outside the tunnels exists, at most limit
// (after an 800 ms pause); gives the global IPv6 list and, on time-out, the
// error "нет маршрута в интернет через подключённый адаптер".
base::Partial<std::vector<std::string>> sysWaitNetwork(std::chrono::milliseconds limit);

// The IPv4 routing table for the diagnostics report, or the error's text.
std::string Routes();

}  // namespace engine
