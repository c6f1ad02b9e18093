#pragma once
// The protection guard's decisions as plain functions: from a snapshot of
// everything the guard looks at to what it shows and what it does, and the
// filter Spec the application wants. No clock, no locks, no system calls:
// the application gathers the inputs, and carries out the verdict after it
// has let go of its guard lock (guard.cpp).
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/timeutil.hpp"
#include "ipinfo/ipinfo.hpp"
#include "wfp/wfp.hpp"
#include "winsys/freezer.hpp"

namespace app {

// What the guard shows: status, sentence, visible IP, analysis and frozen programs.
struct GuardState {
  std::string Status;  // "off", "on", "alert"; empty before the first evaluation
  std::string Text;
  ipinfo::Info IP;
  std::string IPErr;
  int Rating = -1;
  std::vector<ipinfo::Row> Rows;
  bool Checking = false;
  std::optional<std::map<std::string, int>> Frozen;
};
// The shield colour and tip for a guard state.
std::pair<std::string, std::string> ShieldFor(const GuardState& g);

struct GuardInputs {
  // The preferences that matter.
  bool Protect = false;
  std::string ApprovedIP;
  bool Sound = false;
  std::vector<std::string> Apps;  // the protected programs' paths

  // The visible IP as last checked; an empty IP when it is unknown (no check
  // yet, or the last one failed).
  ipinfo::Info IP;
  // What the analysis of the IP compares it with besides the preferences.
  std::string Locale;
  std::string Tunnel;  // the running tunnel's protocol, empty without one
  std::vector<std::string> Servers;
  std::string ReputationDomain;  // the reputation service the analysis names

  // Why the VPN is not as wanted ("туннель остановился"), empty when it is.
  std::string TunnelFail;
  // Why the IP must be checked again before anything is trusted ("изменилась
  // сеть", "VPN выключен"), empty otherwise.
  std::string Suspect;

  std::string PrevStatus;  // "" before the first evaluation
  // Processes are frozen now, and the table the state shows of them.
  bool FrozenNow = false;
  std::optional<std::map<std::string, int>> Frozen;
  base::Time StableSince;  // zero: the stable period has not begun
  std::chrono::seconds Stable{15};
  base::Time Now;
  bool Down = false;  // the application is going: nothing is frozen or resumed any more
};

// What happens to the protected programs.
enum class FreezeAction {
  None,
  Freeze,       // freeze every process of Apps not yet frozen
  StartStable,  // frozen, but all is well again: the stable period begins now
  ResumeAll,    // protection is off: everything frozen is resumed
};

struct JournalLine {
  std::string Level;  // journal::kInfo, …
  std::string Text;
};

struct GuardVerdict {
  std::string Status;  // "off", "on", "alert"
  std::string Text;    // the sentence shown
  int Rating = -1;     // -1 and no rows when there is nothing to analyse
  std::vector<ipinfo::Row> Rows;

  FreezeAction Action = FreezeAction::None;
  std::vector<std::string> FreezeApps;  // for Freeze
  base::Time StableSince;               // the guard's new stable start
  // The state's table of frozen programs until the freezer tells more (a
  // Freeze replaces it with the freezer's own table).
  std::optional<std::map<std::string, int>> Frozen;

  std::pair<std::string, std::string> Shield;  // colour and tip
  // In this order, after the freezer's own lines: the stable period's start,
  // then the change of status.
  std::vector<JournalLine> Journal;
  bool Beep = false;
  bool Notify = false;  // a warning balloon: "QUARN VPN: внимание" and Text
  // Frozen, on, and the stable period over: time for the confirming check.
  bool UnfreezeDue = false;
};

GuardVerdict Evaluate(const GuardInputs& in);

// Frozen programs whose approved IP has been seen for the stable period.
bool UnfreezeDue(bool frozenNow, const std::string& status, base::Time stableSince, base::Time now,
                 std::chrono::milliseconds stable);

// The journal line for processes a Freeze has just suspended ("Заморожено
// процессов: 3 (chrome ×2, foo ×1)"); empty when none.
std::string FrozenLine(const std::vector<winsys::Proc>& added);

struct FilterInputs {
  bool VPNWanted = false;
  std::vector<uint64_t> Tunnels;  // the tunnel adapters that exist now
  bool Protect = false;
  std::vector<std::string> Apps;
  bool KillSwitch = false;
  bool CoreRunning = false;
  int CorePID = 0;
  std::string Core;
  bool CoreGuardsDNS = false;     // a running core blocks DNS outside the tunnel by itself
  bool FirewallFallback = false;  // the IPv6 guard's firewall rule stands in for adapters
};

wfp::Spec WantFilters(const FilterInputs& in);

}  // namespace app
