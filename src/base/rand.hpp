#pragma once
// Cryptographic random numbers from OpenSSL's generator.
#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

void RandFill(void* buf, size_t n);  // aborts if the generator fails
std::string RandBytes(size_t n);
uint64_t RandUint64();

}  // namespace base
