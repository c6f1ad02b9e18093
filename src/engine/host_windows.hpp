#pragma once
// Windows: the system functions the host helpers call, as a table, so that
// the helpers can run over the system's libraries or over a recording
// stand-in.
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/win_windows.hpp"
// After windows.h.
#include <shellapi.h>

namespace engine {

struct HostApi {
  bool (*isAdmin)();
  decltype(&::ShellExecuteW) shellExecute;
  decltype(&::GetShellWindow) shellWindow;
  decltype(&::GetWindowThreadProcessId) windowThreadProcessId;
  decltype(&::OpenProcess) openProcess;
  decltype(&::OpenProcessToken) openProcessToken;
  decltype(&::DuplicateTokenEx) duplicateTokenEx;
  decltype(&::ImpersonateLoggedOnUser) impersonate;
  decltype(&::RevertToSelf) revertToSelf;
  decltype(&::CreateProcessWithTokenW) createProcessWithToken;
  decltype(&::CloseHandle) closeHandle;
  // Starts a program with our own token without waiting.
  base::Result<void> (*start)(std::vector<std::string> argv);
};

// The system's functions, bound at first use; a missing one is null.
const HostApi& SystemHostApi();

// RelaunchAsAdmin over these functions, for the executable exe.
base::Result<void> relaunchWith(const HostApi& api, const std::string& exe, const std::vector<std::string>& args);

// Starts a desktop program (argv[0] and its arguments) without waiting. An
// elevated program starts it with the token of the desktop's shell, so that
// it runs without administrator rights, and fails rather than start it
// elevated. work, when given, runs before the start on this thread with the
// same rights (the shell's, when elevated; skipped when they cannot be taken).
base::Result<void> startDesktopWith(const HostApi& api, const std::vector<std::string>& argv,
                                    const std::function<void()>& work = {});

// OpenWindow over these functions.
base::Result<void> openWindowWith(const HostApi& api, const std::string& url, const std::string& profileDir);

}  // namespace engine
