// Windows side of the program's system facts: the platform name, where Chrome
// lives, console control events as termination signals, the UTF-16 command
// line and the roaming application-data folder.
#include <cstdlib>
#include <mutex>

// Before windows.h, whose ERROR macro would hide the journal's level.
#include "app/app.hpp"
#include "app/entry.hpp"
#include "base/cmdline_windows.hpp"
#include "base/files.hpp"
#include "base/win_windows.hpp"
// After windows.h.
#include <shlobj.h>

namespace app {

namespace {

// The watcher's hook while one exists; the handler calls it under the lock,
// so the watcher's destructor waits for a call under way.
std::mutex signalMu;
std::function<void()>* onSignalHook = nullptr;

BOOL WINAPI consoleHandler(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  {
    std::lock_guard lk(signalMu);
    if (onSignalHook && *onSignalHook) (*onSignalHook)();
  }
  // After a close event Windows ends the process as soon as the handler
  // returns; waiting here lets the main flow shut down first (Windows waits a
  // few seconds at most). This thread is the system's, not the program's.
  if (event == CTRL_CLOSE_EVENT) Sleep(INFINITE);
  return TRUE;
}

// {3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}: the roaming application-data folder.
constexpr GUID kRoamingAppData = {0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};

std::string roamingAppData() {
  DWORD n = GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
  if (n > 0) {
    std::wstring v(n, L'\0');
    n = GetEnvironmentVariableW(L"APPDATA", v.data(), n);
    v.resize(n);
    if (!v.empty()) return base::Narrow(v);
  }
  auto knownFolder = base::SystemFunc<decltype(::SHGetKnownFolderPath)>(L"shell32.dll", "SHGetKnownFolderPath");
  auto taskMemFree = base::SystemFunc<decltype(::CoTaskMemFree)>(L"ole32.dll", "CoTaskMemFree");
  if (!knownFolder || !taskMemFree) return "";
  wchar_t* path = nullptr;
  std::string out;
  if (SUCCEEDED(knownFolder(kRoamingAppData, 0, nullptr, &path)) && path) out = base::Narrow(path);
  if (path) taskMemFree(path);
  return out;
}

}  // namespace

const char* OSName() {
#if defined(__aarch64__)
  return "windows/arm64";
#else
  return "windows/amd64";
#endif
}

const char* ChromePath() { return "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"; }

struct SignalWatcher::Impl {
  std::function<void()> onSignal;
};

SignalWatcher::SignalWatcher(std::function<void()> onSignal) : impl_(std::make_unique<Impl>()) {
  impl_->onSignal = std::move(onSignal);
  {
    std::lock_guard lk(signalMu);
    onSignalHook = &impl_->onSignal;
  }
  SetConsoleCtrlHandler(consoleHandler, TRUE);
}

SignalWatcher::~SignalWatcher() {
  SetConsoleCtrlHandler(consoleHandler, FALSE);
  std::lock_guard lk(signalMu);
  if (onSignalHook == &impl_->onSignal) onSignalHook = nullptr;
}

void RaiseDescriptorLimit() {}

std::vector<std::string> CommandArgs(int argc, char** argv) {
  std::vector<std::string> all = base::SplitCommandLine(GetCommandLineW());
  if (all.empty()) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  all.erase(all.begin());
  return all;
}

std::string DefaultDataDir() {
  std::string dir = roamingAppData();
  return base::JoinPath(dir.empty() ? "." : dir, "QUARN_VPN");
}

}  // namespace app
