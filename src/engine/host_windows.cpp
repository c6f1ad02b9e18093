// Windows versions: the token's elevation, a "runas" start through the shell,
// Microsoft Edge in application mode for the window (the default browser
// through rundll32 when Edge is missing), started with the shell's token when
// we are elevated, and Explorer for folders. Functions outside kernel32 are
// bound at first use.
#include "engine/host.hpp"
#include "engine/host_windows.hpp"

#include <cstdint>

#include "base/cmdline_windows.hpp"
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

const HostApi& SystemHostApi() {
  static const HostApi api = [] {
    HostApi a{};
    a.isAdmin = IsAdmin;
    a.shellExecute = QUARN_SYSFN(L"shell32.dll", ShellExecuteW);
    a.shellWindow = QUARN_SYSFN(L"user32.dll", GetShellWindow);
    a.windowThreadProcessId = QUARN_SYSFN(L"user32.dll", GetWindowThreadProcessId);
    a.openProcess = ::OpenProcess;
    a.openProcessToken = QUARN_SYSFN(L"advapi32.dll", OpenProcessToken);
    a.duplicateTokenEx = QUARN_SYSFN(L"advapi32.dll", DuplicateTokenEx);
    a.impersonate = QUARN_SYSFN(L"advapi32.dll", ImpersonateLoggedOnUser);
    a.revertToSelf = QUARN_SYSFN(L"advapi32.dll", RevertToSelf);
    a.createProcessWithToken = QUARN_SYSFN(L"advapi32.dll", CreateProcessWithTokenW);
    a.closeHandle = ::CloseHandle;
    a.start = startProgram;
    return a;
  }();
  return api;
}

base::Result<void> relaunchWith(const HostApi& api, const std::string& exe, const std::vector<std::string>& args) {
  if (!api.shellExecute) return base::Fail("нет системной функции ShellExecuteW");
  std::wstring file = base::Widen(exe);
  // Each argument quoted, so that one with blanks (a data folder under
  // "C:\Users\Иван Петров") arrives whole.
  std::wstring params = base::QuoteArgs(args);
  std::wstring dir = base::Widen(folderOf(exe));
  SetLastError(0);
  auto h = reinterpret_cast<intptr_t>(api.shellExecute(nullptr, L"runas", file.c_str(), params.c_str(), dir.c_str(), SW_SHOWNORMAL));
  if (h > 32) return {};
  DWORD code = GetLastError();
  // The shell's own codes below 32 follow the system's numbering.
  if (code == 0) code = static_cast<DWORD>(h);
  return base::Unexpected(base::Error(base::WinErrorText(code)));
}

base::Result<void> RelaunchAsAdmin(const std::vector<std::string>& args) {
  auto exe = base::ExecutablePath();
  if (!exe) return base::Unexpected(exe.error());
  return relaunchWith(SystemHostApi(), *exe, args);
}

namespace {

// A primary token of the desktop's shell (Explorer, which runs without
// administrator rights), for starting programs as the user.
base::Result<HANDLE> shellToken(const HostApi& api) {
  if (!api.shellWindow || !api.windowThreadProcessId || !api.openProcess || !api.openProcessToken ||
      !api.duplicateTokenEx || !api.createProcessWithToken)
    return base::Fail("нет системных функций для запуска без прав администратора");
  HWND shell = api.shellWindow();
  DWORD pid = 0;
  if (shell) api.windowThreadProcessId(shell, &pid);
  if (!shell || pid == 0) return base::Fail("нет оболочки рабочего стола");
  HANDLE proc = api.openProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!proc) return base::Unexpected(base::WinError("процесс оболочки", GetLastError()));
  HANDLE token = nullptr;
  BOOL ok = api.openProcessToken(proc, TOKEN_DUPLICATE, &token);
  DWORD err = GetLastError();
  api.closeHandle(proc);
  if (!ok) return base::Unexpected(base::WinError("маркер оболочки", err));
  HANDLE primary = nullptr;
  ok = api.duplicateTokenEx(token,
                            TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT |
                                TOKEN_ADJUST_SESSIONID,
                            nullptr, SecurityImpersonation, TokenPrimary, &primary);
  err = GetLastError();
  api.closeHandle(token);
  if (!ok) return base::Unexpected(base::WinError("маркер оболочки", err));
  return primary;
}

}  // namespace

