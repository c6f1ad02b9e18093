#pragma once
// The IPv6 leak guard: switches IPv6 off on the hardware adapters before a
// connection and back on afterwards, with a firewall rule where global IPv6
// addresses survive. Every change is recorded in a state file first, so a
// crash is repaired at the next start.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "engine/cmd.hpp"
#include "journal/journal.hpp"

namespace engine {

inline constexpr const char* kIPv6Rule = "QUARN VPN IPv6";
inline constexpr const char* kAWGRule = "QUARN VPN AmneziaWG";

// The state file.
struct ipv6State {
  std::string Method;                 // "adapter"; "routes" and "firewall" from older versions
  std::vector<std::string> Adapters;  // switched off, to be switched on again
  bool Firewall = false;              // the rule was added and must go
  int Index = 0;                      // interface of the routes of method "routes"
  std::vector<std::string> Routes;    // prefixes that method "routes" added
};
void jsonFields(base::json::IO& io, ipv6State& s);

// The system operations behind the guard.
struct IPv6Ops {
  // Hardware adapters with IPv6 on, less those named in skip.
  std::function<base::Result<std::vector<std::string>>(const std::vector<std::string>& skip)> listAdapters;
  // Switched-off names, and "name: reason" for each that failed.
  std::function<std::pair<std::vector<std::string>, std::vector<std::string>>(const std::vector<std::string>& names)>
      disable;
  std::function<base::Result<void>(const std::vector<std::string>& names)> enable;
  std::function<base::Result<std::vector<std::string>>()> globalLeft;
  std::function<base::Result<void>(const std::vector<std::string>& remote)> addFirewall;
  std::function<base::Result<void>()> delFirewall;
  std::function<base::Result<void>(int index, const std::vector<std::string>& prefixes)> delRoutes;
  std::function<std::pair<std::vector<std::string>, base::Result<void>>(std::chrono::milliseconds limit)> waitNetwork;
  // Deletes one firewall rule by name (the clean-up's list of old names).
  std::function<base::Result<void>(const std::string& name)> delRule;
};

// The operations of this system (ipv6_<platform>.cpp).
IPv6Ops SystemIPv6Ops();
// The Windows operations, built on netsh and PowerShell.
IPv6Ops toolIPv6Ops(const Tools& t);

struct DisableResult {
  std::vector<std::string> off;     // switched-off adapters
  std::vector<std::string> failed;  // "name: reason"
  bool firewall = false;            // the firewall rule covers what is left
  bool noGlobalLeft = false;        // no global IPv6 address is left
};

class IPv6Guard {
 public:
  IPv6Guard(std::string path, journal::Journal* j, IPv6Ops ops = SystemIPv6Ops());

  // Hides IPv6 before a connection; skip names adapters to leave alone.
  std::pair<DisableResult, base::Result<void>> Disable(const std::vector<std::string>& skip);
  // Shows IPv6 again as the state file says; the file stays when something
  // could not be undone.
  base::Result<void> Restore();
  // The state file exists.
  bool Active() const;
  const std::string& Path() const { return path_; }
  const IPv6Ops& Ops() const { return ops_; }

  // How long Disable waits for the network once adapters were switched off.
  std::chrono::milliseconds waitLimit{20000};

 private:
  base::Result<void> save(const ipv6State& st);

  std::mutex mu_;
  std::string path_;
  journal::Journal* j_;
  IPv6Ops ops_;
};

// Switches IPv6 on for the adapters of a file of versions 0.1.6 and 0.1.8 and
// deletes it.
base::Result<void> RestoreLegacyIPv6(const std::string& path, const IPv6Ops& ops = SystemIPv6Ops());
// Deletes every firewall rule the program may have made, current and older
// names; results are ignored.
void RemoveFirewallRules(const IPv6Ops& ops = SystemIPv6Ops());
// The rule names, in the order they are deleted.
std::vector<std::string> firewallRuleNames();

}  // namespace engine
