#include "ipinfo/tz.hpp"

#include <date/date.h>

// date's POSIX zone reader names hh_mm_ss after "using namespace" of both
// date and std::chrono, which is ambiguous since C++20; a name in its own
// namespace is found first and settles it.
namespace Posix {
template <class Duration>
using hh_mm_ss = date::hh_mm_ss<Duration>;
}  // namespace Posix

#include <date/ptz.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ipinfo/tz_data.hpp"

namespace ipinfo::tz {

namespace {

struct Zone {
  std::vector<int64_t> times;           // Unix seconds of the transitions
  std::vector<int32_t> after;           // offset from each transition on
  int32_t before = 0;                   // offset before the first one
  std::optional<Posix::time_zone> rule;  // after the last one
};

int b36(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return -1;
}

std::unique_ptr<Zone> decode(const data::Zone& z) {
  auto out = std::make_unique<Zone>();
  std::vector<int32_t> offsets;
  for (const char* p = z.offsets; *p;) {
    char* end = nullptr;
    offsets.push_back(static_cast<int32_t>(std::strtol(p, &end, 10)));
    p = *end == ',' ? end + 1 : end;
  }
  out->before = offsets.empty() ? 0 : offsets.front();
  int64_t t = 0;
  for (const char* p = z.transitions; *p;) {
    bool neg = *p == '-';
    if (neg) p++;
    int64_t d = 0;
    for (int v; (v = b36(*p)) >= 0; p++) d = d * 36 + v;
    t += neg ? -d : d;
    size_t k = static_cast<size_t>(*p - 'A');
    p++;
    out->times.push_back(t);
    out->after.push_back(k < offsets.size() ? offsets[k] : 0);
  }
  if (*z.rule) {
    try {
      out->rule.emplace(z.rule);
    } catch (const std::exception&) {
      // A rule the reader does not understand: the last offset stays.
    }
  }
  return out;
}

const Zone* find(std::string_view name) {
  const data::Name* first = data::kNames;
  const data::Name* last = data::kNames + data::kNameCount;
  auto it = std::lower_bound(first, last, name, [](const data::Name& n, std::string_view v) { return n.name < v; });
  if (it == last || it->name != name) return nullptr;

  static std::mutex mu;
  static std::map<uint16_t, std::unique_ptr<Zone>> decoded;
  std::lock_guard lk(mu);
  auto& slot = decoded[it->zone];
  if (!slot) slot = decode(data::kZones[it->zone]);
  return slot.get();
}

}  // namespace

std::optional<int32_t> OffsetAt(std::string_view name, std::chrono::sys_seconds t) {
  const Zone* z = find(name);
  if (!z) return std::nullopt;
  int64_t s = t.time_since_epoch().count();
  if (z->times.empty()) {
    if (z->rule) return static_cast<int32_t>(z->rule->get_info(date::sys_seconds(std::chrono::seconds(s))).offset.count());
    return z->before;
  }
  auto it = std::upper_bound(z->times.begin(), z->times.end(), s);
  if (it == z->times.begin()) return z->before;
  size_t i = static_cast<size_t>(it - z->times.begin()) - 1;
  if (i + 1 == z->times.size() && z->rule) {
    auto info = z->rule->get_info(date::sys_seconds(std::chrono::seconds(s)));
    return static_cast<int32_t>(info.offset.count());
  }
  return z->after[i];
}

std::string_view DataVersion() { return data::kVersion; }

}  // namespace ipinfo::tz
