#pragma once
// Host helpers outside the tunnels: elevation, the program's window, folders.
#include <string>
#include <vector>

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
// The six browser arguments of the window.
std::vector<std::string> windowArgs(const std::string& url, const std::string& profileDir);
base::Result<void> OpenFolder(const std::string& path);

}  // namespace engine
