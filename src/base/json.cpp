/*
 * Helpers behind the JSON codecs: member lookup that tolerates letter case, kind names and type
 * errors for messages, parsing that turns exceptions into results, and dumping with Go-style HTML
 * escaping.
 */
#include "base/json.hpp"

namespace base::json {

namespace {
// Folds only ASCII letters; other bytes, UTF-8 sequences included, must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
}  // namespace

const J* FindMember(const J& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  // The fallback scans in document order, so when "Name" and "NAME" are both present and "name" is
  // asked for, the first of them wins.
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (equalFold(i.key(), name)) return &i.value();
  }
  return nullptr;
}

std::string KindName(const J& j) {
  switch (j.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return "логическое значение";
    case J::value_t::string: return "строка";
    case J::value_t::array: return "список";
    case J::value_t::object: return "объект";
    case J::value_t::number_float: return "дробное число";
    // Signed and unsigned integers both land here.
    default: return "число";
  }
}

Error TypeError(const std::string& path, const char* want, const J& got) {
  return Errorf("поле %q: ожидается %s, получено: %s", path, want, KindName(got));
}

Result<J> Parse(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const J::parse_error& e) {
    return Fail("неверный JSON (позиция %d)", static_cast<uint64_t>(e.byte));
  }
}

std::string Dump(const J& j, int indent, bool escapeHTML) {
  // ensure_ascii is off, so non-ASCII text stays raw UTF-8; that is why U+2028 and U+2029 are
  // caught below as byte sequences.
  std::string s = j.dump(indent, ' ', false, J::error_handler_t::replace);
  if (!escapeHTML) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // These characters can occur only inside string values of JSON text, so escaping them wherever
    // they appear leaves the structure unchanged.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace base::json
