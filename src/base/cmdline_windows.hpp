#pragma once
// Windows command lines (defined in process_windows.cpp).
#include <string>
#include <vector>

namespace base {

// The arguments as one command line, separated by blanks, each quoted the way
// CommandLineToArgvW and the C runtime read it back.
std::wstring QuoteArgs(const std::vector<std::string>& args);

}  // namespace base
