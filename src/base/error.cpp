/*
 * Kind lookup walks the error and then each wrapped cause in turn; an empty kind never matches, so
 * Is("") is false.
 */
#include "base/error.hpp"

namespace base {

bool Error::Is(std::string_view k) const { return Find(k) != nullptr; }

const Error* Error::Find(std::string_view k) const {
  for (const Error* e = this; e; e = e->cause.get()) {
    if (!e->kind.empty() && e->kind == k) return e;
  }
  return nullptr;
}

}  // namespace base
