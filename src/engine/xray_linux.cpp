#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include "base/process.hpp"
#include "engine/xray.hpp"

namespace engine {

const char* xrayExeName() { return "xray"; }

namespace xrayos {

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The core makes its TUN link itself; there is no library to check.
bool needsWintun() { return false; }

void waitEnded(const base::Process& p) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(p.Pid()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

}  // namespace xrayos
}  // namespace engine
