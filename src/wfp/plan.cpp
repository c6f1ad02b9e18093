// One rule builder per class of traffic; Plan strings them together layer by
// layer. WFP lets the matching filter with the highest weight in our sublayer
// decide, so the weights below carry the policy: own program and its proxy
// core 15, loopback,
// address configuration and tunnel traffic 12, DNS outside the tunnel 8, the
// protected programs outside the tunnel 6, local network 4, everything else 2.
#include "wfp/plan.hpp"

#include "base/format.hpp"

namespace wfp {

std::string Guid::String() const {
  return base::Sprintf("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Data1, Data2, Data3, Data4[0], Data4[1],
                       Data4[2], Data4[3], Data4[4], Data4[5], Data4[6], Data4[7]);
}

const std::array<Layer, 4> kLayers = {{
    {kLayerConnectV4, false, true},
    {kLayerRecvAcceptV4, false, false},
    {kLayerConnectV6, true, true},
    {kLayerRecvAcceptV6, true, false},
}};

namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kProtoICMPv6 = 58;

Condition num(const Guid& field, ValueKind kind, uint64_t v) { return {field, Match::Equal, {.kind = kind, .num = v}}; }
Condition proto(uint8_t p) { return num(kFieldProtocol, ValueKind::Uint8, p); }
Condition localPort(uint16_t p) { return num(kFieldLocalPort, ValueKind::Uint16, p); }
Condition remotePort(uint16_t p) { return num(kFieldRemotePort, ValueKind::Uint16, p); }
Condition appID(size_t index) { return num(kFieldAppID, ValueKind::AppID, index); }

Condition v4Range(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int bits, const Guid& field = kFieldRemoteAddress) {
  uint32_t addr = uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return {field, Match::Equal, {.kind = ValueKind::V4AddrMask, .num = addr, .mask = mask}};
}

// first16 holds the leading two bytes; the rest of the address is zero.
Condition v6Range(uint16_t first16, uint8_t bits, const Guid& field = kFieldRemoteAddress) {
  Value v{.kind = ValueKind::V6AddrMask, .prefix = bits};
  v.addr6[0] = static_cast<uint8_t>(first16 >> 8);
  v.addr6[1] = static_cast<uint8_t>(first16);
  return {field, Match::Equal, v};
}

// The local networks the kill switch leaves reachable, as conditions on field.
std::vector<Condition> localNetworks(bool v6, const Guid& field) {
  if (v6) return {v6Range(0xfc00, 7, field), v6Range(0xfe80, 10, field), v6Range(0xff00, 8, field)};
  return {v4Range(10, 0, 0, 0, 8, field),     v4Range(172, 16, 0, 0, 12, field), v4Range(192, 168, 0, 0, 16, field),
          v4Range(169, 254, 0, 0, 16, field), v4Range(224, 0, 0, 0, 4, field),   v4Range(255, 255, 255, 255, 32, field)};
}

// ff02::1:2, all DHCP relay agents and servers.
Condition dhcp6Servers() {
  Value v{.kind = ValueKind::Bytes16};
  v.addr6 = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0x02};
  return {kFieldRemoteAddress, Match::Equal, v};
}

struct LayerRules {
  const Layer& layer;
  std::vector<FilterRecord>& out;

  void add(std::string name, uint32_t action, uint8_t weight, std::vector<Condition> conds) {
    out.push_back({std::move(name), layer.key, weight, action, std::move(conds)});
  }

  void ownProgram() { add("своя программа", kActionPermit, 15, {appID(0)}); }

  void proxyCore(size_t id) { add("ядро прокси", kActionPermit, 15, {appID(id)}); }

  void loopback() {
    add("loopback", kActionPermit, 12,
        {{kFieldFlags, Match::FlagsAllSet, {.kind = ValueKind::Uint32, .num = kFlagLoopback}}});
  }

  void dhcp() { add("DHCP", kActionPermit, 12, {proto(kProtoUDP), localPort(68), remotePort(67)}); }

