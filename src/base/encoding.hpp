#pragma once
// Base64 (standard and URL-safe alphabets, with or without padding) and hex.
// Byte strings are carried in std::string.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

enum class B64 { Std, RawStd, URL, RawURL };

std::string Base64Encode(std::string_view data, B64 enc = B64::Std);
Result<std::string> Base64Decode(std::string_view text, B64 enc = B64::Std);

std::string HexEncode(std::string_view data, bool upper = false);
Result<std::string> HexDecode(std::string_view text);

}  // namespace base
