#pragma once
// The command line, parsed with the usual flag syntax: one or two dashes, a
// value after a blank or "=", a boolean flag alone switches it on.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace app {

struct Flags {
  int Port = 0;
  bool NoWindow = false;
  std::string Data;
  bool Autostart = false;
  bool Cleanup = false;
  bool Help = false;           // -h or -help was given
  std::vector<std::string> Rest;  // arguments after the flags
};

base::Result<Flags> ParseFlags(const std::vector<std::string>& args);
std::string Usage(const std::string& program);

// The proxy core child mode: "engine-xray", "-c", path.
bool IsHiddenMode(const std::vector<std::string>& args, std::string* configPath);

}  // namespace app
