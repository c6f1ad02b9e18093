#pragma once
#include <string>
#include <vector>

namespace app {

// The program: takes the arguments after the program name, gives the exit code.
int Main(const std::string& program, const std::vector<std::string>& args);

// The user's configuration folder joined with "QUARN_VPN".
std::string DefaultDataDir();

}  // namespace app
