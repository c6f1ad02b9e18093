// Linux: the steps of the plan go to the kernel through rtnetlink, and the
// adapter's DNS servers to systemd-resolved over the system bus when it is
// there. The adapter is a TUN link; there is no firewall rule to keep.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/dns.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "engine/awgrun.hpp"
#include "engine/netlink_linux.hpp"
#include "engine/routes.hpp"

namespace engine {


namespace {


CmdResult failed(base::Error e) {
  std::string text = e.msg;
  return CmdResult{std::move(text), base::Unexpected(std::move(e))};
}
CmdResult done(std::string out) { return CmdResult{std::move(out), {}}; }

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

// The system bus when systemd-resolved is on it and looks after the links of
// this thread's network namespace; otherwise why not. resolved serves the
// namespace it runs in: a link in another one (a test lab, a container) has an
// index that names some other link there.
struct Resolved {
  sd_bus* bus = nullptr;
  std::string why;
  Resolved() {
    if (sd_bus_open_system(&bus) < 0) {
      bus = nullptr;
      why = "нет системной шины D-Bus — в этой системе нет DNS по адаптерам";
      return;
    }
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    uint32_t pid = 0;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", &err, &reply, "s", "org.freedesktop.resolve1");
    if (r >= 0) r = sd_bus_message_read(reply, "u", &pid);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    if (r < 0 || pid == 0) {
      drop("systemd-resolved нет на системной шине — в этой системе нет DNS по адаптерам");
    } else if (!sameNamespace(pid)) {
      drop("адаптер в отдельном сетевом пространстве — DNS по адаптерам здесь не задаётся");
    }
  }
  ~Resolved() {
    if (bus) sd_bus_flush_close_unref(bus);
  }
  void drop(const char* text) {
    sd_bus_unref(bus);
    bus = nullptr;
    why = text;
  }
  // Whether the process runs in this thread's network namespace. Where it
  // cannot be looked at (without root), the system's first process and then
  // this process's main thread stand for it.
  static bool sameNamespace(uint32_t pid) {
    struct stat self {}, other {};
    if (::stat("/proc/thread-self/ns/net", &self) != 0) return false;
    std::string theirs = base::Sprintf("/proc/%d/ns/net", pid);
    if (::stat(theirs.c_str(), &other) != 0 && ::stat("/proc/1/ns/net", &other) != 0 &&
        ::stat("/proc/self/ns/net", &other) != 0)
      return false;
    return self.st_ino == other.st_ino && self.st_dev == other.st_dev;
  }
};

std::string busError(int r, const sd_bus_error& e) {
  if (sd_bus_error_is_set(&e) && e.message) return e.message;
  return std::strerror(-r);
}

// The link's DNS servers, and "~." so that resolved sends every name there.
CmdResult setLinkDNS(uint32_t index, const std::vector<std::string>& servers) {
  Resolved res;
  if (!res.bus) return done(res.why);
  sd_bus_message* m = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(res.bus, &m, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                         "org.freedesktop.resolve1.Manager", "SetLinkDNS");
  if (r >= 0) r = sd_bus_message_append(m, "i", static_cast<int32_t>(index));
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
  for (const auto& s : servers) {
    uint32_t v = 0;
    if (!parseIPv4(s, v)) continue;
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
    if (r >= 0) r = sd_bus_message_append(m, "i", static_cast<int32_t>(AF_INET));
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', &v, 4);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_call(res.bus, m, 0, &err, nullptr);
  sd_bus_message_unref(m);
  if (r >= 0) {
    r = sd_bus_call_method(res.bus, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                           "org.freedesktop.resolve1.Manager", "SetLinkDomains", &err, nullptr, "ia(sb)",
                           static_cast<int32_t>(index), 1, "~.", 1);
  }
  if (r < 0) {
    auto e = base::Errorf("systemd-resolved: %s", busError(r, err));
    sd_bus_error_free(&err);
    return failed(e);
  }
  sd_bus_error_free(&err);
  return done("systemd-resolved: " + base::Join(servers, " "));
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
      return setLinkDNS(*idx, st.servers);
    }
  }
  return failed(base::Errorf("неизвестный шаг"));
}

void flushResolved() {
  Resolved res;
  if (!res.bus) return;
  (void)sd_bus_call_method(res.bus, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                           "org.freedesktop.resolve1.Manager", "FlushCaches", nullptr, nullptr, "");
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
  o.flushDNS = flushResolved;
  o.firewall = false;
  return o;
}

}  // namespace engine
