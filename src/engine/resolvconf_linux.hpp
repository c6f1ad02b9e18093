#pragma once
// Linux: systemd-resolved over the system bus, shared by the built-in
// tunnel's plan and the system resolver's pointing (resolvconf_linux.cpp).
#include <cstdint>
#include <string>
#include <vector>

#include "engine/cmd.hpp"

namespace engine {

// The link's DNS servers in systemd-resolved, with "~." so that it sends
// every name there. Without resolved for this thread's network namespace it
// does nothing and sets *absent (when given) with the reason in the output.
CmdResult ResolvedLinkDNS(uint32_t index, const std::vector<std::string>& servers, bool* absent = nullptr);
// Empties resolved's cache, when it is there.
void ResolvedFlush();

}  // namespace engine
