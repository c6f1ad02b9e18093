// Linux versions: root means elevated, pkexec elevates, a Chromium-family
// browser in application mode forms the window (as root: started as the desktop
// user, with a profile in their home that root prepares without following
// links), xdg-open opens folders.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "engine/cmd.hpp"
#include "engine/host.hpp"
#include "engine/host_linux.hpp"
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

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  bool ok() const { return fd >= 0; }
};

// A folder root may work in for the user: the user's, or root's without
// write access for anyone else.
bool trustedDir(int fd, uid_t uid) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == uid || (st.st_uid == 0 && (st.st_mode & 022) == 0);
}

// The folder name inside parent, made for the user when missing; -1 when it
// is a link, no folder, or not trusted.
int userDirAt(int parent, const char* name, uid_t uid, gid_t gid) {
  bool made = ::mkdirat(parent, name, 0700) == 0;
  Fd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return -1;
  struct stat st {};
  if (made && ::fstat(dir.fd, &st) == 0 && st.st_uid == 0) (void)::fchown(dir.fd, uid, gid);
  if (!trustedDir(dir.fd, uid)) return -1;
  int fd = dir.fd;
  dir.fd = -1;
  return fd;
}

// A regular file of the user inside dir, read without following a link
// (nor waiting on a pipe); nothing otherwise.
std::optional<std::string> readUserFileAt(int dir, const char* name, uid_t uid) {
  Fd f(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid || st.st_size > (64 << 20))
    return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A new file of the user made inside dir with this content: written to a
// fresh temporary file (never through a link) and moved over name.
void writeUserFileAt(int dir, const std::string& name, std::string_view data, uid_t uid, gid_t gid) {
  std::string tmp = name + ".tmp";
  (void)::unlinkat(dir, tmp.c_str(), 0);
  Fd f(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f.ok()) return;
  (void)::fchown(f.fd, uid, gid);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(f.fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
  if (::fsync(f.fd) != 0) return;
  (void)::renameat(dir, tmp.c_str(), dir, name.c_str());
}

}  // namespace

std::string userWindowProfile(const std::string& home, uid_t uid, gid_t gid) {
  const std::string path = home + "/.cache/quarn-vpn/ui-window";
  // The home itself comes from the user database.
  Fd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok() || !trustedDir(dir.fd, uid)) return path;
  for (const char* name : {".cache", "quarn-vpn", "ui-window"}) {
    Fd next(userDirAt(dir.fd, name, uid, gid));
    if (!next.ok()) return path;
    std::swap(dir.fd, next.fd);
  }
  // The window placement, once per window size (see resetWindowPlacement).
  const std::string marker = windowMarkerName();
  struct stat st {};
  if (::fstatat(dir.fd, marker.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return path;
  Fd def(::openat(dir.fd, "Default", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (def.ok() && trustedDir(def.fd, uid)) {
    if (auto text = readUserFileAt(def.fd, "Preferences", uid)) {
      if (auto out = withoutWindowPlacement(*text)) writeUserFileAt(def.fd, "Preferences", *out, uid, gid);
    }
  }
  Fd made(::openat(dir.fd, marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (made.ok()) (void)::fchown(made.fd, uid, gid);
  return path;
}

namespace {

// The window's profile: in the desktop user's home when we run as root for
// them (prepared without following links), else the given folder.
std::string profileFor(const std::string& profileDir) {
  if (::geteuid() == 0) {
    auto user = desktopUser();
    if (user && !user->home.empty()) return userWindowProfile(user->home, user->uid, user->gid);
  }
  resetWindowPlacement(profileDir);
  return profileDir;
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
    if (r.ok() && base::TrimSpace(r.value) == "active") return {unit, true};
  }
  return {};
}

base::Partial<std::vector<std::string>> RemoveStaleWintun(const std::string& name) {
  base::Partial<std::vector<std::string>> res;
  auto links = nl::Links();
  if (!links) {
    res.err = links.error();
    return res;
  }
  for (const auto& l : *links) {
    // Only a TUN link of that name: the proxy core's leftover.
    if (l.name != name || l.kind != "tun") continue;
    if (auto r = nl::DelLink(l.index); r) {
      res.value.push_back(l.name);
    } else {
      res.err = base::Errorf("не удалось удалить %s: %v", l.name, r.error());
    }
  }
  return res;
}

}  // namespace engine
