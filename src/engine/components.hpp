#pragma once
// The components that come beside the program rather than inside it: the
// proxy core (xray.exe; xray on Linux) and, on Windows, the tunnel driver
// wintun.dll. Where they are and which versions, for the diagnostics report.
#include <chrono>
#include <string>
#include <vector>

namespace engine {

struct Component {
  std::string Name;                   // "xray.exe", "wintun.dll", "xray"
  std::string Path;                   // empty: not found
  std::string Version;                // empty: not known
  std::vector<std::string> Searched;  // where it was looked for

  // One line for the report: "xray.exe: C:\Q\xray.exe, Xray 25.1.1 (…)",
  // "wintun.dll: C:\Q\wintun.dll, версия неизвестна" or
  // "xray.exe: не найден (искали: a; b)".
  std::string Line() const;
};

// The components of this system. corePath is the core the engine would run
// (empty: none) and searched the paths it tried; wintun.dll is looked for
// beside the program (where the AmneziaWG tunnel loads it) and beside the
// core (where the core loads it).
std::vector<Component> FindComponents(const std::string& corePath, const std::vector<std::string>& searched,
                                      const std::string& programDir);

// The first line the core prints for "<path> version" within limit; empty
// when it prints none, fails or takes longer.
std::string CoreVersion(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(5));

// The file version of a Windows file's version resource ("0.14.1.0"); empty
// when it has none, and on systems without such resources.
std::string FileVersion(const std::string& path);

// Whether the system needs wintun.dll beside the program and the core.
bool NeedsWintun();

}  // namespace engine
