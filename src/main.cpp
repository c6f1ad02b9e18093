#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args = app::CommandArgs(argc, argv);
  int code = app::Main("quarn-vpn", args);
  // Request threads and background tasks end with the process.
  std::fflush(nullptr);
  std::_Exit(code);
}
