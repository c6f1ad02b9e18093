#pragma once
// The WFP filters of one Spec as plain data: the four layers and, for each,
// the ordered list of filters with their weights, actions and conditions. The
// Windows builder only turns these records into the system's layouts; tests
// compare them on every platform.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wfp/wfp.hpp"

namespace wfp {

// A GUID in the system's layout (Data1..Data4), written as its usual text.
struct Guid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};

  // "C38D57D1-05A7-4C33-904F-7FBCEEE60E82"; a malformed text does not compile
  // in a constant expression.
  static constexpr Guid Parse(std::string_view s) {
    auto hex = [&](size_t& i, int digits) {
      uint64_t v = 0;
      for (int d = 0; d < digits; ++d, ++i) {
        if (i < s.size() && s[i] == '-') ++i;
        if (i >= s.size()) throw "GUID too short";
        char c = s[i];
        int n = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : throw "not a hex digit";
        v = v * 16 + static_cast<uint64_t>(n);
      }
      return v;
    };
    if (s.size() != 36) throw "GUID must have 36 characters";
    Guid g;
    size_t i = 0;
    g.Data1 = static_cast<uint32_t>(hex(i, 8));
    g.Data2 = static_cast<uint16_t>(hex(i, 4));
    g.Data3 = static_cast<uint16_t>(hex(i, 4));
    for (auto& b : g.Data4) b = static_cast<uint8_t>(hex(i, 2));
    return g;
  }
  // Upper-case text as above.
  std::string String() const;
  bool operator==(const Guid&) const = default;
};

// Layers.
inline constexpr Guid kLayerConnectV4 = Guid::Parse("C38D57D1-05A7-4C33-904F-7FBCEEE60E82");
inline constexpr Guid kLayerRecvAcceptV4 = Guid::Parse("E1CD9FE7-F4B5-4273-96C0-592E487B8650");
inline constexpr Guid kLayerConnectV6 = Guid::Parse("4A72393B-319F-44BC-84C3-BA54DCB3B6B4");
inline constexpr Guid kLayerRecvAcceptV6 = Guid::Parse("A3B42C97-9F04-4672-B87E-CEE9C483257F");
// The forwarding layers: what this machine routes for others (virtual
// machines, shared connections). They know addresses and interfaces only.
inline constexpr Guid kLayerForwardV4 = Guid::Parse("A82ACC24-4EE1-4EE1-B465-FD1D25CB10A4");
inline constexpr Guid kLayerForwardV6 = Guid::Parse("7B964818-19C7-493A-B71F-832C3684D28C");
// Condition fields.
inline constexpr Guid kFieldAppID = Guid::Parse("D78E1E87-8644-4EA5-9437-D809ECEFC971");
inline constexpr Guid kFieldFlags = Guid::Parse("632CE23B-5167-435C-86D7-E903684AA80C");
inline constexpr Guid kFieldProtocol = Guid::Parse("3971EF2B-623E-4F9A-8CB1-6E79B806B9A7");
// The local port; for ICMP the type.
inline constexpr Guid kFieldLocalPort = Guid::Parse("0C1BA1AF-5765-453F-AF22-A8F791AC775B");
// The remote port; for ICMP the code.
inline constexpr Guid kFieldRemotePort = Guid::Parse("C35A604D-D22B-4E1A-91B4-68F674EE674B");
inline constexpr Guid kFieldRemoteAddress = Guid::Parse("B235AE9A-1D64-49B8-A44C-5FF3D9095045");
inline constexpr Guid kFieldLocalInterface = Guid::Parse("4CD62A49-59C3-4969-B7F3-BDA5D32890A4");
// On the forwarding layers: the addresses of the packet, and the interface it
// leaves by (the local interface being the one it arrived on).
inline constexpr Guid kFieldSourceAddress = Guid::Parse("AE96897E-2E94-4BC9-B313-B27EE80E574D");
inline constexpr Guid kFieldDestinationAddress = Guid::Parse("2D79133B-B390-45C6-8699-ACACEAAFED33");
inline constexpr Guid kFieldForwardInterface = Guid::Parse("1076B8A5-6323-4C5E-9810-E8D3FC9E6136");

// Terminating actions.
inline constexpr uint32_t kActionBlock = 0x1001;
inline constexpr uint32_t kActionPermit = 0x1002;
// FWP_CONDITION_FLAG_IS_LOOPBACK.
inline constexpr uint32_t kFlagLoopback = 0x1;

struct Layer {
  Guid key;
  bool v6 = false;
  bool outgoing = false;
};
// In the order their filters are added.
extern const std::array<Layer, 4> kLayers;

// How a condition compares (FWP_MATCH_EQUAL, FWP_MATCH_FLAGS_ALL_SET).
enum class Match { Equal, FlagsAllSet };

enum class ValueKind {
  Uint8,       // num
  Uint16,      // num
  Uint32,      // num
  Uint64,      // num (an interface LUID)
  AppID,       // num: index into the identifiers, 0 = this program's own
  V4AddrMask,  // num: address, mask: mask, both in host order as WFP wants them
  V6AddrMask,  // addr6 and prefix
  Bytes16,     // addr6
};

struct Value {
  ValueKind kind = ValueKind::Uint8;
  uint64_t num = 0;
  uint32_t mask = 0;
  std::array<uint8_t, 16> addr6{};
  uint8_t prefix = 0;
  bool operator==(const Value&) const = default;
};

// Conditions on the same field are alternatives; on different fields all
// must hold.
struct Condition {
  Guid field;
  Match match = Match::Equal;
  Value value;
  bool operator==(const Condition&) const = default;
};

struct FilterRecord {
  std::string name;  // short name; the display name is "QUARN VPN: " + name
  Guid layer;
  uint8_t weight = 0;
  uint32_t action = 0;
  std::vector<Condition> conditions;

  std::string DisplayName() const { return "QUARN VPN: " + name; }
  bool operator==(const FilterRecord&) const = default;
};

// The filters of a normalised, active Spec for all four layers, layer after
// layer, in the order they are added; with the kill switch the two forwarding
// layers follow (forwarded traffic passes through a tunnel, between local
// networks, or not at all; DNS cannot be told apart there), with BlockForward6
// alone the IPv6 one. programIDs is the number of protected
// programs that got an application identifier; they are identifiers 1 to
// programIDs, identifier 0 is this program's own. coreID: the running proxy
// core got one too, identifier programIDs + 1, and passes like the program.
std::vector<FilterRecord> Plan(const Spec& spec, size_t programIDs, bool coreID = false);

}  // namespace wfp