  // Router and neighbour solicitations and advertisements, redirects and the
  // multicast listener messages; the ICMP type rides in the local port field
  // and the code in the remote port field.
  void neighbourDiscovery() {
    std::vector<Condition> c{proto(kProtoICMPv6)};
    for (uint16_t type : {130, 131, 132, 133, 134, 135, 136, 137, 143}) c.push_back(localPort(type));
    c.push_back(remotePort(0));
    add("IPv6 ND", kActionPermit, 12, std::move(c));
  }

  void dhcp6() {
    std::vector<Condition> c{proto(kProtoUDP), localPort(546), remotePort(547)};
    if (layer.outgoing) c.push_back(dhcp6Servers());
    add("DHCPv6", kActionPermit, 12, std::move(c));
  }

  void tunnel(uint64_t luid) {
    add("через туннель", kActionPermit, 12, {num(kFieldLocalInterface, ValueKind::Uint64, luid)});
  }

  void dnsOutside() {
    add("DNS мимо туннеля", kActionBlock, 8, {proto(kProtoUDP), proto(kProtoTCP), remotePort(53), remotePort(853)});
  }

  void programsOutside(size_t ids) {
    std::vector<Condition> c;
    for (size_t i = 1; i <= ids; ++i) c.push_back(appID(i));
    add("контролируемые программы мимо туннеля", kActionBlock, 6, std::move(c));
  }

  void localNetwork() { add("локальная сеть", kActionPermit, 4, localNetworks(layer.v6, kFieldRemoteAddress)); }

  void everythingOutside() { add("весь интернет мимо туннеля", kActionBlock, 2, {}); }

  // The forwarding layers. Each direction of a tunnel: leaving by it, or
  // arriving from it (the replies for the machines behind).
  void forwardTunnel(uint64_t luid) {
    add("через туннель", kActionPermit, 12, {num(kFieldForwardInterface, ValueKind::Uint64, luid)});
    add("из туннеля", kActionPermit, 12, {num(kFieldLocalInterface, ValueKind::Uint64, luid)});
  }

  // From a local network to a local network.
  void forwardLocal() {
    auto c = localNetworks(layer.v6, kFieldSourceAddress);
    auto d = localNetworks(layer.v6, kFieldDestinationAddress);
    c.insert(c.end(), d.begin(), d.end());
    add("локальная сеть", kActionPermit, 4, std::move(c));
  }
};

const std::array<Layer, 2> kForwardLayers = {{
    {kLayerForwardV4, false, true},
    {kLayerForwardV6, true, true},
}};

}  // namespace

std::vector<FilterRecord> Plan(const Spec& spec, size_t programIDs, bool coreID) {
  std::vector<FilterRecord> out;
  for (const Layer& layer : kLayers) {
    LayerRules b{layer, out};
    b.ownProgram();
    if (coreID) b.proxyCore(programIDs + 1);
    b.loopback();
    if (layer.v6) {
      b.neighbourDiscovery();
      b.dhcp6();
    } else {
      b.dhcp();
    }
    for (uint64_t luid : spec.Tunnels) b.tunnel(luid);
    if (spec.BlockDNS && layer.outgoing) b.dnsOutside();
    if (programIDs > 0) b.programsOutside(programIDs);
    if (spec.KillSwitch) {
      b.localNetwork();
      b.everythingOutside();
    }
  }
  // Without the kill switch forwarded traffic is judged only where asked:
  // IPv6 while the Windows firewall's rule stands in for switched-off
  // adapters, as that rule does not see it.
  for (const Layer& layer : kForwardLayers) {
    if (!spec.KillSwitch && !(spec.BlockForward6 && layer.v6)) continue;
    LayerRules b{layer, out};
    for (uint64_t luid : spec.Tunnels) b.forwardTunnel(luid);
    b.forwardLocal();
    b.everythingOutside();
  }
  return out;
}

}  // namespace wfp
