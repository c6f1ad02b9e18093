#include "sshc/memory.hpp"

namespace sshc {

void appendOutput(std::string& out, std::string_view data) {
  constexpr size_t kLarge = 4u << 20;
  size_t need = out.size() + data.size();
  if (need > out.capacity() && need >= kLarge) {
    std::string grown;
    grown.reserve(std::max(need, out.capacity() * 4));
    adviseLargeBuffer(grown.data(), grown.capacity());
    grown.append(out);
    out.swap(grown);
  }
  out.append(data);
}

}  // namespace sshc
