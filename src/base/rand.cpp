/*
 * Wraps OpenSSL's RAND_bytes to fill buffers, byte strings and 64-bit numbers, aborting the
 * process if the generator fails, and turns this thread's oldest OpenSSL error into text.
 */
#include "base/rand.hpp"

#include <openssl/err.h>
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

std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // An empty error queue yields a fixed message.
  if (code == 0) return "неизвестная ошибка OpenSSL";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace base
