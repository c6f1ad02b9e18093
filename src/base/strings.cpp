/*
 * UTF-8 text helpers: a lenient decoder and encoder, case folding for a few alphabets, and trim,
 * split and join. EqualFold and ToLower decode one code point at a time with next, map it through
 * lower, then compare or re-encode; a byte that starts no complete sequence travels as a value
 * above 0x10FFFF, so lower leaves it alone and append writes back the same byte.
 */
#include "base/strings.hpp"

namespace base {

namespace {

// Decodes one UTF-8 character at i (invalid bytes are returned as themselves).
char32_t next(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a stray
  // continuation byte counts as 1.
  int len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (len == 1 || i + static_cast<size_t>(len) > s.size()) {
    i++;
    return c < 0x80 ? c : 0x110000 + c;  // invalid bytes never fold
  }
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t r = c & (0xFF >> (len + 1));
  for (int k = 1; k < len; k++) r = (r << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
  i += static_cast<size_t>(len);
  return r;
}

char32_t lower(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;       // Latin-1
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;       // Greek
  if (r >= 0x410 && r <= 0x42F) return r + 32;                      // Cyrillic А-Я
  // These sit 80 below their lower forms, so 0x401 becomes 0x451.
  if (r >= 0x400 && r <= 0x40F) return r + 80;                      // Ѐ-Џ (Ё)
  return r;
}

void append(std::string& out, char32_t r) {
  if (r >= 0x110000) {
    out.push_back(static_cast<char>(r - 0x110000));  // an invalid byte, kept as it was
  } else {
    AppendRune(out, r);
  }
}

}  // namespace

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // Two-byte form, for example U+0451 gives 0xD1 0x91.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (lower(next(a, i)) != lower(next(b, j))) return false;
  }
  // Both sides must be used up, so "ab" against "abc" is unequal.
  return i == a.size() && j == b.size();
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) append(out, lower(next(s, i)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // Only ASCII whitespace is trimmed, and the result views the caller's memory.
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // An empty separator splits into single bytes, not code points.
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t pos = 0;
  for (;;) {
    // Split("a,,b", ",") gives "a", "", "b"; input without the separator gives one element, so ""
    // gives {""}.
    size_t k = s.find(sep, pos);
    if (k == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, k - pos));
    pos = k + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out.append(sep);
    out += parts[i];
  }
  return out;
}

}  // namespace base
