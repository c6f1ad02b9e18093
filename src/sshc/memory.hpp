#pragma once
// Growth of large output buffers.
#include <cstddef>
#include <string>
#include <string_view>

namespace sshc {

// Appends data to out. Once out grows past a few MiB, each new buffer is
// reserved four times as large (pages never touched cost nothing) and handed
// to adviseLargeBuffer before it is first touched, so that collecting a large
// output neither copies it over and over nor faults it in one small page at a
// time.
void appendOutput(std::string& out, std::string_view data);

// Platform hint for a fresh, untouched buffer (large pages where offered).
void adviseLargeBuffer(void* p, size_t n);

}  // namespace sshc
