// Linux: the routing table, interfaces and addresses come from rtnetlink
// (libmnl), one dump each, no child process. The computer's own routes are
// those of the main table.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/format.hpp"
#include "engine/netlink_linux.hpp"
#include "engine/routes.hpp"

namespace engine {

namespace nl {

namespace {

// Room for the largest dump message the kernel sends.
constexpr size_t kBufSize = 32768;

// The strerror text of an errno value.
std::string errnoText(int e) { return std::string(std::strerror(e)); }

// One rtnetlink socket for one request.
class Socket {
 public:
  // Not bound: the kernel binds it on the first send, which saves two
  // system calls on every poll of the signature.
  Socket() {
    // A failed open records errno in err_ instead of throwing; ok() and exchange report it later.
    nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!nl_) err_ = errno;
  }
  ~Socket() {
    if (nl_) mnl_socket_close(nl_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // -1 when the open failed, which Routes checks before it calls setsockopt.
  int fd() const { return nl_ ? mnl_socket_get_fd(nl_) : -1; }
  base::Result<void> ok() const {
    if (nl_) return {};
    return base::Fail("rtnetlink: %s", errnoText(err_));
  }

  // Sends the request and runs cb on every answer until the dump or the
  // acknowledgement ends.
  base::Result<void> exchange(nlmsghdr* nlh, mnl_cb_t cb, void* data) {
    if (auto r = ok(); !r) return r;
    // Time XOR a counter shared by every socket in the process, so requests sent close together on
    // different threads get different numbers; mnl_cb_run drops replies whose number does not
    // match.
    uint32_t seq = static_cast<uint32_t>(std::time(nullptr)) ^ static_cast<uint32_t>(++counter_);
    nlh->nlmsg_seq = seq;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return base::Fail("rtnetlink: %s", errnoText(errno));
    // Answers come only from the kernel to this socket; the sequence number
    // ties them to the request.
    const uint32_t portid = 0;
    // 32 KiB off the stack, one buffer for each thread, so exchanges on different threads never
    // share it.
    static thread_local char buf[kBufSize];
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl_, buf, sizeof buf);
      if (n < 0) {
        // A receive interrupted by a signal is retried instead of failing the dump.
        if (errno == EINTR) continue;
        return base::Fail("rtnetlink: %s", errnoText(errno));
      }
      // MNL_CB_OK means more parts of the dump follow and the loop receives again. A done message,
      // or an acknowledgement with error 0, gives MNL_CB_STOP. A kernel error reply makes the
      // result negative, and errno then holds the error.
      int r = mnl_cb_run(buf, static_cast<size_t>(n), seq, portid, cb, data);
      if (r < 0) return base::Fail("rtnetlink: %s", errnoText(errno));
      if (r == MNL_CB_STOP) return {};
    }
  }

 private:
  mnl_socket* nl_ = nullptr;
  int err_ = 0;
  // Atomic because sockets on several threads increment it at once.
  static inline std::atomic<unsigned> counter_{0};
};

// A request header with its family message in a buffer of the caller.
template <class Msg>
nlmsghdr* request(char* buf, uint16_t type, uint16_t flags, Msg** msg) {
  // The header and the zeroed family header are placed at the start of buf. Attributes that the
  // caller appends later grow nlmsg_len, and exchange fills in the sequence number.
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  *msg = static_cast<Msg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(Msg)));
  return nlh;
}

// The callback trampoline for a lambda.
template <class F>
int trampoline(const nlmsghdr* nlh, void* data) {
  // Casts data back to the lambda type that run passed in; the two must match exactly.
  return (*static_cast<F*>(data))(nlh);
}
template <class F>
base::Result<void> run(Socket& s, nlmsghdr* nlh, F&& f) {
  using Fn = std::remove_reference_t<F>;
  // The lambda's address is used only while exchange runs, which returns after the last reply.
  return s.exchange(nlh, &trampoline<Fn>, &f);
}
template <class F>
base::Result<void> run(nlmsghdr* nlh, F&& f) {
  // A new socket for each request, closed when run returns.
  Socket s;
  return run(s, nlh, std::forward<F>(f));
}

