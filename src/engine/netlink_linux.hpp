#pragma once
// The kernel's routing interface (rtnetlink) for the Linux files of this
// package: links, addresses and routes, read with one dump each.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace engine::nl {

struct Link {
  uint32_t index = 0;
  std::string name;
  unsigned flags = 0;    // IFF_*
  uint16_t type = 0;     // ARPHRD_*
  std::string kind;      // "veth", "bridge", "tun", …; empty for plain devices
};

struct Addr {
  int family = 0;
  uint32_t index = 0;
  std::array<uint8_t, 16> addr{};
  uint8_t prefixLen = 0;
  uint8_t scope = 0;
  uint32_t flags = 0;
};

struct Route {
  int family = 0;
  uint8_t dstLen = 0;
  std::array<uint8_t, 16> dst{}, gw{}, prefsrc{};
  bool hasGw = false, hasSrc = false;
  uint32_t oif = 0, priority = 0, table = 0;
  uint8_t protocol = 0, scope = 0, type = 0;
  unsigned flags = 0;  // RTNH_F_*
};

base::Result<std::vector<Link>> Links();
base::Result<std::vector<Addr>> Addrs(int family);
// Calls f for every route of the family in every table, or, where the kernel
// can filter, in that table only.
base::Result<void> Routes(int family, const std::function<void(const Route&)>& f, uint32_t table = 0);
base::Result<void> DelLink(uint32_t index);
// Deletes the route with this destination, prefix length and interface from
// the main table.
base::Result<void> DelRoute(int family, const std::array<uint8_t, 16>& dst, uint8_t len, uint32_t oif);

// Puts an address with its prefix length on a link (replacing the same
// address).
base::Result<void> AddAddr(int family, uint32_t index, const std::array<uint8_t, 16>& addr, uint8_t prefixLen);
// Sets a link's MTU (when positive) and switches it up.
base::Result<void> SetLinkUp(uint32_t index, int mtu);
// Adds a route to the main table: destination and prefix length, a gateway
// (when hasGw), the outgoing interface and a metric. replace takes the place
// of a route with the same destination and metric; otherwise such a route is
// an error.
base::Result<void> AddRoute(int family, const std::array<uint8_t, 16>& dst, uint8_t len, bool hasGw,
                            const std::array<uint8_t, 16>& gw, uint32_t oif, uint32_t metric, bool replace);

// The text of an address of the family ("2001:db8::1", "10.0.0.1").
std::string AddrText(int family, const uint8_t* bytes);

}  // namespace engine::nl
