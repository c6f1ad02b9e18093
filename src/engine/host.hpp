#pragma once
// Host helpers outside the tunnels: elevation, the program's window, folders.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/partial.hpp"
#include "base/error.hpp"

namespace engine {

inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 775;

bool IsAdmin();
// Starts the program again elevated with these arguments; does not wait.
base::Result<void> RelaunchAsAdmin(const std::vector<std::string>& args);
// Opens the page as an application window with its own browser profile.
base::Result<void> OpenWindow(const std::string& url, const std::string& profileDir);
// Makes the browser forget the window placement once per window size.
void resetWindowPlacement(const std::string& profileDir);
// The name of the marker file in the profile folder: ".quarn-window-1280x775".
std::string windowMarkerName();
// The browser's "Preferences" text without the two placement keys of its
// "browser" object; nothing when the text is no JSON object or has no such
// object.
std::optional<std::string> withoutWindowPlacement(std::string_view prefs);
// The six browser arguments of the window.
std::vector<std::string> windowArgs(const std::string& url, const std::string& profileDir);
base::Result<void> OpenFolder(const std::string& path);

// The outside AmneziaWG tunnel service: its name and whether it runs (an
// empty name and false when none runs).
struct ServiceState {
  std::string name;
  bool running = false;
};
ServiceState awgServiceState();
// The service names asked, in order.
std::vector<std::string> awgServiceNames();

// Removes the network adapter an earlier run of the proxy core left behind
// under that name; gives the identifiers of what was removed and the last
// removal error.
base::Partial<std::vector<std::string>> RemoveStaleWintun(const std::string& name);
// The GUID under which the proxy core registers its adapter of that name:
// the MD5 of the name read as a GUID, "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
std::string xrayTunGUID(const std::string& name);

}  // namespace engine