base::Result<void> startDesktopWith(const HostApi& api, const std::vector<std::string>& argv,
                                    const std::function<void()>& work) {
  if (argv.empty()) return base::Fail("запуск: пустая команда");
  if (!api.isAdmin()) {
    if (work) work();
    return api.start(argv);
  }
  // Elevated: never a desktop program with our token. The shell's token
  // makes it the user's program, and so are the files work touches in the
  // user's folders.
  auto token = shellToken(api);
  if (!token) return base::Fail("запуск %s без прав администратора: %w", argv[0], token.error());
  if (work && api.impersonate && api.revertToSelf && api.impersonate(*token)) {
    work();
    api.revertToSelf();
  }
  std::wstring cmd = base::QuoteArgs(argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL ok = api.createProcessWithToken(*token, 0, nullptr, cmd.data(), 0, nullptr, nullptr, &si, &pi);
  DWORD err = GetLastError();
  api.closeHandle(*token);
  if (!ok) return base::Unexpected(base::WinError("запуск " + argv[0], err));
  api.closeHandle(pi.hThread);
  api.closeHandle(pi.hProcess);
  return {};
}

base::Result<void> openWindowWith(const HostApi& api, const std::string& url, const std::string& profileDir) {
  for (const wchar_t* var : {L"ProgramFiles(x86)", L"ProgramFiles", L"LocalAppData"}) {
    std::string root = env(var);
    if (root.empty()) continue;
    std::string edge = base::JoinPath(base::JoinPath(base::JoinPath(base::JoinPath(root, "Microsoft"), "Edge"), "Application"),
                                      "msedge.exe");
    if (!base::FileExists(edge)) continue;
    std::vector<std::string> argv{edge};
    auto args = windowArgs(url, profileDir);
    argv.insert(argv.end(), args.begin(), args.end());
    return startDesktopWith(api, argv, [&] { resetWindowPlacement(profileDir); });
  }
  return startDesktopWith(api, {"rundll32", "url.dll,FileProtocolHandler", url});
}

base::Result<void> OpenWindow(const std::string& url, const std::string& profileDir) {
  return openWindowWith(SystemHostApi(), url, profileDir);
}

base::Result<void> OpenFolder(const std::string& path) { return startProgram({"explorer", path}); }

ServiceState awgServiceState() {
  for (const auto& name : awgServiceNames()) {
    auto r = runCmd("sc.exe", {"query", name});
    // A service that does not exist fails the command: not running.
    if (r.ok() && r.value.find("RUNNING") != std::string::npos) return {name, true};
  }
  return {};
}

base::Partial<std::vector<std::string>> RemoveStaleWintun(const std::string& name) {
  base::Partial<std::vector<std::string>> res;
  std::string guid = base::ToLower(xrayTunGUID(name));
  static auto getClassDevs = QUARN_SYSFN(L"setupapi.dll", SetupDiGetClassDevsW);
  static auto enumInfo = QUARN_SYSFN(L"setupapi.dll", SetupDiEnumDeviceInfo);
  static auto instanceID = QUARN_SYSFN(L"setupapi.dll", SetupDiGetDeviceInstanceIdW);
  static auto removeDevice = QUARN_SYSFN(L"setupapi.dll", SetupDiRemoveDevice);
  static auto destroyList = QUARN_SYSFN(L"setupapi.dll", SetupDiDestroyDeviceInfoList);
  if (!getClassDevs || !enumInfo || !instanceID || !removeDevice || !destroyList) {
    res.err = base::Errorf("SetupDiGetClassDevs: %s", "нет системной функции");
    return res;
  }
  // The network adapter class; flags 0 include adapters no longer present.
  static const GUID kNetClass = {0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
  HDEVINFO set = getClassDevs(&kNetClass, nullptr, nullptr, 0);
  if (set == INVALID_HANDLE_VALUE || set == nullptr) {
    res.err = base::Errorf("SetupDiGetClassDevs: %s", base::WinErrorText(GetLastError()));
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
      res.value.push_back(text);
    } else {
      res.err = base::Errorf("не удалось удалить %s: %s", text, base::WinErrorText(GetLastError()));
    }
  }
  destroyList(set);
  return res;
}

}  // namespace engine
