#pragma once
// Small text helpers used across packages.
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Equal ignoring letter case (ASCII, Latin-1, Greek and Cyrillic letters).
bool EqualFold(std::string_view a, std::string_view b);
// Lower case for the same letters.
std::string ToLower(std::string_view s);
std::string_view TrimSpace(std::string_view s);
// Appends the UTF-8 form of a code point.
void AppendRune(std::string& out, char32_t r);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
inline bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace base
