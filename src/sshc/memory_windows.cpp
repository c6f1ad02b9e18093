#include "sshc/memory.hpp"

namespace sshc {

size_t largeBufferCapacity(size_t want) { return want; }

// Windows offers large pages only to processes with a special privilege and
// only through VirtualAlloc; ordinary heap buffers take no hint.
void adviseLargeBuffer(void*, size_t) {}

}  // namespace sshc
