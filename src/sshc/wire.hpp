#pragma once
// SSH wire encodings: uint32, string, boolean, mpint and name-list writers that
// append to a byte buffer, and a reading cursor with a sticky error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace sshc {

// Kind of the error a cursor reports when a message is shorter than its fields.
inline constexpr const char* kErrTruncated = "sshc.ErrTruncated";
base::Error ErrTruncated();

void appendByte(std::string& b, uint8_t v);
void appendU32(std::string& b, uint32_t v);
void appendString(std::string& b, std::string_view s);
void appendBool(std::string& b, bool v);
void appendNameList(std::string& b, const std::vector<std::string>& names);
// Unsigned big-endian magnitude as an SSH mpint (leading zeros dropped, a
// 0x00 byte in front when the top bit is set).
void appendMpint(std::string& b, std::string_view magnitude);

std::string joinNames(const std::vector<std::string>& names, std::string_view sep);

// Cursor over one received payload. A read past the end sets the error and
// returns a zero value; so does every later read.
class reader {
 public:
  explicit reader(std::string_view data) : d_(data) {}

  uint8_t byte();
  uint32_t uint32();
  bool boolean();
  std::string_view stringView();
  std::string string() { return std::string(stringView()); }
  std::vector<std::string> nameList();
  std::string mpint();  // magnitude without leading zero bytes
  void skip(size_t n);

  bool failed() const { return failed_; }
  std::optional<base::Error> err() const;
  size_t remaining() const { return failed_ ? 0 : d_.size(); }

 private:
  bool need(size_t n);
  std::string_view d_;
  bool failed_ = false;
};

}  // namespace sshc
