// Linked into every Windows test program. Under Wine an unhandled exception in
// a process that has started a thread ends it with exit code 0, so a crash
// would pass for success: this filter ends the process with the exception code
// instead. It also keeps the standard streams free of CR LF translation, so
// that CTest reads the test list as the program wrote it.
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

LONG WINAPI onCrash(EXCEPTION_POINTERS* info) {
  DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 1;
  std::fprintf(stderr, "unhandled exception 0x%08lX\n", static_cast<unsigned long>(code));
  std::fflush(stderr);
  // Wine passes on only the low byte of the code: keep it non-zero.
  if ((code & 0xff) == 0) code |= 1;
  TerminateProcess(GetCurrentProcess(), code);
  return EXCEPTION_EXECUTE_HANDLER;
}

struct Install {
  Install() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(onCrash);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
  }
} install;

}  // namespace
