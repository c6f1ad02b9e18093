#pragma once
// Small desktop operations: single instance, error box, file choice, locale,
// alert sound, start at logon, program icons and the program's window.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace winsys {

inline constexpr const char* kInstanceName = "QUARN_VPN_UI";
inline constexpr const char* kCaption = "QUARN VPN";
inline constexpr const char* kTaskName = "QUARN VPN";
inline constexpr const char* kOldTaskName = "QUARN_VPN";
inline constexpr const char* kWindowTitle = "QUARN VPN";

// True when another instance holds the single-instance name. The first call
// that answers false claims the name for the life of the process. fallbackDir
// is where the Linux lock lives when there is no runtime folder.
bool AlreadyRunning(const std::string& fallbackDir);

// A fatal error for the user: a line on standard error, then a box where a
// desktop can show one; returns when it has been shown.
void ErrorBox(const std::string& text);

// The chosen path, empty when the user cancelled.
base::Result<std::string> PickFile(const std::string& title, const std::string& filterName,
                                   const std::string& pattern);
base::Result<std::string> PickExe();
// The check PickExe applies to a chosen path: "нужен файл .exe" unless the
// extension is .exe in any letter case.
base::Result<void> checkExe(std::string_view path);

// The user's locale as ru-RU, or empty.
std::string Locale();
// Locale name from POSIX locale text such as "ru_RU.UTF-8".
std::string localeFromPosix(std::string_view value);

void Beep();

base::Result<void> SetAutostart(bool on);

// The program's icon as a PNG picture of size x size pixels.
base::Result<std::string> ExeIconPNG(const std::string& path, int size);

// Raises the program's window; false when there is none.
bool FocusAppWindow();

// The file picker in use; tests replace it.
using PickFileFunc = std::function<base::Result<std::string>(const std::string&, const std::string&, const std::string&)>;
void setPickFileForTest(PickFileFunc f);

}  // namespace winsys
