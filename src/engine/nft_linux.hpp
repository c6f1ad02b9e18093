#pragma once
// nftables through libnftables, for the Linux files: commands in nft's own
// syntax, run as one transaction.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace engine::nft {

// Runs the commands (one per line) as one batch; gives nft's output, or an
// error with nft's message.
base::Result<std::string> Run(std::string_view commands);
// True when a table of that family and name exists.
bool HasTable(std::string_view family, std::string_view name);
// The table that stands for a Windows firewall rule of that name: lower-case
// letters and digits, everything else "_" ("QUARN VPN IPv6" → quarn_vpn_ipv6).
std::string TableFor(std::string_view ruleName);

}  // namespace engine::nft
