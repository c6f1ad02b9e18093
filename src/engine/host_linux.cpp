// Linux versions: root means elevated, pkexec elevates, a Chromium-family
// browser in application mode forms the window, xdg-open opens folders.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "engine/cmd.hpp"
#include "engine/host.hpp"
#include "engine/netlink_linux.hpp"

namespace engine {

namespace {

// The desktop user who started the program through sudo or pkexec.
struct DesktopUser {
  uid_t uid;
  gid_t gid;
  std::string name;
  std::string home;
};

std::optional<DesktopUser> desktopUser() {
  for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    char* end = nullptr;
    long uid = std::strtol(v, &end, 10);
    if (*end != '\0' || uid <= 0) continue;
    struct passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
    if (!pw) continue;
    return DesktopUser{pw->pw_uid, pw->pw_gid, pw->pw_name, pw->pw_dir ? pw->pw_dir : ""};
  }
  return std::nullopt;
}

// Runs argv without waiting: as the desktop user when we are root and know
// them; never a browser as root.
base::Result<void> startAsDesktopUser(std::vector<std::string> argv) {
  if (::geteuid() == 0) {
    auto user = desktopUser();
    if (!user) return base::Fail("программа запущена от root без пользователя рабочего стола: откройте адрес в браузере вручную");
    if (!base::LookPath("runuser")) return base::Fail("не найден runuser");
    argv.insert(argv.begin(), {"runuser", "-u", user->name, "--"});
  }
  base::ProcessOptions o;
  o.argv = std::move(argv);
  return base::StartDetached(o);
}

// A profile folder the desktop user owns when we run as root for them.
std::string profileFor(const std::string& profileDir) {
  if (::geteuid() != 0) return profileDir;
  auto user = desktopUser();
  if (!user || user->home.empty()) return profileDir;
  std::string dir = user->home + "/.cache/quarn-vpn/ui-window";
  std::string cache = user->home + "/.cache";
  for (const std::string& d : {cache, cache + "/quarn-vpn", dir}) {
    if (!base::FileExists(d)) {
      (void)base::MkdirAll(d);
      (void)::chown(d.c_str(), user->uid, user->gid);
    }
  }
  return dir;
}

}  // namespace

bool IsAdmin() { return ::geteuid() == 0; }

base::Result<void> RelaunchAsAdmin(const std::vector<std::string>& args) {
  auto exe = base::ExecutablePath();
  if (!exe) return base::Unexpected(exe.error());
  if (!base::LookPath("pkexec")) return base::Fail("перезапуск с правами администратора недоступен: не найден pkexec");
  base::ProcessOptions o;
  o.argv = {"pkexec", *exe};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return base::StartDetached(o);
}

base::Result<void> OpenWindow(const std::string& url, const std::string& profileDir) {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge",
                           "microsoft-edge-stable"}) {
    auto browser = base::LookPath(name);
    if (!browser) continue;
    std::string profile = profileFor(profileDir);
    resetWindowPlacement(profile);
    if (::geteuid() == 0) {
      if (auto user = desktopUser()) {
        // The marker and folder were made by root: hand them to the user.
        (void)::chown(profile.c_str(), user->uid, user->gid);
        (void)::chown((profile + base::Sprintf("/.quarn-window-%dx%d", kWindowWidth, kWindowHeight)).c_str(),
                      user->uid, user->gid);
      }
    }
    std::vector<std::string> argv{*browser};
    auto args = windowArgs(url, profile);
    argv.insert(argv.end(), args.begin(), args.end());
    return startAsDesktopUser(std::move(argv));
  }
  if (!base::LookPath("xdg-open")) return base::Fail("не найден браузер для окна программы");
  return startAsDesktopUser({"xdg-open", url});
}

base::Result<void> OpenFolder(const std::string& path) {
  if (!base::LookPath("xdg-open")) return base::Fail("не найден xdg-open");
  if (::geteuid() == 0 && !desktopUser()) {
    base::ProcessOptions o;
    o.argv = {"xdg-open", path};
    return base::StartDetached(o);
  }
  return startAsDesktopUser({"xdg-open", path});
}

ServiceState awgServiceState() {
  // The systemd units of the outside AmneziaWG and WireGuard tools.
  if (!base::LookPath("systemctl")) return {};
  for (const char* unit : {"awg-quick@quarnawg.service", "wg-quick@quarnawg.service"}) {
    auto r = runCmd("systemctl", {"is-active", unit});
    if (r.ok() && base::TrimSpace(r.out) == "active") return {unit, true};
  }
  return {};
}

std::pair<std::vector<std::string>, base::Result<void>> RemoveStaleWintun(const std::string& name) {
  std::pair<std::vector<std::string>, base::Result<void>> res;
  auto links = nl::Links();
  if (!links) {
    res.second = base::Unexpected(links.error());
    return res;
  }
  for (const auto& l : *links) {
    // Only a TUN link of that name: the proxy core's leftover.
    if (l.name != name || l.kind != "tun") continue;
    if (auto r = nl::DelLink(l.index); r) {
      res.first.push_back(l.name);
    } else {
      res.second = base::Fail("не удалось удалить %s: %v", l.name, r.error());
    }
  }
  return res;
}

}  // namespace engine
