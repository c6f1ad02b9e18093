#pragma once
// Cryptographic random numbers from OpenSSL's generator, and OpenSSL's
// error texts.
#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

void RandFill(void* buf, size_t n);  // aborts if the generator fails
std::string RandBytes(size_t n);
uint64_t RandUint64();

// The oldest error in this thread's OpenSSL error queue as text; the queue is
// cleared.
std::string OpenSSLError();

}  // namespace base
