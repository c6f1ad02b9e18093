// Windows: the built-in tunnel gives its adapter the DNS servers (netsh in
// its plan), and the proxy core blocks DNS outside its adapter through WFP
// itself: the system resolver needs nothing more.
#include "engine/resolvconf.hpp"

namespace engine {

bool CoreGuardsDNS() { return true; }

base::Result<std::string> PointSystemDNS(const std::string&, const std::vector<std::string>&, const std::string&) {
  return std::string();
}

}  // namespace engine
