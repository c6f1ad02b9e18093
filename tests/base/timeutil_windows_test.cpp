#include <gtest/gtest.h>

#include <ctime>

#include "base/timeutil.hpp"

// The C runtime converts with the same system zone by another road: both must
// agree on instants of this year, in winter and in summer.
TEST(LocalOffsetWindows, AgreesWithTheCRuntime) {
  std::time_t now = std::time(nullptr);
  std::tm today{};
  gmtime_s(&today, &now);
  for (int month : {0, 6}) {
    std::tm utc{};
    utc.tm_year = today.tm_year;
    utc.tm_mon = month;
    utc.tm_mday = 15;
    utc.tm_hour = 12;
    std::time_t t = _mkgmtime(&utc);
    std::tm local{};
    ASSERT_EQ(localtime_s(&local, &t), 0);
    auto crt = static_cast<int32_t>(_mkgmtime(&local) - t);
    EXPECT_EQ(base::LocalOffsetAt(std::chrono::sys_seconds(std::chrono::seconds(t))), crt) << "month " << month + 1;
  }
}
