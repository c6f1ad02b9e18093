#pragma once
// Windows command lines (defined in process_windows.cpp): quoting for a
// child and splitting our own.
#include <string>
#include <vector>

namespace base {

// The arguments as one command line, separated by blanks, each quoted the way
// CommandLineToArgvW and the C runtime read it back.
std::wstring QuoteArgs(const std::vector<std::string>& args);

// A command line split the way CommandLineToArgvW reads it (the program name
// first), each argument converted from UTF-16 to UTF-8. Empty when shell32
// offers no CommandLineToArgvW.
std::vector<std::string> SplitCommandLine(const std::wstring& cmdline);

}  // namespace base
