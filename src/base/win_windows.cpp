/*
 * Thin wrappers over Win32 for the platform code: UTF-8/UTF-16 conversion, system error texts
 * turned into base::Error values with a kind, a protected owner-only DACL built from the process
 * user's SID, and a locked cache of functions looked up in system DLLs. OwnerOnly relies on
 * CurrentUserSid and Widen, and WinError relies on WinErrorText and Narrow.
 */
#include "base/win_windows.hpp"

#include <sddl.h>

#include <map>
#include <mutex>
#include <utility>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/net.hpp"

namespace base {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  // The first call has a null buffer and only measures the result, so for "é" (two UTF-8 bytes) it
  // returns 1; the second call then fills exactly that many units.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string WinErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
  // buf, which is why the pointer's address is cast and why LocalFree follows.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n > 0 && buf) text.assign(buf, n);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  // Codes the system has no text for fall back to a message with the number alone.
  if (text.empty()) return Sprintf("системная ошибка %d", static_cast<int64_t>(code));
  return Narrow(text);
}

Error WinError(std::string_view op, DWORD code) {
  Error e = Errorf("%s: %s", std::string(op), WinErrorText(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) e.kind = kErrNotExist;
  if (code == WAIT_TIMEOUT || code == WSAETIMEDOUT) e.kind = kErrTimeout;
  return e;
}

std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD len = 0;
  // This call is a size query and fails by design, setting only len; if the token cannot be read,
  // len stays 0 and the function returns empty.
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::string buf(len, '\0');
  std::string out;
  if (len > 0 && GetTokenInformation(token, TokenUser, buf.data(), len, &len)) {
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = Narrow(text);
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

OwnerOnly::OwnerOnly() {
  // The SID is computed once per process by the language's static-initialisation rule; an empty
  // result stays cached too, so every later OwnerOnly falls back to default security.
  static const std::string sid = CurrentUserSid();
  if (sid.empty()) return;
  // Protected DACL: full access for the user, inherited by objects and folders.
  std::wstring sddl = L"D:P(A;OICI;FA;;;" + Widen(sid) + L")";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
    sd_ = nullptr;
    return;
  }
  sa_.nLength = sizeof sa_;
  sa_.lpSecurityDescriptor = sd_;
  sa_.bInheritHandle = FALSE;
}

OwnerOnly::~OwnerOnly() {
  if (sd_) LocalFree(sd_);
}

FARPROC SystemProc(const wchar_t* dll, const char* name) {
  static std::mutex mu;
  static std::map<std::pair<std::wstring, std::string>, FARPROC> cache;
  std::lock_guard lk(mu);
  auto key = std::make_pair(std::wstring(dll), std::string(name));
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // Only the system folder is searched, so a DLL of the same name beside the program is not picked
  // up. The module is never freed here, and misses are cached as nullptr, so a missing library is
  // tried only once.
  HMODULE mod = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  FARPROC fn = mod ? GetProcAddress(mod, name) : nullptr;
  cache[key] = fn;
  return fn;
}

}  // namespace base
