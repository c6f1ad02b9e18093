/*
 * Checks that local offsets look like real zone offsets and that Time::Now records the offset of
 * its own instant.
 */
#include <gtest/gtest.h>

#include "base/timeutil.hpp"

using namespace std::chrono;

TEST(LocalOffset, PlausibleAndUsedByNow) {
  // Instants across decades and both halves of the year.
  for (int64_t t : {0LL, 1278000000LL, 1295000000LL, 1436000000LL, 1700000000LL, 1720000000LL, 2000000000LL}) {
    int32_t off = base::LocalOffsetAt(sys_seconds(seconds(t)));
    // Every offset must be a multiple of 900 s (15 minutes) and within ±14 hours.
    EXPECT_EQ(off % 900, 0) << t;
    EXPECT_LE(std::abs(off), 14 * 3600) << t;
  }
  auto now = base::Time::Now();
  EXPECT_EQ(now.offsetSec, base::LocalOffsetAt(floor<seconds>(now.utc)));
}
