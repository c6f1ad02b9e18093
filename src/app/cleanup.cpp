// The clean-up mode the uninstaller runs: undoes what the program changed in
// the system.
#include "app/entry.hpp"
#include "base/files.hpp"
#include "engine/host.hpp"
#include "engine/ipv6.hpp"
#include "journal/journal.hpp"
#include "winsys/winsys.hpp"

namespace app {

int Cleanup(const std::string& dataDir) {
  journal::Journal j(journal::kCleanupMax);
  engine::IPv6Guard guard(base::JoinPath(dataDir, "ipv6-state.json"), &j);
  (void)guard.Restore();
  engine::RemoveFirewallRules(guard.Ops());
  (void)winsys::SetAutostart(false);
  return 0;
}

}  // namespace app
