#pragma once
// IANA time zones from the table built into the program (no system files).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ipinfo::tz {

// Offset from UTC in seconds of the zone (an IANA name such as
// "Europe/Moscow") at the instant; nullopt for an unknown name.
std::optional<int32_t> OffsetAt(std::string_view zone, std::chrono::sys_seconds t);

// The tzdata release the table was made from, such as "2025b".
std::string_view DataVersion();

}  // namespace ipinfo::tz
