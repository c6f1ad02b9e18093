#include "engine/components.hpp"

namespace engine {

// Linux files carry no version resource, and the TUN device needs no driver
// file.
std::string FileVersion(const std::string&) { return ""; }

bool NeedsWintun() { return false; }

}  // namespace engine
