/*
 * Implements Time, an instant kept as UTC nanoseconds plus a display offset in seconds. ToCivil
 * alone applies the offset and the formatters build on it; ParseRFC3339 turns text fields back
 * into a UTC instant and keeps the written offset. The zero instant means "never" in both
 * directions.
 */
#include "base/timeutil.hpp"

#include <cstdio>

#include "base/format.hpp"

namespace base {

using namespace std::chrono;

Time Time::Now() { return FromSys(time_point_cast<nanoseconds>(system_clock::now())); }

// The offset is looked up at the whole second containing t.
Time Time::FromSys(SysNanos t) { return Time{t, LocalOffsetAt(floor<seconds>(t))}; }

Time Time::FromUnixNanos(int64_t ns, int32_t offset) { return Time{SysNanos(nanoseconds(ns)), offset}; }

Civil Time::ToCivil() const {
  if (IsZero()) return Civil{1, 1, 1, 0, 0, 0, 0};
  // Shift to local time, then floor to days so times before 1970 land on the right date; 23:30Z
  // with offset 3600 becomes 00:30 the next day.
  auto local = utc + seconds(offsetSec);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto tod = local - day;
  hh_mm_ss<nanoseconds> hms{tod};
  return Civil{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
               static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
               hms.subseconds().count()};
}

std::string Time::RFC3339Nano() const {
  if (IsZero()) return "0001-01-01T00:00:00Z";
  Civil c = ToCivil();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  std::string out = buf;
  if (c.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(c.nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offsetSec == 0) {
    out += "Z";
  } else {
    int32_t off = offsetSec;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Leftover seconds of the offset are dropped; -19800 prints as -05:30.
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

std::string Time::DateTimeMillis() const {
  Civil c = ToCivil();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", c.year, c.month, c.day, c.hour, c.minute,
                c.second, static_cast<int>(c.nanos / 1000000));
  return buf;
}

std::string Time::YYYYMMDD() const {
  Civil c = ToCivil();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", c.year, c.month, c.day);
  return buf;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return Fail("неверное время %q", std::string(s)); };
  auto num = [&](size_t pos, size_t len, int& out) -> bool {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // Twenty characters is the shortest valid form: nineteen of date and time plus a Z.
  if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, sec))
    return bad();
  // Second 60 is accepted and, once added below, lands on the first second of the next minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Each digit is weighted by its place, so .5 gives 500000000; digits after the ninth are
      // consumed but ignored.
      if (i - start < 9) nanos += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return bad();
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // A passing num(i + 1, ...) already proves i + 3 <= size; the extra test makes sure s[i + 3]
    // exists.
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (!ymd.ok()) return bad();
  // The zero text must give Time{}, whose instant is the Unix epoch; otherwise it would parse to
  // year one and not be IsZero.
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && nanos == 0 && offset == 0) return Time{};
  // Subtracting the offset turns the written local time into UTC.
  SysNanos t = sys_days{ymd} + hours(h) + minutes(m) + seconds(sec) + nanoseconds(nanos) - seconds(offset);
  return Time{t, offset};
}

}  // namespace base
