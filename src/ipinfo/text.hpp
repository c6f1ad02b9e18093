#pragma once
// Small text helpers of the package.
#include <string>
#include <string_view>
#include <vector>

namespace ipinfo {

// Without leading and trailing white space.
std::string trim(std::string_view s);
// The white-space separated words.
std::vector<std::string> fields(std::string_view s);
// ASCII letters in lower and upper case.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

}  // namespace ipinfo
