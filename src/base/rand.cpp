#include "base/rand.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace base {

void RandFill(void* buf, size_t n) {
  if (n == 0) return;
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
    std::fputs("fatal: random generator failed\n", stderr);
    std::abort();
  }
}

std::string RandBytes(size_t n) {
  std::string s(n, '\0');
  RandFill(s.data(), n);
  return s;
}

uint64_t RandUint64() {
  uint64_t v;
  RandFill(&v, sizeof v);
  return v;
}

}  // namespace base
