/*
 * Sets TZ to several zones in turn and checks LocalOffsetAt against the known offset for each
 * instant, restoring TZ at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/timeutil.hpp"

// The zone's rules of the instant's year apply, not today's.
TEST(LocalOffsetLinux, ZoneRulesOfTheInstant) {
  const char* old = std::getenv("TZ");
  // TZ is process-wide, so its value is saved here and restored after the loop.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  struct Case {
    const char* tz;
    int64_t t;
    int32_t want;
  } cases[] = {
      {"UTC", 1700000000, 0},
      {"Europe/Moscow", 1278000000, 4 * 3600},  // 2010-07-01: summer time
      {"Europe/Moscow", 1295000000, 3 * 3600},  // 2011-01-14: winter time
      {"Europe/Moscow", 1356000000, 4 * 3600},  // 2012-12-20: permanent +4
      {"Europe/Moscow", 1436000000, 3 * 3600},  // 2015-07-04: permanent +3
      {"America/New_York", 1700000000, -5 * 3600},
      {"America/New_York", 1720000000, -4 * 3600},
      {"Asia/Kolkata", 1700000000, 19800},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // tzset makes the C library reread TZ. Without it the old zone would still apply.
    tzset();
    EXPECT_EQ(base::LocalOffsetAt(std::chrono::sys_seconds(std::chrono::seconds(c.t))), c.want) << c.tz << " " << c.t;
  }
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}
