#pragma once
// Growth of large output buffers.
#include <cstddef>
#include <string>
#include <string_view>

namespace sshc {

// Appends data to out. Once out grows past a few MiB, each new buffer is
// reserved ahead and handed to adviseLargeBuffer before it is first touched,
// so that collecting a large output does not fault in one small page at a time.
void appendOutput(std::string& out, std::string_view data);

// Platform hint for a fresh, untouched buffer (large pages where offered).
void adviseLargeBuffer(void* p, size_t n);

}  // namespace sshc
