// Linux versions of the desktop operations: a lock file for the single
// instance, zenity or kdialog for dialogs, an XDG autostart entry for the
// start at logon and wmctrl for raising the window.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "winsys/winsys.hpp"

namespace winsys {

namespace {

// An unset variable and an empty one both read as "".
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool hasDisplay() { return !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty(); }

// XDG_CONFIG_HOME wins; otherwise $HOME/.config, or ./.config when HOME is empty.
std::string configHome() {
  std::string x = env("XDG_CONFIG_HOME");
  if (!x.empty()) return x;
  return base::JoinPath(env("HOME").empty() ? "." : env("HOME"), ".config");
}

// Quotes an argument of an Exec line of a desktop entry.
std::string desktopQuote(std::string_view s) {
  // Backslash, double quote, backtick and dollar get a backslash in front; for example, /opt/a$b
  // becomes "/opt/a\$b".
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

bool AlreadyRunning(const std::string& fallbackDir) {
  // The descriptor of the held lock; once it is set, later calls answer false without touching the
  // file again.
  static int held = -1;
  if (held >= 0) return false;
  std::string dir = env("XDG_RUNTIME_DIR");
  if (dir.empty()) dir = fallbackDir;
  (void)base::MkdirAll(dir);
  std::string path = base::JoinPath(dir, std::string(kInstanceName) + ".lock");
  // O_CLOEXEC keeps the descriptor, and with it the lock, out of the programs this process starts.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;  // no lock possible: behave like the only instance
  // The non-blocking exclusive lock fails when another process already holds it, and the
  // descriptor opened for the attempt is closed.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return true;
  }
  held = fd;  // kept open until the process ends
  return false;
}

void ErrorBox(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kCaption, text.c_str());
  std::fflush(stderr);
  // Without DISPLAY or WAYLAND_DISPLAY, only the line on standard error is given.
  if (!hasDisplay()) return;
  base::ProcessOptions o;
  if (base::LookPath("zenity")) {
    o.argv = {"zenity", "--error", "--title", kCaption, "--no-markup", "--text", text};
  } else if (base::LookPath("kdialog")) {
    o.argv = {"kdialog", "--title", kCaption, "--error", text};
  } else {
    return;
  }
  (void)base::Run(base::Context::Background(), o);
}

base::Result<std::string> PickFile(const std::string& title, const std::string& filterName,
                                   const std::string& pattern) {
  if (!hasDisplay()) return base::Fail("выбор файла недоступен");
  base::ProcessOptions o;
  if (base::LookPath("zenity")) {
    o.argv = {"zenity", "--file-selection", "--title", title, "--file-filter", filterName + " | " + pattern,
              "--file-filter", "Все файлы | *"};
  } else if (base::LookPath("kdialog")) {
    // kdialog takes its filter as "pattern|name", the reverse of zenity's "name | pattern".
    o.argv = {"kdialog", "--title", title, "--getopenfilename", ".", pattern + "|" + filterName};
  } else {
    return base::Fail("выбор файла недоступен");
  }
  auto r = base::Run(base::Context::Background(), o);
  if (!r) return base::Fail("окно выбора файла: %v", r.error());
  // Exit status 1 is taken as a cancel for either dialog; any other failing status is an error.
  if (r->status.code == 1) return std::string();  // cancelled
  if (!r->status.Success()) return base::Fail("окно выбора файла: код 0x%X", r->status.code);
  // The dialog prints the path followed by a newline, so the output is trimmed.
  return std::string(base::TrimSpace(r->out));
}

std::string Locale() {
  // The first non-empty variable decides, even when it maps to empty: with LC_ALL=C, LANG is never
  // consulted.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = env(name);
    if (!v.empty()) return localeFromPosix(v);
  }
  return "";
}

void Beep() {
  // The BEL character on standard error makes a terminal sound; it does nothing without one.
  std::fputs("\a", stderr);
  std::fflush(stderr);
}

base::Result<void> SetAutostart(bool on) {
  std::string dir = base::JoinPath(configHome(), "autostart");
  (void)base::RemoveFile(base::JoinPath(dir, std::string(kOldTaskName) + ".desktop"));
  std::string path = base::JoinPath(dir, "quarn-vpn.desktop");
  if (!on) {
    if (auto r = base::RemoveFile(path); !r) return base::Fail("автозапуск: %v", r.error());
    return {};
  }
  auto exe = base::ExecutablePath();
  if (!exe) return base::Fail("автозапуск: %v", exe.error());
  if (auto r = base::MkdirAll(dir); !r) return base::Fail("автозапуск: %v", r.error());
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" + std::string(kTaskName) + "\n"
      "Exec=" + desktopQuote(*exe) + " -autostart\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  if (auto r = base::WriteFileAtomic(path, entry); !r) return base::Fail("автозапуск: %v", r.error());
  return {};
}

base::Result<std::string> ExeIconPNG(const std::string&, int) {
  // Linux programs carry no icon inside the file.
  return base::Fail("у файла нет значка");
}

bool FocusAppWindow() {
  if (!hasDisplay() || !base::LookPath("wmctrl")) return false;
  base::ProcessOptions o;
  // -F makes the title match exact and -a activates the window, switching to its desktop.
  o.argv = {"wmctrl", "-F", "-a", kWindowTitle};
  auto r = base::Run(base::Context::Background(), o);
  return r && r->status.Success();
}

}  // namespace winsys
