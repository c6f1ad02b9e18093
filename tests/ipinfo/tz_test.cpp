// The built-in zone table against known offsets and, where the machine has
// them, against the system's compiled zone files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ipinfo/tz.hpp"

using namespace std::chrono;

namespace {

sys_seconds utcAt(int y, unsigned m, unsigned d, int h = 12) {
  return sys_seconds(sys_days(year(y) / month(m) / day(d)).time_since_epoch() + hours(h));
}

// A compiled zone file: transition times and the offset from each on.
struct TZif {
  std::vector<int64_t> times;
  std::vector<int32_t> offsets;
  int32_t first = 0;  // before the first transition
};

int64_t be(const std::string& d, size_t p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | static_cast<uint8_t>(d[p + i]);
  if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

std::optional<TZif> readTZif(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 44 || d.compare(0, 4, "TZif") != 0 || d[4] < '2') return std::nullopt;
  auto counts = [&](size_t off) {
    std::array<int64_t, 6> c{};
    for (int i = 0; i < 6; i++) c[i] = be(d, off + 20 + 4 * i, 4);
    return c;
  };
  auto c = counts(0);  // isut, isstd, leap, time, type, char
  size_t off = 44 + c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
  c = counts(off);
  size_t p = off + 44;
  TZif z;
  std::vector<int> idx;
  for (int64_t i = 0; i < c[3]; i++) z.times.push_back(be(d, p + 8 * i, 8));
  p += 8 * c[3];
  for (int64_t i = 0; i < c[3]; i++) idx.push_back(static_cast<uint8_t>(d[p + i]));
  p += c[3];
  std::vector<int32_t> utoff;
  for (int64_t i = 0; i < c[4]; i++) utoff.push_back(static_cast<int32_t>(be(d, p + 6 * i, 4)));
  z.first = utoff.empty() ? 0 : utoff[0];
  for (int i : idx) z.offsets.push_back(utoff[i]);
  return z;
}

int32_t expected(const TZif& z, int64_t t) {
  auto it = std::upper_bound(z.times.begin(), z.times.end(), t);
  if (it == z.times.begin()) return z.first;
  return z.offsets[static_cast<size_t>(it - z.times.begin()) - 1];
}

}  // namespace

TEST(Tz, KnownOffsets) {
  struct Case {
    const char* zone;
    sys_seconds at;
    int32_t offset;
  } cases[] = {
      {"Europe/Moscow", utcAt(2024, 7, 1), 10800},
      {"Europe/Moscow", utcAt(2013, 1, 1), 14400},  // the years of permanent summer time
      {"Europe/Berlin", utcAt(2024, 1, 15), 3600},
      {"Europe/Berlin", utcAt(2024, 7, 15), 7200},
      {"Europe/Berlin", utcAt(2024, 3, 31, 0) + minutes(59), 3600},  // just before the switch at 01:00 UTC
      {"Europe/Berlin", utcAt(2024, 3, 31, 1), 7200},
      {"Europe/Berlin", utcAt(2099, 7, 15), 7200},  // far past the stored transitions: the rule
      {"Europe/Berlin", utcAt(2099, 12, 15), 3600},
      {"Europe/Kiev", utcAt(2024, 1, 15), 7200},  // an old name, kept as a link
      {"Australia/Sydney", utcAt(2024, 1, 15), 39600},
      {"Australia/Sydney", utcAt(2090, 7, 15), 36000},
      {"America/New_York", utcAt(2024, 1, 15), -18000},
      {"Asia/Kolkata", utcAt(2024, 1, 15), 19800},
      {"Asia/Kathmandu", utcAt(2024, 1, 15), 20700},
      {"America/Nuuk", utcAt(2030, 7, 15), -3600},
      {"UTC", utcAt(2024, 1, 15), 0},
      {"Etc/GMT+5", utcAt(2024, 1, 15), -18000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    auto off = ipinfo::tz::OffsetAt(c.zone, c.at);
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, c.offset);
  }
  EXPECT_FALSE(ipinfo::tz::OffsetAt("Mars/Olympus_Mons", utcAt(2024, 1, 1)));
  EXPECT_FALSE(ipinfo::tz::OffsetAt("europe/berlin", utcAt(2024, 1, 1)));
  EXPECT_FALSE(ipinfo::tz::OffsetAt("", utcAt(2024, 1, 1)));
}

// Every zone of the system's database, at every transition and between them,
// from 1970 on: through 2037 when the table was made from the same release,
// else through 2024.
TEST(Tz, AgreesWithTheSystemZoneFiles) {
  const std::string root = "/usr/share/zoneinfo";
  std::ifstream src(root + "/tzdata.zi");
  if (!src) GTEST_SKIP() << "no system zone database";
  std::string line, version;
  std::vector<std::string> names;
  while (std::getline(src, line)) {
    std::istringstream in(line);
    std::string kind, a, b;
    in >> kind >> a >> b;
    if (kind == "#" && a == "version") version = b;
    if (kind == "Z") names.push_back(a);
    if (kind == "L") names.push_back(b);
  }
  ASSERT_GT(names.size(), 400u);
  const bool same = version == ipinfo::tz::DataVersion();
  const int64_t from = 0;
  const int64_t until = sys_seconds(sys_days(year(same ? 2037 : 2025) / 1 / 1).time_since_epoch()).time_since_epoch().count();
  if (!same) std::cout << "system tzdata " << version << ", built in " << ipinfo::tz::DataVersion() << "\n";

  int checked = 0;
  for (const auto& name : names) {
    auto z = readTZif(root + "/" + name);
    if (!z) continue;
    std::vector<int64_t> instants;
    for (int64_t t : z->times) {
      if (t < from || t >= until) continue;
      instants.insert(instants.end(), {t - 1, t, t + 1});
    }
    // Only up to the file's last transition: after it the file's own rule applies.
    int64_t last = z->times.empty() ? from : z->times.back();
    for (int64_t t = from; t < std::min(until, last); t += 86400 * 13) instants.push_back(t);
    for (int64_t t : instants) {
      auto got = ipinfo::tz::OffsetAt(name, sys_seconds(seconds(t)));
      ASSERT_TRUE(got) << name;
      ASSERT_EQ(*got, expected(*z, t)) << name << " at " << t;
      checked++;
    }
  }
  EXPECT_GT(checked, 100000);
}