// Attributes of a message after its family header, by type.
template <size_t N>
struct Attrs {
  // Indexed by attribute type from 0 to N; types above N are ignored, and a repeated type keeps
  // its last value.
  const nlattr* tb[N + 1] = {};
  static int collect(const nlattr* a, void* data) {
    auto* self = static_cast<Attrs*>(data);
    int type = mnl_attr_get_type(a);
    if (type >= 0 && static_cast<size_t>(type) <= N) self->tb[type] = a;
    return MNL_CB_OK;
  }
  void parse(const nlmsghdr* nlh, size_t offset) { mnl_attr_parse(nlh, static_cast<unsigned>(offset), collect, this); }
  void parseNested(const nlattr* nest) { mnl_attr_parse_nested(nest, collect, this); }
  const nlattr* operator[](int t) const { return tb[t]; }
};

void copyAddr(const nlattr* a, std::array<uint8_t, 16>& out) {
  if (!a) return;
  // An IPv4 attribute fills only the first 4 bytes and leaves the rest as they were; a missing
  // attribute leaves out untouched.
  size_t n = std::min<size_t>(mnl_attr_get_payload_len(a), out.size());
  std::memcpy(out.data(), mnl_attr_get_payload(a), n);
}

}  // namespace

std::string AddrText(int family, const uint8_t* bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  // "?" when inet_ntop rejects the family.
  if (!::inet_ntop(family, bytes, buf, sizeof buf)) return "?";
  return buf;
}

base::Result<std::vector<Link>> Links() {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  ifinfomsg* ifm = nullptr;
  // AF_UNSPEC asks the kernel for every link in one dump.
  nlmsghdr* nlh = request(buf, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, &ifm);
  ifm->ifi_family = AF_UNSPEC;
  std::vector<Link> out;
  auto r = run(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
    Attrs<IFLA_MAX> tb;
    tb.parse(m, sizeof(ifinfomsg));
    Link l;
    l.index = static_cast<uint32_t>(ifi->ifi_index);
    l.flags = ifi->ifi_flags;
    l.type = ifi->ifi_type;
    if (tb[IFLA_IFNAME]) l.name = mnl_attr_get_str(tb[IFLA_IFNAME]);
    // The kind comes from the nested link-info attribute and stays empty when the link reports
    // none.
    if (tb[IFLA_LINKINFO]) {
      Attrs<IFLA_INFO_MAX> info;
      info.parseNested(tb[IFLA_LINKINFO]);
      if (info[IFLA_INFO_KIND]) l.kind = mnl_attr_get_str(info[IFLA_INFO_KIND]);
    }
    out.push_back(std::move(l));
    return MNL_CB_OK;
  });
  if (!r) return base::Unexpected(r.error());
  return out;
}

base::Result<std::vector<Addr>> Addrs(int family) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  ifaddrmsg* ifa = nullptr;
  nlmsghdr* nlh = request(buf, RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, &ifa);
  ifa->ifa_family = static_cast<uint8_t>(family);
  std::vector<Addr> out;
  auto r = run(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWADDR) return MNL_CB_OK;
    const auto* am = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
    // AF_UNSPEC keeps every family; otherwise rows of any other family are skipped here as well.
    if (family != AF_UNSPEC && am->ifa_family != family) return MNL_CB_OK;
    Attrs<IFA_MAX> tb;
    tb.parse(m, sizeof(ifaddrmsg));
    Addr a;
    a.family = am->ifa_family;
    a.index = am->ifa_index;
    a.prefixLen = am->ifa_prefixlen;
    a.scope = am->ifa_scope;
    // The 32-bit attribute carries flags that do not fit in the 8-bit header field, so it is
    // preferred whenever it is present.
    a.flags = tb[IFA_FLAGS] ? mnl_attr_get_u32(tb[IFA_FLAGS]) : am->ifa_flags;
    // IFA_LOCAL stands in when the message carries no IFA_ADDRESS.
    copyAddr(tb[IFA_ADDRESS] ? tb[IFA_ADDRESS] : tb[IFA_LOCAL], a.addr);
    out.push_back(a);
    return MNL_CB_OK;
  });
  if (!r) return base::Unexpected(r.error());
  return out;
}

