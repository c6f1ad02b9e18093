// Windows: the guard runs netsh and PowerShell for real.
#include "engine/ipv6.hpp"

namespace engine {

IPv6Ops SystemIPv6Ops() { return toolIPv6Ops(SystemTools()); }

}  // namespace engine
