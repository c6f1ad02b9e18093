#include <algorithm>

#include "base/timeutil.hpp"
#include "base/win_windows.hpp"

namespace base {

namespace {
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDiff = 116444736000000000LL;

int64_t fileTimeTicks(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
}  // namespace

int32_t LocalOffsetAt(std::chrono::sys_seconds t) {
  int64_t secs = t.time_since_epoch().count();
  // FILETIME starts in 1601; SYSTEMTIME ends in 30827. Clamp to what the
  // system can convert.
  secs = std::clamp<int64_t>(secs, -11644473600LL, 910692730085LL);
  int64_t ticks = secs * 10000000LL + kEpochDiff;
  FILETIME ft{static_cast<DWORD>(ticks & 0xffffffff), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!FileTimeToSystemTime(&ft, &utc)) return 0;
  // The current zone with its rules for the year of the instant (bound at
  // first use; without it, today's rules).
  using ForYearFn = BOOL WINAPI(USHORT, PDYNAMIC_TIME_ZONE_INFORMATION, LPTIME_ZONE_INFORMATION);
  static auto* forYear = SystemFunc<ForYearFn>(L"kernel32.dll", "GetTimeZoneInformationForYear");
  TIME_ZONE_INFORMATION tz{};
  bool haveYear = forYear && forYear(utc.wYear, nullptr, &tz);
  if (!SystemTimeToTzSpecificLocalTime(haveYear ? &tz : nullptr, &utc, &local)) return 0;
  FILETIME lft{};
  if (!SystemTimeToFileTime(&local, &lft)) return 0;
  return static_cast<int32_t>((fileTimeTicks(lft) - ticks) / 10000000LL);
}

}  // namespace base
