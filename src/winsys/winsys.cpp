/*
 * Holds the platform-independent parts of the desktop operations: a file picker that tests can
 * replace, the .exe check applied to a picked path, and the conversion of POSIX locale text to a
 * tag such as ru-RU. PickExe reads the replacement under the mutex, falls back to the platform
 * PickFile, and passes cancels and errors through unchanged.
 */
#include "winsys/winsys.hpp"

#include <mutex>

#include "base/format.hpp"
#include "base/strings.hpp"

namespace winsys {

namespace {
std::mutex pickMu;
PickFileFunc pickOverride;
}  // namespace

void setPickFileForTest(PickFileFunc f) {
  std::lock_guard lk(pickMu);
  pickOverride = std::move(f);
}

// Only the text after the last slash or backslash is examined, so "C:\dir.exe\tool" has no
// extension and fails, and a name without a dot yields an empty extension, which fails too.
base::Result<void> checkExe(std::string_view path) {
  auto sep = path.find_last_of("\\/");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (!base::EqualFold(ext, ".exe")) return base::Fail("нужен файл .exe");
  return {};
}

base::Result<std::string> PickExe() {
  PickFileFunc f;
  {
    std::lock_guard lk(pickMu);
    // Copied under the lock so that the picker itself runs without holding pickMu.
    f = pickOverride;
  }
  auto r = f ? f("Выберите программу для защиты", "Программы (*.exe)", "*.exe")
             : PickFile("Выберите программу для защиты", "Программы (*.exe)", "*.exe");
  // An error or an empty path (the user cancelled) is returned as is, without the extension check.
  if (!r || r->empty()) return r;
  if (auto c = checkExe(*r); !c) return base::Unexpected(c.error());
  return r;
}

std::string localeFromPosix(std::string_view v) {
  // For example, "ru_RU.UTF-8" is cut to "ru_RU" and becomes "ru-RU", while "C.UTF-8" is cut to
  // "C" and yields empty.
  auto cut = v.find_first_of(".@");
  if (cut != std::string_view::npos) v = v.substr(0, cut);
  if (v.empty() || v == "C" || v == "POSIX") return "";
  std::string out(v);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

}  // namespace winsys
