#pragma once
// Helpers for the Windows files of every package: UTF-8 <-> UTF-16 at the
// Win32 boundary, system error texts, owner-only security attributes and
// functions bound at first use from system libraries.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's text for an error code, without the trailing line break.
std::string WinErrorText(DWORD code);
// "<op>: <system text>"; ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND get the
// kind kErrNotExist, WAIT_TIMEOUT and WSAETIMEDOUT the kind kErrTimeout.
Error WinError(std::string_view op, DWORD code);

// Security attributes whose DACL grants full access to the current user only
// (protected, inherited by files and folders created inside).
class OwnerOnly {
 public:
  OwnerOnly();
  ~OwnerOnly();
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  // nullptr when the descriptor could not be built (default security then).
  SECURITY_ATTRIBUTES* get() { return sd_ ? &sa_ : nullptr; }

 private:
  SECURITY_ATTRIBUTES sa_{};
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// The SID of the user the process runs as, as "S-1-5-...", or empty.
std::string CurrentUserSid();

// A function of a system library, loaded from the system folder at first use;
// nullptr when the library or the function is missing.
FARPROC SystemProc(const wchar_t* dll, const char* name);

template <class Fn>
Fn* SystemFunc(const wchar_t* dll, const char* name) {
  return reinterpret_cast<Fn*>(reinterpret_cast<void*>(SystemProc(dll, name)));
}

}  // namespace base
