#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = app::Main("quarn-vpn", args);
  // Request threads and background tasks end with the process.
  std::fflush(nullptr);
  std::_Exit(code);
}
