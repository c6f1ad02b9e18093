#include "base/win_windows.hpp"

#include <string>
#include <vector>

namespace engine::awgos {

int ownPID() { return static_cast<int>(GetCurrentProcessId()); }

bool isFile(const std::string& path) {
  DWORD a = GetFileAttributesW(base::Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string getenv(const std::string& name) {
  std::wstring w = base::Widen(name);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::vector<wchar_t> buf(n);
  DWORD got = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  if (got == 0 || got >= n) return "";
  return base::Narrow(std::wstring_view(buf.data(), got));
}

}  // namespace engine::awgos
