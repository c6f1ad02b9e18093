#pragma once
// The IPv6 leak guard: switches IPv6 off on the hardware adapters before a
// connection and back on afterwards, with a firewall rule where global IPv6
// addresses survive. Every change is recorded in a state file first, so a
// crash is repaired at the next start.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/partial.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "engine/cmd.hpp"
#include "journal/journal.hpp"

namespace engine {

inline constexpr const char* kIPv6Rule = "QUARN VPN IPv6";
inline constexpr const char* kAWGRule = "QUARN VPN AmneziaWG";

// The static IPv6 configuration of one adapter, as it stood before IPv6 was
// switched off there: Linux drops it with the switch and does not bring it
// back when IPv6 is switched on again.
struct ipv6Static {
  std::string Adapter;
  std::vector<std::string> Addrs;   // "2001:db8::2/64"
  std::vector<std::string> Routes;  // "2001:db8:5::/48 via 2001:db8::1 metric 1024"; "via" only with a gateway
};
void jsonFields(base::json::IO& io, ipv6Static& s);

// The state file.
struct ipv6State {
  std::string Method;                 // "adapter"; "routes" and "firewall" from older versions
  std::vector<std::string> Adapters;  // switched off, to be switched on again
  bool Firewall = false;              // the rule was added and must go
  int Index = 0;                      // interface of the routes of method "routes"
  std::vector<std::string> Routes;    // prefixes that method "routes" added
  std::vector<ipv6Static> Static;     // put back after the adapters are on again
};
void jsonFields(base::json::IO& io, ipv6State& s);

// The destinations the firewall rule closes: every global unicast and
// unique-local prefix, and the NAT64 prefixes (well-known and local-use)
// through which IPv4 is reached over IPv6.
std::vector<std::string> ipv6RulePrefixes();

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
  std::function<base::Partial<std::vector<std::string>>(std::chrono::milliseconds limit)> waitNetwork;
  // Deletes one firewall rule by name (the clean-up's list of old names).
  std::function<base::Result<void>(const std::string& name)> delRule;
  // Adapters with IPv6 on, less skip, cheap enough for every tick of the
  // tunnel watch; may name more than listAdapters (which decides). Empty:
  // listAdapters is asked.
  std::function<base::Result<std::vector<std::string>>(const std::vector<std::string>& skip)> watchAdapters;
  // The static IPv6 configuration of the adapters, read before they are
  // switched off, and putting it back after they are on again. Empty where
  // the system keeps it by itself.
  std::function<base::Result<std::vector<ipv6Static>>(const std::vector<std::string>& names)> saveStatic;
  std::function<base::Result<void>(const std::vector<ipv6Static>& saved)> restoreStatic;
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
  base::Partial<DisableResult> Disable(const std::vector<std::string>& skip);
  // Shows IPv6 again as the state file says; the file stays when something
  // could not be undone.
  base::Result<void> Restore();
  // While IPv6 is held off (after Disable, until Restore): switches it off
  // again on every adapter where it came back on or which appeared since,
  // recording it first, and adds the firewall rule where that fails. Called
  // on every tick of the tunnel watch; returns at once while Disable or
  // Restore runs. The adapters switched off now.
  std::vector<std::string> Keep();
  // The state file exists.
  bool Active() const;
  // While IPv6 is held off: the firewall rule stands in for adapters that
  // kept it. Cheap and lock-free, for every tick of the tunnel watch (Disable
  // holds the guard for as long as the network takes to come back).
  bool FirewallFallback() const { return fallback_.load(); }
  const std::string& Path() const { return path_; }
  const IPv6Ops& Ops() const { return ops_; }

  // How long Disable waits for the network once adapters were switched off.
  std::chrono::milliseconds waitLimit{20000};

 private:
  base::Result<void> save(const ipv6State& st);
  // The static configuration of the names, merged into st (nothing where the
  // system keeps it by itself or it cannot be read).
  void recordStatic(ipv6State& st, const std::vector<std::string>& names);
  // Adds the rule for what is left, recorded first in st and the file.
  base::Result<void> addRule(ipv6State& st);
  // Brings FirewallFallback in line with what is held; after every change
  // of holding_ or held_.
  void heldChanged() { fallback_.store(holding_ && held_.Firewall); }

  std::mutex mu_;
  std::string path_;
  journal::Journal* j_;
  IPv6Ops ops_;
  // What is held off now; nothing before Disable and after Restore.
  bool holding_ = false;
  ipv6State held_;
  std::atomic<bool> fallback_{false};
  std::vector<std::string> skip_;
  // Names the watch leaves alone: not adapters by listAdapters, or refusing
  // the switch (the rule covers those).
  std::vector<std::string> ignored_, refused_;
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
