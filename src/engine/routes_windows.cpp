// Windows: the routing table from GetIpForwardTable, the interfaces from
// GetIfTable2 and the addresses from GetAdaptersAddresses, each bound at
// first use from iphlpapi.dll.
#include "engine/routes.hpp"

#include <cstring>

#include "base/format.hpp"
#include "base/win_windows.hpp"
#include "engine/cmd.hpp"
// After windows.h; ws2tcpip.h first, so that the IP helper headers declare
// the interface table of Vista and later.
#include <ws2tcpip.h>
// After ws2tcpip.h.
#include <iphlpapi.h>
#include <netioapi.h>

namespace engine {

namespace {

// Looks up the named export of iphlpapi.dll, typed by the system's own declaration of that
// function, so each call through it is checked against that signature; each caller keeps the
// result in a static, so the lookup runs once.
#define QUARN_IPHLP(fn) base::SystemFunc<decltype(::fn)>(L"iphlpapi.dll", #fn)

}  // namespace

base::Result<std::vector<RouteRow>> routeRows4() {
  static auto get = QUARN_IPHLP(GetIpForwardTable);
  if (!get) return base::Fail("таблица маршрутов недоступна");
  // The first call passes no buffer and only reports the needed byte size through size; its return
  // code is ignored.
  ULONG size = 0;
  get(nullptr, &size, TRUE);
  if (size == 0) return base::Fail("таблица маршрутов недоступна");
  // Room for rows added in between.
  std::vector<unsigned char> buf(size + 1024);
  size = static_cast<ULONG>(buf.size());
  // TRUE asks for the rows sorted.
  DWORD rc = get(reinterpret_cast<MIB_IPFORWARDTABLE*>(buf.data()), &size, TRUE);
  if (rc != 0) return base::Fail("GetIpForwardTable: код %d", rc);
  uint32_t count = 0;
  // The table starts with its row count as a 4-byte value.
  std::memcpy(&count, buf.data(), 4);
  // The rows are copied byte for byte into RouteRow, so both types must have the same size.
  static_assert(sizeof(MIB_IPFORWARDROW) == 56 && sizeof(RouteRow) == 56);
  size_t offset = offsetof(MIB_IPFORWARDTABLE, table);
  // Clamps the count to the rows the buffer can really hold: a count of 500 with room for 120 rows
  // yields 120.
  count = static_cast<uint32_t>(std::min<size_t>(count, (buf.size() - offset) / sizeof(RouteRow)));
  std::vector<RouteRow> rows(count);
  if (count) std::memcpy(rows.data(), buf.data() + offset, count * sizeof(RouteRow));
  return rows;
}

base::Result<std::vector<Iface>> interfaces() {
  static auto table = QUARN_IPHLP(GetIfTable2);
  static auto freeTable = QUARN_IPHLP(FreeMibTable);
  if (!table || !freeTable) return base::Fail("нет системной функции GetIfTable2");
  MIB_IF_TABLE2* t = nullptr;
  DWORD rc = table(&t);
  if (rc != 0) return base::Unexpected(base::WinError("GetIfTable2", rc));
  std::vector<Iface> out;
  for (ULONG i = 0; i < t->NumEntries; ++i) {
    const MIB_IF_ROW2& r = t->Table[i];
    // Only IfOperStatusUp counts as up; every other state reads as down.
    out.push_back(Iface{r.InterfaceIndex, base::Narrow(r.Alias), r.OperStatus == IfOperStatusUp});
  }
  // The table was allocated by the system, so it goes back through FreeMibTable after the rows are
  // copied.
  freeTable(t);
  return out;
}

namespace {

// The IPv6 rows of the routing table (GetIpForwardTable2); none when the
// table cannot be read.
std::vector<Route6Row> routeRows6() {
  static auto table = QUARN_IPHLP(GetIpForwardTable2);
  static auto freeTable = QUARN_IPHLP(FreeMibTable);
  std::vector<Route6Row> out;
  if (!table || !freeTable) return out;
  MIB_IPFORWARD_TABLE2* t = nullptr;
  // A failing call or a null table gives an empty list.
  if (table(AF_INET6, &t) != 0 || !t) return out;
  for (ULONG i = 0; i < t->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& r = t->Table[i];
    Route6Row row;
    std::memcpy(row.Dest.data(), r.DestinationPrefix.Prefix.Ipv6.sin6_addr.s6_addr, 16);
    row.Len = r.DestinationPrefix.PrefixLength;
    row.IfIndex = r.InterfaceIndex;
    // A next hop that is not IPv6 keeps the value Route6Row starts with.
    if (r.NextHop.si_family == AF_INET6) std::memcpy(row.NextHop.data(), r.NextHop.Ipv6.sin6_addr.s6_addr, 16);
    out.push_back(row);
  }
  freeTable(t);
  return out;
}

}  // namespace

std::string RouteSignature() {
  auto rows = routeRows4();
  // An unreadable IPv4 table makes the whole signature empty, while a failed IPv6 read only adds
  // no IPv6 rows.
  if (!rows) return std::string();
  return joinSignatures(signatureOf(*rows), signature6Of(routeRows6()));
}

base::Result<std::vector<std::string>> globalIPv6Left() {
  static auto get = QUARN_IPHLP(GetAdaptersAddresses);
  std::vector<std::string> out;
  // A missing function gives an empty list, not an error.
  if (!get) return out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On ERROR_BUFFER_OVERFLOW the call writes the required length into size, so the next pass grows
  // the buffer; at most four tries are made.
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    rc = get(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
             reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // Any other failure, or overflow after four tries, also yields an empty list.
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    std::string name = a->FriendlyName ? base::Narrow(a->FriendlyName) : std::string();
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET6) continue;
      const auto* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
      // Global unicast is 2000::/3; unique-local and mapped IPv4 lie outside.
      if ((b[0] & 0xE0) != 0x20) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (!inet_ntop(AF_INET6, b, text, sizeof text)) continue;
      // Each entry reads like "2001:db8::1 (Ethernet)"; an adapter without a friendly name gives
      // "()".
      out.push_back(std::string(text) + " (" + name + ")");
    }
  }
  return out;
}

std::string Routes() {
  auto r = runCmd("route", {"print", "-4", "0.0.0.0"});
  // On failure the error message is returned in place of the command output.
  if (!r.ok()) return r.err->msg;
  return r.value;
}

}  // namespace engine
