#pragma once
// Wall-clock times with the zone offset they are shown in, RFC 3339 texts.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Civil {
  int year, month, day, hour, minute, second;
  int64_t nanos;
};

// An instant plus the offset from UTC it is shown in. The zero Time stands for
// "never" and prints as 0001-01-01T00:00:00Z.
struct Time {
  SysNanos utc{};
  int32_t offsetSec = 0;

  static Time Now();                       // system clock, local offset
  static Time FromSys(SysNanos t);         // local offset
  static Time FromUnixNanos(int64_t ns, int32_t offsetSec);

  bool IsZero() const { return utc.time_since_epoch().count() == 0; }
  int64_t UnixNanos() const { return utc.time_since_epoch().count(); }
  Time In(int32_t offset) const { return Time{utc, offset}; }
  Time UTC() const { return In(0); }
  Civil ToCivil() const;  // in the time's own offset

  // RFC 3339 with up to nine fractional digits, trailing zeros dropped.
  std::string RFC3339Nano() const;
  // "2006-01-02 15:04:05.000" in the time's own offset.
  std::string DateTimeMillis() const;
  // "20060102" in the time's own offset.
  std::string YYYYMMDD() const;

  friend bool operator==(const Time& a, const Time& b) { return a.utc == b.utc; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.utc <=> b.utc; }
};

Result<Time> ParseRFC3339(std::string_view s);

// Offset of the machine's local zone from UTC at the instant, in seconds.
int32_t LocalOffsetAt(std::chrono::sys_seconds t);

}  // namespace base
