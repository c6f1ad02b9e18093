// Windows: the guard runs netsh and PowerShell for real. The tunnel watch
// asks GetAdaptersAddresses, which answers in a moment, which adapters of a
// hardware type have IPv6 bound; PowerShell is asked only when one shows up.
// Windows keeps an adapter's static IPv6 configuration while the binding is
// off, so there is nothing to record.
#include "engine/ipv6.hpp"

#include "base/strings.hpp"
#include "base/win_windows.hpp"
// After windows.h; ws2tcpip.h first, so that the IP helper headers declare
// the structures of Vista and later.
#include <ws2tcpip.h>
// After ws2tcpip.h.
#include <iphlpapi.h>

namespace engine {

namespace {

// Mobile broadband interface types (IANA ifType 243 and 244), which the
// mingw headers lack.
constexpr ULONG kIfTypeWWANPP = 243, kIfTypeWWANPP2 = 244;

// Ethernet, Wi-Fi and mobile broadband adapters with IPv6 bound, less skip.
base::Result<std::vector<std::string>> boundAdapters(const std::vector<std::string>& skip) {
  static auto get = base::SystemFunc<decltype(::GetAdaptersAddresses)>(L"iphlpapi.dll", "GetAdaptersAddresses");
  if (!get) return base::Fail("нет системной функции GetAdaptersAddresses");
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    rc = get(AF_UNSPEC, GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
             nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return base::Unexpected(base::WinError("GetAdaptersAddresses", rc));
  std::vector<std::string> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    bool hardware = a->IfType == IF_TYPE_ETHERNET_CSMACD || a->IfType == IF_TYPE_IEEE80211 ||
                    a->IfType == kIfTypeWWANPP || a->IfType == kIfTypeWWANPP2;
    if (!hardware || !(a->Flags & IP_ADAPTER_IPV6_ENABLED) || !a->FriendlyName) continue;
    std::string name = base::Narrow(a->FriendlyName);
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || base::EqualFold(s, name);
    if (!skipped) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

IPv6Ops SystemIPv6Ops() {
  IPv6Ops ops = toolIPv6Ops(SystemTools());
  ops.watchAdapters = boundAdapters;
  return ops;
}

}  // namespace engine
