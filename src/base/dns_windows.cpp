/*
 * Windows back end of the same interface. Host lookups without a server use GetAddrInfoW and TXT
 * lookups use DnsQuery_W; any lookup given a server of its own is sent by serverQuery, which
 * builds a query with BuildQuery, runs exchangeUDP and parses the reply with ParseReply. Every
 * lookup runs inside RunBounded. Winsock is started once per process by startWinsock, which both
 * paths that use it (GetAddrInfoW and dialUDP) call first. Socket handles travel as intptr_t.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <windns.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "base/dns.hpp"
#include "base/format.hpp"
#include "base/net.hpp"
#include "base/rand.hpp"
#include "base/win_windows.hpp"

namespace base::dns {

namespace {

using Addrs = Result<std::vector<std::string>>;
using namespace std::chrono;

// call_once starts Winsock a single time even when several threads arrive together.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

// Same conversion as on Linux, with len as the int that Winsock's connect takes.
Result<sockaddr_storage> serverAddr(std::string_view server, int& len) {
  auto hp = SplitHostPort(server);
  if (!hp) return Unexpected(hp.error());
  auto ip = ParseIP(hp->first);
  if (!ip) return Fail("DNS-сервер %s: нужен IP-адрес", std::string(server));
  sockaddr_storage ss{};
  if (ip->Is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(hp->second);
    std::memcpy(&a->sin_addr, ip->b.data() + 12, 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(hp->second);
    std::memcpy(&a->sin6_addr, ip->b.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

// The system resolver cannot be pointed at one server and port: a lookup
// with a server of its own goes through our resolver, with the time the
// system resolver would spend on its retries.
Addrs serverQuery(const Context& ctx, const std::string& name, uint16_t qtype, const std::string& server) {
  // The exchange gets its own four-second deadline on top of ctx; CancelGuard releases it on every
  // return.
  auto [c, cancel] = WithTimeout(ctx, seconds(4));
  CancelGuard g(cancel);
  // A random id; exchangeUDP returns only a reply echoing it, and ParseReply checks it again.
  uint16_t id = static_cast<uint16_t>(RandUint64());
  auto reply = exchangeUDP(c, {server}, BuildQuery(id, name, qtype), id);
  if (!reply) {
    // The deadline is reported with kErrTimeout, the kind the system resolvers use for a server
    // that did not answer.
    if (reply.error().Is(kErrDeadline)) return Unexpected(Error("DNS-сервер не ответил", kErrTimeout));
    return Unexpected(reply.error());
  }
  return ParseReply(*reply, id, qtype);
}

// Maps a DNS_STATUS to the kinds of dns.hpp; a server failure is reported with the timeout kind
// too, and any other code as a plain error with its system text.
Error dnsError(DWORD rc) {
  if (rc == DNS_ERROR_RCODE_NAME_ERROR) return Error("такого имени нет", kErrNotFound);
  if (rc == DNS_INFO_NO_RECORDS) return Error("нет записей нужного типа", kErrNoData);
  if (rc == ERROR_TIMEOUT || rc == DNS_ERROR_RCODE_SERVER_FAILURE) return Error("DNS-сервер не ответил", kErrTimeout);
  return Errorf("ошибка системного резолвера: %s", WinErrorText(rc));
}

// TXT records through DnsQuery_W, bound at first use.
Addrs systemTXT(const std::string& name) {
  using QueryFn = DNS_STATUS WINAPI(PCWSTR, WORD, DWORD, PVOID, DNS_RECORDW**, PVOID*);
  using FreeFn = VOID WINAPI(PVOID, DNS_FREE_TYPE);
  // Both functions must be found, or the lookup fails without querying.
  auto* query = SystemFunc<QueryFn>(L"dnsapi.dll", "DnsQuery_W");
  auto* release = SystemFunc<FreeFn>(L"dnsapi.dll", "DnsFree");
  if (!query || !release) return Fail("DNS: функция DnsQuery_W недоступна");
  DNS_RECORDW* records = nullptr;
  DNS_STATUS rc = query(Widen(name).c_str(), DNS_TYPE_TEXT, DNS_QUERY_STANDARD, nullptr, &records, nullptr);
  if (rc != 0) {
    // A record list that came back with an error is still freed.
    if (records) release(records, DnsFreeRecordList);
    return Unexpected(dnsError(rc));
  }
  std::vector<std::string> out;
  for (DNS_RECORDW* r = records; r; r = r->pNext) {
    // Only TXT records of the answer section count; a CNAME or additional records in the list are
    // skipped.
    if (r->wType != DNS_TYPE_TEXT || (r->Flags.S.Section != DnsSectionAnswer)) continue;
    std::string joined;
    // The record's strings are joined with single blanks: "v=1" and "k=x" become "v=1 k=x".
    for (DWORD i = 0; i < r->Data.TXT.dwStringCount; i++) {
      if (i > 0) joined += ' ';
      joined += Narrow(r->Data.TXT.pStringArray[i]);
    }
    out.push_back(joined);
  }
  // Everything needed was copied into out, so the list is freed before returning.
  release(records, DnsFreeRecordList);
  if (out.empty()) return Unexpected(Error("нет записей нужного типа", kErrNoData));
  return out;
}

Addrs getaddrinfoLookup(const std::string& host, int family) {
  startWinsock();
  ADDRINFOW hints{};
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  int rc = GetAddrInfoW(Widen(host).c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // GetAddrInfoW returns Winsock codes; those without a kind get an empty one.
    const char* kind = rc == WSAHOST_NOT_FOUND ? kErrNotFound : rc == WSANO_DATA ? kErrNoData : "";
    return Unexpected(Error(WinErrorText(static_cast<DWORD>(rc)), kind));
  }
  std::unique_ptr<ADDRINFOW, void (*)(ADDRINFOW*)> guard(res, FreeAddrInfoW);
  std::vector<std::string> out;
  for (ADDRINFOW* ai = res; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (ai->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
    else if (ai->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    std::string s = text;
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  if (out.empty()) return Unexpected(Error("нет адресов", kErrNoData));
  return out;
}

}  // namespace

Result<std::vector<std::string>> SystemLookup(const Context& ctx, std::string_view host, int family, nanoseconds limit,
                                              std::string_view server) {
  std::string h(host), srv(server);
  return RunBounded(ctx, limit, [h, srv, family]() -> Addrs {
    if (srv.empty()) return getaddrinfoLookup(h, family);
    // The thread's exchange is bounded by serverQuery's own deadline, not by ctx; ctx only ends
    // the caller's wait inside RunBounded.
    return queryAddrs(family, [&](uint16_t t) { return serverQuery(Context::Background(), h, t, srv); });
  });
}

Result<std::vector<std::string>> SystemLookupTXT(const Context& ctx, std::string_view name, std::string_view server) {
  std::string n(name), srv(server);
  return RunBounded(ctx, nanoseconds(0), [n, srv]() -> Addrs {
    if (srv.empty()) return systemTXT(n);
    // With a server, TXT goes through our resolver, since DnsQuery_W here is called without a
    // server of its own.
    return serverQuery(Context::Background(), n, kTypeTXT, srv);
  });
}

Result<intptr_t> dialUDP(std::string_view server) {
  startWinsock();
  int len = 0;
  auto ss = serverAddr(server, len);
  if (!ss) return Unexpected(ss.error());
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
  SOCKET s = WSASocketW(ss->ss_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET)
    return Fail("%s: %s", std::string(server), WinErrorText(static_cast<DWORD>(WSAGetLastError())));
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  if (::connect(s, reinterpret_cast<sockaddr*>(&*ss), len) != 0) {
    auto err = static_cast<DWORD>(WSAGetLastError());
    ::closesocket(s);
    return Fail("dial udp %s: %s", std::string(server), WinErrorText(err));
  }
  return static_cast<intptr_t>(s);
}

Result<void> sendUDP(intptr_t s, std::string_view msg) {
  // WSAEWOULDBLOCK counts as sent, as EAGAIN does on Linux.
  if (::send(static_cast<SOCKET>(s), msg.data(), static_cast<int>(msg.size()), 0) < 0 &&
      WSAGetLastError() != WSAEWOULDBLOCK)
    return Unexpected(Error(WinErrorText(static_cast<DWORD>(WSAGetLastError()))));
  return {};
}

Result<std::optional<std::string>> recvUDP(intptr_t s, std::chrono::milliseconds wait) {
  fd_set rs;
  FD_ZERO(&rs);
  FD_SET(static_cast<SOCKET>(s), &rs);
  timeval tv{0, static_cast<long>(duration_cast<microseconds>(wait).count())};
  // The first argument is ignored by Winsock; a timeout (0) and SOCKET_ERROR both report that no
  // datagram arrived.
  if (::select(0, &rs, nullptr, nullptr, &tv) <= 0) return std::nullopt;
  std::string buf(65535, '\0');
  int n = ::recv(static_cast<SOCKET>(s), buf.data(), static_cast<int>(buf.size()), 0);
  if (n < 0) {
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAEINTR) return std::nullopt;
    return Unexpected(Error(WinErrorText(static_cast<DWORD>(err))));
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

void closeUDP(intptr_t s) { ::closesocket(static_cast<SOCKET>(s)); }

}  // namespace base::dns
