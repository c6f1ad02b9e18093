#include "base/win_windows.hpp"
#include "base/process.hpp"
#include "engine/xray.hpp"

namespace engine {

const char* xrayExeName() { return "xray.exe"; }

namespace xrayos {

bool isFile(const std::string& path) {
  DWORD a = GetFileAttributesW(base::Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool needsWintun() { return true; }

// The process object stays open in base::Process until it is destroyed, so
// the identifier cannot be taken by another process while we wait here.
void waitEnded(const base::Process& p) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(p.Pid()));
  if (!h) return;
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
}

// Elevated, the core comes only from the program's folder, which only
// administrators can change once the program is installed; the data folder in
// the user's profile can be written by every program the user runs.
std::string unsafeCore(const std::string&, bool inProgramFolder) {
  if (inProgramFolder) return "";
  return "программа работает с правами администратора и берёт ядро только из своей папки, а эту папку могут "
         "изменить и программы без этих прав";
}

}  // namespace xrayos
}  // namespace engine
