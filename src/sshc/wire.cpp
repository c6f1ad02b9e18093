#include "sshc/wire.hpp"

namespace sshc {

base::Error ErrTruncated() { return base::Error("sshc: обрезанное сообщение", kErrTruncated); }

void appendByte(std::string& b, uint8_t v) { b.push_back(static_cast<char>(v)); }

void appendU32(std::string& b, uint32_t v) {
  char c[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  b.append(c, 4);
}

void appendString(std::string& b, std::string_view s) {
  appendU32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}

void appendBool(std::string& b, bool v) { b.push_back(v ? 1 : 0); }

std::string joinNames(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out.append(sep);
    out.append(names[i]);
  }
  return out;
}

void appendNameList(std::string& b, const std::vector<std::string>& names) {
  appendString(b, joinNames(names, ","));
}

void appendMpint(std::string& b, std::string_view m) {
  size_t i = 0;
  while (i < m.size() && m[i] == 0) ++i;
  m.remove_prefix(i);
  if (m.empty()) {
    appendU32(b, 0);
    return;
  }
  if (static_cast<uint8_t>(m[0]) & 0x80) {
    appendU32(b, static_cast<uint32_t>(m.size() + 1));
    b.push_back(0);
  } else {
    appendU32(b, static_cast<uint32_t>(m.size()));
  }
  b.append(m);
}

bool reader::need(size_t n) {
  if (failed_) return false;
  if (d_.size() < n) {
    failed_ = true;
    d_ = {};
    return false;
  }
  return true;
}

std::optional<base::Error> reader::err() const {
  if (failed_) return ErrTruncated();
  return std::nullopt;
}

uint8_t reader::byte() {
  if (!need(1)) return 0;
  uint8_t v = static_cast<uint8_t>(d_[0]);
  d_.remove_prefix(1);
  return v;
}

uint32_t reader::uint32() {
  if (!need(4)) return 0;
  auto* p = reinterpret_cast<const uint8_t*>(d_.data());
  uint32_t v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  d_.remove_prefix(4);
  return v;
}

bool reader::boolean() { return byte() != 0; }

void reader::skip(size_t n) {
  if (need(n)) d_.remove_prefix(n);
}

std::string_view reader::stringView() {
  uint32_t n = uint32();
  if (!need(n)) return {};
  std::string_view s = d_.substr(0, n);
  d_.remove_prefix(n);
  return s;
}

std::vector<std::string> reader::nameList() {
  std::string_view s = stringView();
  std::vector<std::string> out;
  if (failed_ || s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::string reader::mpint() {
  std::string_view s = stringView();
  size_t i = 0;
  while (i < s.size() && s[i] == 0) ++i;
  return std::string(s.substr(i));
}

}  // namespace sshc
