// Linux: the system resolver pointed into a tunnel through systemd-resolved
// when it looks after this network namespace's links, and through the
// resolver file otherwise (a system without resolved, a container, a test lab).
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cstring>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "engine/resolvconf.hpp"
#include "engine/resolvconf_linux.hpp"
#include "engine/routes.hpp"

namespace engine {

namespace {

CmdResult failed(base::Error e) {
  std::string text = e.msg;
  return CmdResult(std::move(text), std::move(e));
}
CmdResult done(std::string out) { return CmdResult(std::move(out)); }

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

}  // namespace

CmdResult ResolvedLinkDNS(uint32_t index, const std::vector<std::string>& servers, bool* absent) {
  Resolved res;
  if (absent) *absent = !res.bus;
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

void ResolvedFlush() {
  Resolved res;
  if (!res.bus) return;
  (void)sd_bus_call_method(res.bus, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                           "org.freedesktop.resolve1.Manager", "FlushCaches", nullptr, nullptr, "");
}


bool CoreGuardsDNS() { return false; }

base::Result<std::string> PointSystemDNS(const std::string& adapter, const std::vector<std::string>& servers,
                                         const std::string& backup) {
  if (servers.empty()) return base::Fail("нет DNS-серверов туннеля");
  unsigned idx = ::if_nametoindex(adapter.c_str());
  if (idx == 0) return base::Fail("адаптер %s не найден", adapter);
  bool absent = false;
  auto r = ResolvedLinkDNS(idx, servers, &absent);
  if (!r.ok()) return base::Unexpected(*r.err);
  if (!absent) {
    ResolvedFlush();
    return r.value;
  }
  if (auto w = WriteResolvConf(backup, servers); !w) return base::Unexpected(w.error());
  return base::Sprintf("%s — DNS %s записаны в %s (прежний файл сохранён)", r.value, base::Join(servers, ", "),
                       ResolvConfPath());
}

}  // namespace engine
