// Windows: the console's OEM code page, the break event to the child's group.
#include "engine/cmd.hpp"

#include "base/format.hpp"
#include "base/win_windows.hpp"

namespace engine {

unsigned oemCodePage() { return GetOEMCP(); }

std::vector<std::string> environment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    // Entries such as "=C:=C:\" belong to the shell and stay out.
    if (*p == L'=') continue;
    out.push_back(base::Narrow(p));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

base::Result<void> interrupt(const base::Process& p) {
  if (p.Pid() <= 0) return base::Fail("процесс не запущен");
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(p.Pid())))
    return base::Unexpected(base::WinError("GenerateConsoleCtrlEvent", GetLastError()));
  return {};
}

}  // namespace engine
