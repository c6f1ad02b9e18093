#pragma once
// The built-in IANA zone table (tzdata.cpp, written by tzdata_gen.py).
#include <cstddef>
#include <cstdint>

namespace ipinfo::tz::data {

struct Zone {
  const char* offsets;      // comma-separated seconds east of UTC
  const char* rule;         // POSIX TZ string for instants after the last transition
  const char* transitions;  // base-36 time differences, each ended by an offset letter
};

struct Name {
  const char* name;
  uint16_t zone;  // index into kZones
};

extern const char kVersion[];
extern const Zone kZones[];
extern const size_t kZoneCount;
extern const Name kNames[];  // sorted by name
extern const size_t kNameCount;

}  // namespace ipinfo::tz::data
