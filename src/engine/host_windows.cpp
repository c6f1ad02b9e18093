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
#include "base/win_windows.hpp"
// After windows.h.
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

}  // namespace engine
