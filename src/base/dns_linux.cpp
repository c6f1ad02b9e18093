#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/dns.hpp"
#include "base/format.hpp"
#include "base/net.hpp"

namespace base::dns {

namespace {

using Addrs = Result<std::vector<std::string>>;
using namespace std::chrono;

Result<sockaddr_storage> serverAddr(std::string_view server, socklen_t& len) {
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

// One query through libresolv, optionally sent to the given server only.
Addrs resQuery(const std::string& name, uint16_t qtype, const std::string& server) {
  struct __res_state st;
  std::memset(&st, 0, sizeof st);
  if (res_ninit(&st) != 0) return Fail("DNS: не удалось прочитать настройки системного резолвера");
  struct Closer {
    res_state s;
    ~Closer() { res_nclose(s); }
  } closer{&st};
  if (!server.empty()) {
    socklen_t len = 0;
    auto ss = serverAddr(server, len);
    if (!ss) return Unexpected(ss.error());
    if (ss->ss_family != AF_INET) return Fail("DNS-сервер %s: нужен адрес IPv4", server);
    st.nscount = 1;
    std::memcpy(&st.nsaddr_list[0], &*ss, sizeof(sockaddr_in));
    st.retrans = 1;
    st.retry = 2;
  }
  std::string buf(65535, '\0');
  int n = res_nquery(&st, name.c_str(), ns_c_in, qtype, reinterpret_cast<unsigned char*>(buf.data()),
                     static_cast<int>(buf.size()));
  if (n < 0) {
    switch (st.res_h_errno) {
      case HOST_NOT_FOUND:
        return Unexpected(Error("такого имени нет", kErrNotFound));
      case NO_DATA:
        return Unexpected(Error("нет записей нужного типа", kErrNoData));
      case TRY_AGAIN:
        return Unexpected(Error("DNS-сервер не ответил", kErrTimeout));
      default:
        return Fail("ошибка системного резолвера (%d)", st.res_h_errno);
    }
  }
  buf.resize(static_cast<size_t>(n));
  if (buf.size() < 2) return Fail("DNS: ответ слишком короткий");
  uint16_t id = static_cast<uint16_t>((static_cast<uint8_t>(buf[0]) << 8) | static_cast<uint8_t>(buf[1]));
  return ParseReply(buf, id, qtype);
}

Addrs getaddrinfoLookup(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const char* kind = rc == EAI_NONAME ? kErrNotFound : (rc == EAI_NODATA || rc == EAI_ADDRFAMILY) ? kErrNoData : "";
    return Unexpected(Error(gai_strerror(rc), kind));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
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
      auto r = resQuery(h, t, srv);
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
  return RunBounded(ctx, nanoseconds(0), [n, srv] { return resQuery(n, kTypeTXT, srv); });
}

Result<std::string> exchangeUDP(const Context& ctx, const std::vector<std::string>& servers, const std::string& query,
                                uint16_t id) {
  std::vector<std::string> notes;
  for (const auto& server : servers) {
    if (auto e = ctx.Err()) return Unexpected(*e);
    socklen_t len = 0;
    auto ss = serverAddr(server, len);
    if (!ss) {
      notes.push_back(ss.error().msg);
      continue;
    }
    int fd = ::socket(ss->ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      notes.push_back(Sprintf("%s: %s", server, std::string(std::strerror(errno))));
      continue;
    }
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*ss), len) != 0) {
      notes.push_back(Sprintf("dial udp %s: %s", server, std::string(std::strerror(errno))));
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
        if (::send(fd, query.data(), query.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN)
          return Fail("DNS-сервер %s: %s", server, std::string(std::strerror(errno)));
        lastSend = now;
      }
      pollfd p{fd, POLLIN, 0};
      int pr = ::poll(&p, 1, 100);
      if (pr <= 0) continue;
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return Fail("DNS-сервер %s: %s", server, std::string(std::strerror(errno)));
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
