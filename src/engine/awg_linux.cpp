#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace engine::awgos {

int ownPID() { return static_cast<int>(::getpid()); }

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace engine::awgos
