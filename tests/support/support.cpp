#include "support/support.hpp"

#include <cstdio>
#include <random>

namespace testsupport {

std::string ChildPath() { return QUARN_TESTCHILD; }

TempDir::TempDir(std::string_view name) {
  std::random_device rd;
  for (;;) {
    uint64_t r = (static_cast<uint64_t>(rd()) << 32) | rd();
    char tag[17];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(r));
    auto p = std::filesystem::temp_directory_path() / ("quarn-" + std::string(name) + "-" + tag);
    // create_directory is false when the folder already existed.
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
