#include <sys/mman.h>

#include <cstdint>

#include "sshc/memory.hpp"

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1; older kernels refuse it, which costs nothing
#endif

namespace sshc {

namespace {
constexpr uintptr_t kHuge = 2u << 20;
// What the allocator and std::string add to a reservation: glibc's 16-byte
// header of a block with a mapping of its own, the terminating zero, and
// rounding to 16 bytes.
constexpr size_t kOverhead = 32;
}  // namespace

size_t largeBufferCapacity(size_t want) {
  // A mapping of whole 2 MiB pages is placed on a 2 MiB boundary by the
  // kernel, so every page of the buffer can be a large one; otherwise up to
  // 2 MiB at each end would be faulted in 4 KiB at a time.
  return (want + kOverhead + kHuge - 1) / kHuge * kHuge - kOverhead;
}

void adviseLargeBuffer(void* p, size_t n) {
  // The whole buffer in whole 2 MiB pages. The first one also holds the
  // allocator's header, written before the buffer reached us, so it already
  // has a small page and would stay in small pages: it is made a large page
  // at once. The advice is only a hint, harmless for whatever else shares
  // the first or last page.
  auto begin = reinterpret_cast<uintptr_t>(p) & ~(kHuge - 1);
  auto end = (reinterpret_cast<uintptr_t>(p) + n + kHuge - 1) & ~(kHuge - 1);
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  ::madvise(reinterpret_cast<void*>(begin), kHuge, MADV_COLLAPSE);
}

}  // namespace sshc