base::Result<void> Routes(int family, const std::function<void(const Route&)>& f, uint32_t table) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  rtmsg* rtm = nullptr;
  nlmsghdr* nlh = request(buf, RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, &rtm);
  rtm->rtm_family = static_cast<uint8_t>(family);
  Socket s;
  // Table ids above 255 do not fit in the 8-bit rtm_table, so for them and for 0 the kernel dumps
  // every table. If setsockopt fails, rtm_table stays 0 and the full dump results as well.
  if (table != 0 && table < 256) {
    // With strict checking the kernel dumps that table alone (the callers
    // still filter, for kernels without it).
    int on = 1;
    if (s.fd() >= 0 && ::setsockopt(s.fd(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on) == 0)
      rtm->rtm_table = static_cast<uint8_t>(table);
  }
  return run(s, nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
    const auto* rm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    if (rm->rtm_family != family) return MNL_CB_OK;
    Attrs<RTA_MAX> tb;
    tb.parse(m, sizeof(rtmsg));
    Route r;
    r.family = rm->rtm_family;
    r.dstLen = rm->rtm_dst_len;
    r.protocol = rm->rtm_protocol;
    r.scope = rm->rtm_scope;
    r.type = rm->rtm_type;
    r.flags = rm->rtm_flags;
    // The 32-bit attribute holds table ids above 255; the header byte is used only when the
    // attribute is missing.
    r.table = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : rm->rtm_table;
    copyAddr(tb[RTA_DST], r.dst);
    // The comma operator sets the flag and copies the address in one statement.
    if (tb[RTA_GATEWAY]) r.hasGw = true, copyAddr(tb[RTA_GATEWAY], r.gw);
    if (tb[RTA_PREFSRC]) r.hasSrc = true, copyAddr(tb[RTA_PREFSRC], r.prefsrc);
    // An absent interface or priority stays 0.
    if (tb[RTA_OIF]) r.oif = mnl_attr_get_u32(tb[RTA_OIF]);
    if (tb[RTA_PRIORITY]) r.priority = mnl_attr_get_u32(tb[RTA_PRIORITY]);
    f(r);
    return MNL_CB_OK;
  });
}

base::Result<void> DelLink(uint32_t index) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  ifinfomsg* ifm = nullptr;
  // With NLM_F_ACK the exchange ends on the kernel's acknowledgement, and a refusal comes back as
  // a failed result.
  nlmsghdr* nlh = request(buf, RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK, &ifm);
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = static_cast<int>(index);
  return run(nlh, [](const nlmsghdr*) { return MNL_CB_OK; });
}

base::Result<void> DelRoute(int family, const std::array<uint8_t, 16>& dst, uint8_t len, uint32_t oif) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  rtmsg* rtm = nullptr;
  nlmsghdr* nlh = request(buf, RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK, &rtm);
  rtm->rtm_family = static_cast<uint8_t>(family);
  rtm->rtm_dst_len = len;
  rtm->rtm_table = RT_TABLE_MAIN;
  // In a delete request, scope nowhere does not restrict the match to one scope.
  rtm->rtm_scope = RT_SCOPE_NOWHERE;
  // Only the first 4 or 16 bytes of dst are sent, according to the family.
  mnl_attr_put(nlh, RTA_DST, family == AF_INET6 ? 16 : 4, dst.data());
  if (oif) mnl_attr_put_u32(nlh, RTA_OIF, oif);
  return run(nlh, [](const nlmsghdr*) { return MNL_CB_OK; });
}

