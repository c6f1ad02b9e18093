#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <windns.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/dns.hpp"
#include "base/format.hpp"
#include "base/net.hpp"
#include "base/rand.hpp"
#include "base/win_windows.hpp"

namespace base::dns {

namespace {

using Addrs = Result<std::vector<std::string>>;
using namespace std::chrono;

void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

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
  auto [c, cancel] = WithTimeout(ctx, seconds(4));
  CancelGuard g(cancel);
  uint16_t id = static_cast<uint16_t>(RandUint64());
  auto reply = exchangeUDP(c, {server}, BuildQuery(id, name, qtype), id);
  if (!reply) {
    if (reply.error().Is(kErrDeadline)) return Unexpected(Error("DNS-сервер не ответил", kErrTimeout));
    return Unexpected(reply.error());
  }
  return ParseReply(*reply, id, qtype);
}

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
  auto* query = SystemFunc<QueryFn>(L"dnsapi.dll", "DnsQuery_W");
  auto* release = SystemFunc<FreeFn>(L"dnsapi.dll", "DnsFree");
  if (!query || !release) return Fail("DNS: функция DnsQuery_W недоступна");
  DNS_RECORDW* records = nullptr;
  DNS_STATUS rc = query(Widen(name).c_str(), DNS_TYPE_TEXT, DNS_QUERY_STANDARD, nullptr, &records, nullptr);
  if (rc != 0) {
    if (records) release(records, DnsFreeRecordList);
    return Unexpected(dnsError(rc));
  }
  std::vector<std::string> out;
  for (DNS_RECORDW* r = records; r; r = r->pNext) {
    if (r->wType != DNS_TYPE_TEXT || (r->Flags.S.Section != DnsSectionAnswer)) continue;
    std::string joined;
    for (DWORD i = 0; i < r->Data.TXT.dwStringCount; i++) {
      if (i > 0) joined += ' ';
      joined += Narrow(r->Data.TXT.pStringArray[i]);
    }
    out.push_back(joined);
  }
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
    std::vector<std::string> out;
    std::optional<Error> first;
    for (uint16_t t : {kTypeA, kTypeAAAA}) {
      if ((t == kTypeA && family == 6) || (t == kTypeAAAA && family == 4)) continue;
      auto r = serverQuery(Context::Background(), h, t, srv);
      if (r)
        out.insert(out.end(), r->begin(), r->end());
      else if (!first)
        first = r.error();
    }
    if (out.empty()) return Unexpected(first ? *first : Error("нет адресов", kErrNoData));
    return out;
  });
}

Result<std::vector<std::string>> SystemLookupTXT(const Context& ctx, std::string_view name, std::string_view server) {
  std::string n(name), srv(server);
  return RunBounded(ctx, nanoseconds(0), [n, srv]() -> Addrs {
    if (srv.empty()) return systemTXT(n);
    return serverQuery(Context::Background(), n, kTypeTXT, srv);
  });
}

Result<std::string> exchangeUDP(const Context& ctx, const std::vector<std::string>& servers, const std::string& query,
                                uint16_t id) {
  startWinsock();
  std::vector<std::string> notes;
  for (const auto& server : servers) {
    if (auto e = ctx.Err()) return Unexpected(*e);
    int len = 0;
    auto ss = serverAddr(server, len);
    if (!ss) {
      notes.push_back(ss.error().msg);
      continue;
    }
    SOCKET s = WSASocketW(ss->ss_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      notes.push_back(Sprintf("%s: %s", server, WinErrorText(static_cast<DWORD>(WSAGetLastError()))));
      continue;
    }
    std::unique_ptr<void, void (*)(void*)> closer(reinterpret_cast<void*>(s),
                                                  [](void* p) { ::closesocket(reinterpret_cast<SOCKET>(p)); });
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    if (::connect(s, reinterpret_cast<sockaddr*>(&*ss), len) != 0) {
      notes.push_back(Sprintf("dial udp %s: %s", server, WinErrorText(static_cast<DWORD>(WSAGetLastError()))));
      continue;
    }
    auto lastSend = steady_clock::time_point{};
    std::string buf(65535, '\0');
    for (;;) {
      if (auto e = ctx.Err()) {
        if (e->Is(kErrDeadline))
          return Unexpected(KindErrorf(kErrTimeout, "DNS-сервер %s не ответил вовремя", server));
        return Unexpected(*e);
      }
      auto now = steady_clock::now();
      if (now - lastSend >= seconds(1)) {
        if (::send(s, query.data(), static_cast<int>(query.size()), 0) < 0 && WSAGetLastError() != WSAEWOULDBLOCK)
          return Fail("DNS-сервер %s: %s", server, WinErrorText(static_cast<DWORD>(WSAGetLastError())));
        lastSend = now;
      }
      fd_set rs;
      FD_ZERO(&rs);
      FD_SET(s, &rs);
      timeval tv{0, 100000};
      if (::select(0, &rs, nullptr, nullptr, &tv) <= 0) continue;
      int n = ::recv(s, buf.data(), static_cast<int>(buf.size()), 0);
      if (n < 0) {
        int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK || err == WSAEINTR) continue;
        return Fail("DNS-сервер %s: %s", server, WinErrorText(static_cast<DWORD>(err)));
      }
      if (n < 2) continue;
      uint16_t got = static_cast<uint16_t>((static_cast<uint8_t>(buf[0]) << 8) | static_cast<uint8_t>(buf[1]));
      if (got != id) continue;  // a late answer to an earlier query
      return buf.substr(0, static_cast<size_t>(n));
    }
  }
  std::string joined;
  for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
  return Fail("нет доступного DNS-сервера: %s", joined);
}

}  // namespace base::dns
