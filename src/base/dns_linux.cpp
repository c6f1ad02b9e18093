/*
 * Linux back end of the resolver declared in dns.hpp. Host lookups without a server go through
 * getaddrinfo; lookups aimed at a given server, and every TXT lookup, go through libresolv with a
 * private resolver state, whose reply is handed to the shared ParseReply. Both kinds run inside
 * RunBounded, so the caller's context and limit bound the wait. The UDP helpers wrap a
 * non-blocking connected datagram socket whose descriptor travels as intptr_t through exchangeUDP,
 * with poll waiting for each reply.
 */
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
#include <cstring>
#include <functional>
#include <memory>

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
  // The state is local to this call, so pointing it at one server touches no other lookup or
  // thread.
  struct __res_state st;
  std::memset(&st, 0, sizeof st);
  if (res_ninit(&st) != 0) return Fail("DNS: не удалось прочитать настройки системного резолвера");
  // Releases what res_ninit set up, on every return path after it succeeded.
  struct Closer {
    res_state s;
    ~Closer() { res_nclose(s); }
  } closer{&st};
  if (!server.empty()) {
    socklen_t len = 0;
    auto ss = serverAddr(server, len);
    if (!ss) return Unexpected(ss.error());
    // nsaddr_list holds sockaddr_in entries, so only an IPv4 server fits there.
    if (ss->ss_family != AF_INET) return Fail("DNS-сервер %s: нужен адрес IPv4", server);
    st.nscount = 1;
    std::memcpy(&st.nsaddr_list[0], &*ss, sizeof(sockaddr_in));
    // A one-second retransmit and two tries keep a silent server from holding the call for the
    // configured retry time.
    st.retrans = 1;
    st.retry = 2;
  }
  // 65535 bytes is the largest DNS message, so any reply fits.
  std::string buf(65535, '\0');
  int n = res_nquery(&st, name.c_str(), ns_c_in, qtype, reinterpret_cast<unsigned char*>(buf.data()),
                     static_cast<int>(buf.size()));
  if (n < 0) {
    // res_h_errno is mapped to the kinds of dns.hpp; any other code gets a plain error showing its
    // number.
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
  // res_nquery has already matched the reply to its own query, so the reply's id is read back from
  // its first two bytes (big-endian: 0x12 0x34 gives 0x1234) to make ParseReply's id check pass.
  uint16_t id = static_cast<uint16_t>((static_cast<uint8_t>(buf[0]) << 8) | static_cast<uint8_t>(buf[1]));
  return ParseReply(buf, id, qtype);
}

Addrs getaddrinfoLookup(const std::string& host, int family) {
  addrinfo hints{};
  // 4 gives AF_INET, 6 gives AF_INET6, and any other value, 0 included, asks for both.
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  // One socket type yields one entry per address rather than one per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // Codes without a kind get an empty one, which Is never matches.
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
    // Duplicates are dropped by linear search, keeping the order of first appearance.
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
    // Without a server getaddrinfo applies the family itself; with one, queryAddrs asks resQuery
    // for A and/or AAAA in turn.
    if (srv.empty()) return getaddrinfoLookup(h, family);
    return queryAddrs(family, [&](uint16_t t) { return resQuery(h, t, srv); });
  });
}

Result<std::vector<std::string>> SystemLookupTXT(const Context& ctx, std::string_view name, std::string_view server) {
  std::string n(name), srv(server);
  // TXT lookups have no limit of their own; only ctx ends the wait.
  return RunBounded(ctx, nanoseconds(0), [n, srv] { return resQuery(n, kTypeTXT, srv); });
}

Result<intptr_t> dialUDP(std::string_view server) {
  socklen_t len = 0;
  auto ss = serverAddr(server, len);
  if (!ss) return Unexpected(ss.error());
  // Non-blocking, so the recv after poll cannot hang.
  int fd = ::socket(ss->ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail("%s: %s", std::string(server), std::string(std::strerror(errno)));
  // Connecting fixes the peer, so send needs no address and the kernel passes on only datagrams
  // from that server.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail("dial udp %s: %s", std::string(server), std::string(std::strerror(err)));
  }
  return fd;
}

Result<void> sendUDP(intptr_t s, std::string_view msg) {
  // A full send buffer (EAGAIN) counts as sent; MSG_NOSIGNAL keeps a send error from raising
  // SIGPIPE.
  if (::send(static_cast<int>(s), msg.data(), msg.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN)
    return Unexpected(Error(std::strerror(errno)));
  return {};
}

Result<std::optional<std::string>> recvUDP(intptr_t s, std::chrono::milliseconds wait) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  // A timeout (0) and a poll error (-1, such as EINTR) both report that no datagram arrived.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  std::string buf(65535, '\0');
  // One recv takes one whole datagram.
  ssize_t n = ::recv(static_cast<int>(s), buf.data(), buf.size(), 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return std::nullopt;
    return Unexpected(Error(std::strerror(errno)));
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

void closeUDP(intptr_t s) { ::close(static_cast<int>(s)); }

}  // namespace base::dns