base::Result<void> AddAddr(int family, uint32_t index, const std::array<uint8_t, 16>& addr, uint8_t prefixLen) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  ifaddrmsg* ifa = nullptr;
  // CREATE with REPLACE adds the address, or overwrites it when it is already there.
  nlmsghdr* nlh = request(buf, RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, &ifa);
  ifa->ifa_family = static_cast<uint8_t>(family);
  ifa->ifa_prefixlen = prefixLen;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = index;
  size_t n = family == AF_INET6 ? 16 : 4;
  mnl_attr_put(nlh, IFA_LOCAL, n, addr.data());
  mnl_attr_put(nlh, IFA_ADDRESS, n, addr.data());
  return run(nlh, [](const nlmsghdr*) { return MNL_CB_OK; });
}

base::Result<void> SetLinkUp(uint32_t index, int mtu) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  ifinfomsg* ifm = nullptr;
  nlmsghdr* nlh = request(buf, RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, &ifm);
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = static_cast<int>(index);
  ifm->ifi_flags = IFF_UP;
  // ifi_change selects which flags the request changes, so only IFF_UP is touched.
  ifm->ifi_change = IFF_UP;
  // An mtu of 0 or less leaves the link's MTU as it is.
  if (mtu > 0) mnl_attr_put_u32(nlh, IFLA_MTU, static_cast<uint32_t>(mtu));
  return run(nlh, [](const nlmsghdr*) { return MNL_CB_OK; });
}

base::Result<void> AddRoute(int family, const std::array<uint8_t, 16>& dst, uint8_t len, bool hasGw,
                            const std::array<uint8_t, 16>& gw, uint32_t oif, uint32_t metric, bool replace) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  rtmsg* rtm = nullptr;
  // With replace, an existing route is overwritten; otherwise NLM_F_EXCL makes the kernel refuse a
  // route that already exists.
  uint16_t flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | (replace ? NLM_F_REPLACE : NLM_F_EXCL);
  nlmsghdr* nlh = request(buf, RTM_NEWROUTE, flags, &rtm);
  rtm->rtm_family = static_cast<uint8_t>(family);
  rtm->rtm_dst_len = len;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_type = RTN_UNICAST;
  // Without a gateway the destination is on the link.
  rtm->rtm_scope = hasGw ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  size_t n = family == AF_INET6 ? 16 : 4;
  mnl_attr_put(nlh, RTA_DST, n, dst.data());
  if (hasGw) mnl_attr_put(nlh, RTA_GATEWAY, n, gw.data());
  if (oif) mnl_attr_put_u32(nlh, RTA_OIF, oif);
  // A zero metric is not sent, so the kernel's default priority applies.
  if (metric) mnl_attr_put_u32(nlh, RTA_PRIORITY, metric);
  return run(nlh, [](const nlmsghdr*) { return MNL_CB_OK; });
}

}  // namespace nl

namespace {

// Length 24 gives ~0u << 8 = 0xFFFFFF00, and htonl stores it as ff ff ff 00 in memory, the
// RouteRow layout. Length 0 is handled apart because shifting a 32-bit value by 32 is undefined.
uint32_t maskOf(uint8_t len) { return len == 0 ? 0 : htonl(~0u << (32 - len)); }

// Local, broadcast and other special routes, and routes in every other table, are not the
// computer's own routes here.
bool mainUnicast(const nl::Route& r) { return r.table == RT_TABLE_MAIN && r.type == RTN_UNICAST; }

// Only the first 4 address bytes are used; an on-link route keeps NextHop 0, and the route's
// priority becomes Metric1.
RouteRow rowOf(const nl::Route& r) {
  RouteRow row;
  std::memcpy(&row.Dest, r.dst.data(), 4);
  row.Mask = maskOf(r.dstLen);
  if (r.hasGw) std::memcpy(&row.NextHop, r.gw.data(), 4);
  row.IfIndex = r.oif;
  row.Type = r.hasGw ? 4 : 3;  // indirect or direct, as the forward row says
  row.Proto = r.protocol;
  row.Metric1 = r.priority;
  return row;
}

}  // namespace

