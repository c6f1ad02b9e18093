/*
 * Linux LocalOffsetAt: localtime_r at the instant, returning tm_gmtoff, seconds east of UTC.
 */
#include <ctime>

#include "base/timeutil.hpp"

namespace base {

int32_t LocalOffsetAt(std::chrono::sys_seconds t) {
  time_t tt = static_cast<time_t>(t.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace base
