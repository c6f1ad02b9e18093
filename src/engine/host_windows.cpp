// Windows versions: the token's elevation, a "runas" start through the shell,
// Microsoft Edge in application mode for the window (the default browser
// through rundll32 when Edge is missing) and Explorer for folders. Functions
// outside kernel32 are bound at first use.
#include "engine/host.hpp"

#include <cstdint>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "engine/cmd.hpp"
#include "base/win_windows.hpp"
// After windows.h.
#include <setupapi.h>
#include <shellapi.h>

namespace engine {

namespace {

#define QUARN_SYSFN(dll, fn) base::SystemFunc<decltype(::fn)>(dll, #fn)

// An environment variable as UTF-8; empty when unset.
std::string env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return base::Narrow(v);
}

// The folder part of a Windows path.
std::string folderOf(const std::string& path) {
  auto sep = path.find_last_of("\\/");
  return sep == std::string::npos ? std::string(".") : path.substr(0, sep);
}

// Starts a desktop program without waiting; its window shows normally and it
// stays outside our job, so it outlives us.
base::Result<void> startProgram(std::vector<std::string> argv) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.hideWindow = false;
  o.newProcessGroup = false;
  return base::StartDetached(o);
}

}  // namespace

bool IsAdmin() {
  auto openToken = QUARN_SYSFN(L"advapi32.dll", OpenProcessToken);
  auto tokenInfo = QUARN_SYSFN(L"advapi32.dll", GetTokenInformation);
  if (!openToken || !tokenInfo) return false;
  HANDLE token = nullptr;
  if (!openToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD len = 0;
  BOOL ok = tokenInfo(token, TokenElevation, &elevation, sizeof elevation, &len);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

base::Result<void> RelaunchAsAdmin(const std::vector<std::string>& args) {
  auto exe = base::ExecutablePath();
  if (!exe) return base::Unexpected(exe.error());
  auto shellExecute = QUARN_SYSFN(L"shell32.dll", ShellExecuteW);
  if (!shellExecute) return base::Fail("нет системной функции ShellExecuteW");
  std::wstring file = base::Widen(*exe);
  std::wstring params = base::Widen(base::Join(args, " "));
  std::wstring dir = base::Widen(folderOf(*exe));
  SetLastError(0);
  auto h = reinterpret_cast<intptr_t>(shellExecute(nullptr, L"runas", file.c_str(), params.c_str(), dir.c_str(), SW_SHOWNORMAL));
  if (h > 32) return {};
  DWORD code = GetLastError();
  // The shell's own codes below 32 follow the system's numbering.
  if (code == 0) code = static_cast<DWORD>(h);
  return base::Unexpected(base::Error(base::WinErrorText(code)));
}

base::Result<void> OpenWindow(const std::string& url, const std::string& profileDir) {
  for (const wchar_t* var : {L"ProgramFiles(x86)", L"ProgramFiles", L"LocalAppData"}) {
    std::string root = env(var);
    if (root.empty()) continue;
    std::string edge = base::JoinPath(base::JoinPath(base::JoinPath(base::JoinPath(root, "Microsoft"), "Edge"), "Application"),
                                      "msedge.exe");
    if (!base::FileExists(edge)) continue;
    resetWindowPlacement(profileDir);
    std::vector<std::string> argv{edge};
    auto args = windowArgs(url, profileDir);
    argv.insert(argv.end(), args.begin(), args.end());
    return startProgram(std::move(argv));
  }
  return startProgram({"rundll32", "url.dll,FileProtocolHandler", url});
}

base::Result<void> OpenFolder(const std::string& path) { return startProgram({"explorer", path}); }

ServiceState awgServiceState() {
  for (const auto& name : awgServiceNames()) {
    auto r = runCmd("sc.exe", {"query", name});
    // A service that does not exist fails the command: not running.
    if (r.ok() && r.out.find("RUNNING") != std::string::npos) return {name, true};
  }
  return {};
}

std::pair<std::vector<std::string>, base::Result<void>> RemoveStaleWintun(const std::string& name) {
  std::pair<std::vector<std::string>, base::Result<void>> res;
  std::string guid = base::ToLower(xrayTunGUID(name));
  static auto getClassDevs = QUARN_SYSFN(L"setupapi.dll", SetupDiGetClassDevsW);
  static auto enumInfo = QUARN_SYSFN(L"setupapi.dll", SetupDiEnumDeviceInfo);
  static auto instanceID = QUARN_SYSFN(L"setupapi.dll", SetupDiGetDeviceInstanceIdW);
  static auto removeDevice = QUARN_SYSFN(L"setupapi.dll", SetupDiRemoveDevice);
  static auto destroyList = QUARN_SYSFN(L"setupapi.dll", SetupDiDestroyDeviceInfoList);
  if (!getClassDevs || !enumInfo || !instanceID || !removeDevice || !destroyList) {
    res.second = base::Fail("SetupDiGetClassDevs: %s", "нет системной функции");
    return res;
  }
  // The network adapter class; flags 0 include adapters no longer present.
  static const GUID kNetClass = {0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
  HDEVINFO set = getClassDevs(&kNetClass, nullptr, nullptr, 0);
  if (set == INVALID_HANDLE_VALUE || set == nullptr) {
    res.second = base::Fail("SetupDiGetClassDevs: %s", base::WinErrorText(GetLastError()));
    return res;
  }
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!enumInfo(set, i, &info)) break;
    wchar_t id[512] = {};
    if (!instanceID(set, &info, id, 512, nullptr)) continue;
    std::string text = base::Narrow(id);
    if (base::ToLower(text).find(guid) == std::string::npos) continue;
    info.cbSize = sizeof info;
    if (removeDevice(set, &info)) {
      res.first.push_back(text);
    } else {
      res.second = base::Fail("не удалось удалить %s: %s", text, base::WinErrorText(GetLastError()));
    }
  }
  destroyList(set);
  return res;
}

}  // namespace engine
