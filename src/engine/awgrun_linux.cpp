// Linux: the steps of the plan go to the kernel through rtnetlink, and the
// adapter's DNS servers to systemd-resolved over the system bus when it is
// there (without it the application writes them to the resolver file, see
// resolvconf.hpp). The adapter is a TUN link; there is no firewall rule to keep.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/dns.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "engine/awgrun.hpp"
#include "engine/netlink_linux.hpp"
#include "engine/resolvconf_linux.hpp"
#include "engine/routes.hpp"

namespace engine {


namespace {


CmdResult failed(base::Error e) {
  std::string text = e.msg;
  return CmdResult(std::move(text), std::move(e));
}
CmdResult done(std::string out) { return CmdResult(std::move(out)); }

std::array<uint8_t, 16> v4bytes(const std::string& ip) {
  std::array<uint8_t, 16> out{};
  uint32_t v = 0;
  if (parseIPv4(ip, v)) std::memcpy(out.data(), &v, 4);
  return out;
}

base::Result<uint32_t> linkIndex(const std::string& name) {
  unsigned idx = ::if_nametoindex(name.c_str());
  if (idx == 0) return base::Fail("адаптер %s не найден", name);
  return idx;
}

CmdResult linuxApply(const awgStep& st) {
  using K = awgStep::Kind;
  auto result = [](const base::Result<void>& r, std::string ok) { return r ? done(std::move(ok)) : failed(r.error()); };
  switch (st.kind) {
    case K::Address: {
      auto idx = linkIndex(st.adapter);
      if (!idx) return failed(idx.error());
      int bits = st.Bits();
      if (bits < 0) return failed(base::Errorf("маска %s", st.mask));
      return result(nl::AddAddr(AF_INET, *idx, v4bytes(st.ip), static_cast<uint8_t>(bits)), "ok");
    }
    case K::MTU: {
      auto idx = linkIndex(st.adapter);
      if (!idx) return failed(idx.error());
      return result(nl::SetLinkUp(*idx, st.value), "ok");
    }
    case K::Metric:
      // Links have no metric of their own here: the half routes carry it.
      return done("у адаптеров Linux нет своей метрики, её получают маршруты");
    case K::HostRoute: {
      bool hasGw = !st.gw.empty() && st.gw != "0.0.0.0";
      return result(nl::AddRoute(AF_INET, v4bytes(st.ip), 32, hasGw, v4bytes(st.gw), static_cast<uint32_t>(st.ifIndex),
                                 0, true),
                    "ok");
    }
    case K::DelHostRoute:
      return result(nl::DelRoute(AF_INET, v4bytes(st.ip), 32, static_cast<uint32_t>(st.ifIndex)), "ok");
    case K::HalfRoute: {
      auto idx = linkIndex(st.adapter);
      if (!idx) return failed(idx.error());
      return result(nl::AddRoute(AF_INET, v4bytes(st.ip), 1, false, {}, *idx, static_cast<uint32_t>(st.value), false),
                    "ok");
    }
    case K::DNS: {
      auto idx = linkIndex(st.adapter);
      if (!idx) return failed(idx.error());
      return ResolvedLinkDNS(*idx, st.servers);
    }
  }
  return failed(base::Errorf("неизвестный шаг"));
}

}  // namespace

// There is no wintun.dll on Linux: the adapter comes from the TUN device
// node, so that is what must exist.
base::Result<std::string> checkWintun() {
  const char* node = "/dev/net/tun";
  struct stat st {};
  if (::stat(node, &st) != 0 || !S_ISCHR(st.st_mode)) return base::Fail("нет устройства %s", node);
  return std::string(node);
}

awgOps awgSystemOps() {
  awgOps o = awgCommonOps();
  o.netsh = [](const std::vector<std::string>& args) {
    return failed(base::Errorf("netsh есть только в Windows"));
  };
  o.apply = linuxApply;
  o.describe = [](const awgStep& s) { return s.Text(); };
  o.flushDNS = ResolvedFlush;
  o.firewall = false;
  return o;
}

}  // namespace engine
