#pragma once
#include <string>
#include <vector>

namespace app {

struct AppOptions;

// The program: takes the arguments after the program name, gives the exit code.
int Main(const std::string& program, const std::vector<std::string>& args);
// The same with the application's options (test drivers shorten the waits
// and point the look-ups at their own services).
int Main(const std::string& program, const std::vector<std::string>& args, const AppOptions& opts);

// The arguments after the program name, in UTF-8. On Windows they are read
// from the process's UTF-16 command line: the narrow argv of the C runtime
// holds the ANSI code page, which loses letters such as Cyrillic ones.
std::vector<std::string> CommandArgs(int argc, char** argv);

// The clean-up mode: restores what the program changed in the system (IPv6,
// firewall rules, autostart); gives the exit code.
int Cleanup(const std::string& dataDir);

// The user's configuration folder joined with "QUARN_VPN".
std::string DefaultDataDir();

}  // namespace app
