// The freezer's system operations on Windows: a process snapshot, the full
// image path of each process, and NtSuspendProcess/NtResumeProcess from
// ntdll (bound at first use).
#include "base/win_windows.hpp"
// After windows.h.
#include <tlhelp32.h>

#include "winsys/freezer.hpp"

namespace winsys {

namespace {

constexpr DWORD kQueryLimitedInformation = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION
constexpr DWORD kSuspendResume = 0x0800;            // PROCESS_SUSPEND_RESUME
constexpr DWORD kSnapProcess = 2;                   // TH32CS_SNAPPROCESS

using NtProcFn = LONG NTAPI(HANDLE);

// The full path of a process's executable; empty when the process cannot be
// opened or the name not read.
std::string imagePath(DWORD pid) {
  HANDLE h = OpenProcess(kQueryLimitedInformation, FALSE, pid);
  if (!h) return {};
  wchar_t buf[1024];
  DWORD n = 1024;
  std::string out;
  if (QueryFullProcessImageNameW(h, 0, buf, &n)) out = base::Narrow(std::wstring_view(buf, n));
  CloseHandle(h);
  return out;
}

}  // namespace

std::vector<Proc> listProcs() {
  std::vector<Proc> out;
  HANDLE snap = CreateToolhelp32Snapshot(kSnapProcess, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    Proc p;
    p.PID = e.th32ProcessID;
    p.Parent = e.th32ParentProcessID;
    p.Path = imagePath(e.th32ProcessID);
    out.push_back(std::move(p));
  }
  CloseHandle(snap);
  return out;
}

bool suspend(uint32_t pid, bool on) {
  static NtProcFn* const suspendFn = base::SystemFunc<NtProcFn>(L"ntdll.dll", "NtSuspendProcess");
  static NtProcFn* const resumeFn = base::SystemFunc<NtProcFn>(L"ntdll.dll", "NtResumeProcess");
  NtProcFn* fn = on ? suspendFn : resumeFn;
  if (!fn) return false;
  HANDLE h = OpenProcess(kSuspendResume, FALSE, pid);
  if (!h) return false;
  LONG status = fn(h);
  CloseHandle(h);
  return status == 0;
}

FreezerOps SystemFreezerOps() {
  return FreezerOps{
      .listProcs = [] { return listProcs(); },
      .suspend = [](uint32_t pid, bool on) { return suspend(pid, on); },
      .ownPID = static_cast<uint32_t>(GetCurrentProcessId()),
  };
}

}  // namespace winsys
