#include "sshc/memory.hpp"

#include <cstdint>

namespace sshc {

namespace {
// Below this size std::string grows as usual (from the allocator's reused heap).
constexpr size_t kLarge = 256u << 10;
// Large buffers come in steps of eight: 8 MiB, 64 MiB, 512 MiB ...
constexpr size_t kFirstLarge = 8u << 20;
constexpr size_t kStep = 8;
}  // namespace

void appendOutput(std::string& out, std::string_view data) {
  size_t need = out.size() + data.size();
  if (need > out.capacity() && need >= kLarge) {
    size_t want = kFirstLarge;
    while (want < need) want = want > SIZE_MAX / kStep ? need : want * kStep;
    std::string grown;
    grown.reserve(largeBufferCapacity(want));
    adviseLargeBuffer(grown.data(), grown.capacity());
    grown.append(out);
    out.swap(grown);
  }
  out.append(data);
}

}  // namespace sshc