// No table is passed, so every table is dumped and mainUnicast filters it.
base::Result<std::vector<RouteRow>> routeRows4() {
  std::vector<RouteRow> rows;
  auto r = nl::Routes(AF_INET, [&](const nl::Route& rt) {
    if (mainUnicast(rt)) rows.push_back(rowOf(rt));
  });
  if (!r) return base::Fail("таблица маршрутов недоступна: %v", r.error());
  return rows;
}

base::Result<std::vector<Iface>> interfaces() {
  auto links = nl::Links();
  if (!links) return base::Unexpected(links.error());
  std::vector<Iface> out;
  out.reserve(links->size());
  // Up needs both IFF_UP and IFF_RUNNING, so a link switched on but without a carrier counts as
  // down.
  for (auto& l : *links) out.push_back(Iface{l.index, std::move(l.name), (l.flags & IFF_UP) && (l.flags & IFF_RUNNING)});
  return out;
}

std::string RouteSignature() {
  // Only the default and half-default rows of the main table are kept, on
  // the stack; the kernel is asked for the main table alone.
  constexpr size_t kMax = 64;
  RouteRow rows[kMax];
  size_t n = 0;
  bool overflow = false;
  auto r = nl::Routes(
      AF_INET,
      [&](const nl::Route& rt) {
        // Only rows of length 0 or 1 can enter the signature, so nothing longer is stored.
        if (!mainUnicast(rt) || rt.dstLen > 1) return;
        if (n < kMax) {
          rows[n++] = rowOf(rt);
        } else {
          overflow = true;
        }
      },
      RT_TABLE_MAIN);
  // Any IPv4 read error gives the empty signature.
  if (!r) return "";
  std::string v4;
  if (overflow) {
    // More default routes than anyone has: the slow way, all of them.
    auto all = routeRows4();
    if (!all) return "";
    v4 = signatureOf(*all);
  } else {
    v4 = signatureOf(rows, n);
  }
  // The IPv6 default routes count too: IPv6 switched on again, or a new
  // router, changes where traffic goes. Without IPv6 the part is empty.
  Route6Row rows6[kMax];
  size_t n6 = 0;
  std::vector<Route6Row> more6;
  (void)nl::Routes(
      AF_INET6,
      [&](const nl::Route& rt) {
        if (!mainUnicast(rt) || rt.dstLen > 1) return;
        // A route without a gateway gets an all-zero next hop, as Route6Row expects.
        Route6Row row{rt.dst, rt.dstLen, rt.oif, rt.hasGw ? rt.gw : std::array<uint8_t, 16>{}};
        if (n6 < kMax) {
          rows6[n6++] = row;
        } else {
          more6.push_back(row);
        }
      },
      RT_TABLE_MAIN);
  // An IPv6 read error is ignored; the IPv6 part is then built from the rows collected so far,
  // possibly none.
  if (more6.empty()) return joinSignatures(std::move(v4), signature6Of(rows6, n6));
  // The stack rows go in front of the overflow rows; their order does not matter because
  // signature6Of sorts.
  more6.insert(more6.begin(), rows6, rows6 + n6);
  return joinSignatures(std::move(v4), signature6Of(more6));
}

base::Result<std::vector<std::string>> globalIPv6Left() {
  auto links = nl::Links();
  if (!links) return base::Unexpected(links.error());
  auto addrs = nl::Addrs(AF_INET6);
  if (!addrs) return base::Unexpected(addrs.error());
  std::vector<std::string> out;
  // Links form the outer loop, so the output follows link order, and addresses on a link missing
  // from the dump are left out.
  for (const auto& l : *links) {
    for (const auto& a : *addrs) {
      // Global unicast is 2000::/3; unique-local and mapped IPv4 lie outside.
      if (a.index != l.index || (a.addr[0] & 0xE0) != 0x20) continue;
      out.push_back(nl::AddrText(AF_INET6, a.addr.data()) + " (" + l.name + ")");
    }
  }
  return out;
}

