#pragma once
// Growth of large output buffers.
#include <cstddef>
#include <string>
#include <string_view>

namespace sshc {

// Appends data to out. Past 256 KiB, out moves to buffers of 8 MiB, 64 MiB,
// 512 MiB and so on, each handed to adviseLargeBuffer before it is first
// touched. Every byte that moves to a new buffer lands on a page the kernel
// must first clear, which on a busy machine costs more than the copy itself;
// reserved pages that are never touched cost nothing. So large outputs move
// seldom, and fill large pages rather than one 4 KiB page at a time.
void appendOutput(std::string& out, std::string_view data);

// Platform: the capacity to reserve for at least want bytes (rounded so the
// buffer can consist of whole large pages where that matters).
size_t largeBufferCapacity(size_t want);
// Platform hint for a fresh, untouched buffer (large pages where offered).
void adviseLargeBuffer(void* p, size_t n);

}  // namespace sshc