namespace {

// Unknown protocol numbers print as plain decimal.
std::string protoName(uint8_t p) {
  switch (p) {
    case RTPROT_UNSPEC: return "unspec";
    case RTPROT_REDIRECT: return "redirect";
    case RTPROT_KERNEL: return "kernel";
    case RTPROT_BOOT: return "boot";
    case RTPROT_STATIC: return "static";
    case RTPROT_RA: return "ra";
    case RTPROT_DHCP: return "dhcp";
    case RTPROT_BIRD: return "bird";
    case RTPROT_ZEBRA: return "zebra";
    case RTPROT_BGP: return "bgp";
    case RTPROT_OSPF: return "ospf";
    case RTPROT_RIP: return "rip";
    default: return std::to_string(p);
  }
}

std::string scopeName(uint8_t s) {
  switch (s) {
    case RT_SCOPE_UNIVERSE: return "global";
    case RT_SCOPE_SITE: return "site";
    case RT_SCOPE_LINK: return "link";
    case RT_SCOPE_HOST: return "host";
    case RT_SCOPE_NOWHERE: return "nowhere";
    default: return std::to_string(s);
  }
}

std::string typePrefix(uint8_t t) {
  switch (t) {
    case RTN_UNICAST: return "";
    case RTN_LOCAL: return "local ";
    case RTN_BROADCAST: return "broadcast ";
    case RTN_ANYCAST: return "anycast ";
    case RTN_MULTICAST: return "multicast ";
    case RTN_BLACKHOLE: return "blackhole ";
    case RTN_UNREACHABLE: return "unreachable ";
    case RTN_PROHIBIT: return "prohibit ";
    case RTN_THROW: return "throw ";
    case RTN_NAT: return "nat ";
    default: return std::to_string(t) + " ";
  }
}

}  // namespace

std::string Routes() {
  auto links = nl::Links();
  if (!links) return links.error().msg;
  // An index missing from the link dump prints as its number.
  auto ifName = [&](uint32_t idx) {
    for (const auto& l : *links)
      if (l.index == idx) return l.name;
    return std::to_string(idx);
  };
  std::string out;
  auto r = nl::Routes(AF_INET, [&](const nl::Route& rt) {
    if (rt.table != RT_TABLE_MAIN) return;
    std::string line = typePrefix(rt.type);
    if (rt.dstLen == 0) {
      line += "default";
    } else {
      line += nl::AddrText(AF_INET, rt.dst.data());
      if (rt.dstLen != 32) line += "/" + std::to_string(rt.dstLen);
    }
    if (rt.hasGw) line += " via " + nl::AddrText(AF_INET, rt.gw.data());
    if (rt.oif) line += " dev " + ifName(rt.oif);
    if (rt.protocol != RTPROT_BOOT) line += " proto " + protoName(rt.protocol);
    if (rt.scope != RT_SCOPE_UNIVERSE) line += " scope " + scopeName(rt.scope);
    if (rt.hasSrc) line += " src " + nl::AddrText(AF_INET, rt.prefsrc.data());
    if (rt.priority) line += " metric " + std::to_string(rt.priority);
    if (rt.flags & RTNH_F_DEAD) line += " dead";
    if (rt.flags & RTNH_F_ONLINK) line += " onlink";
    if (rt.flags & RTNH_F_PERVASIVE) line += " pervasive";
    if (rt.flags & RTNH_F_OFFLOAD) line += " offload";
    if (rt.flags & RTNH_F_LINKDOWN) line += " linkdown";
    out += line + "\n";
  });
  if (!r) return base::Sprintf("таблица маршрутов недоступна: %v", r.error());
  return out;
}

}  // namespace engine
