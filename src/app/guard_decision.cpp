// The protection guard's decisions: status, sentence, freezing, alerts and
// the wanted filters, from a snapshot of their inputs.
#include "app/guard_decision.hpp"

#include "base/format.hpp"
#include "base/strings.hpp"
#include "journal/journal.hpp"

namespace app {

namespace {

constexpr const char* kWarnPrefix = "Внимание! ";

}  // namespace

std::pair<std::string, std::string> ShieldFor(const GuardState& g) {
  if (g.Status == "on") {
    if (g.Frozen && !g.Frozen->empty()) return {"yellow", "QUARN VPN — восстановление связи"};
    return {"green", "QUARN VPN — защита включена"};
  }
  if (g.Status == "alert") {
    std::string_view t = g.Text;
    if (base::HasPrefix(t, kWarnPrefix)) t.remove_prefix(std::string_view(kWarnPrefix).size());
    return {"yellow", "QUARN VPN — внимание! " + std::string(t)};
  }
  return {"red", "QUARN VPN — защита выключена"};
}

GuardVerdict Evaluate(const GuardInputs& in) {
  GuardVerdict v;
  const auto& ip = in.IP;

  // Nothing to analyse without an address, or with one whose details never
  // arrived.
  if (!ip.IP.empty() && !(ip.Risk < 0 && ip.Country.empty())) {
    ipinfo::LocalInfo l;
    l.Now = in.Now;
    l.Locale = in.Locale;
    l.Tunnel = in.Tunnel;
    l.ApprovedIP = in.ApprovedIP;
    l.Servers = in.Servers;
    l.Protected = static_cast<int>(in.Apps.size());
    l.Protect = in.Protect;
    auto an = ipinfo::Analyze(ip, l, in.ReputationDomain);
    v.Rows = std::move(an.rows);
    v.Rating = an.rating;
  }

  // The first reason that holds decides; every alert but the unapproved IP
  // freezes.
  bool freeze = false;
  v.Status = "alert";
  if (!in.Protect) {
    v.Status = "off";
    v.Text = "Защита выключена";
  } else if (in.ApprovedIP.empty()) {
    v.Text = "Внимание! IP не одобрен — одобрите его на вкладке «Анализ IP»";
  } else if (!in.TunnelFail.empty()) {
    v.Text = "Внимание! Сбой VPN: " + in.TunnelFail;
    freeze = true;
  } else if (!in.Suspect.empty()) {
    v.Text = "Внимание! " + in.Suspect + " — проверяю IP";
    freeze = true;
  } else if (ip.IP.empty()) {
    v.Text = "Внимание! Видимый IP не определён";
    freeze = true;
  } else if (ip.IP == in.ApprovedIP) {
    v.Status = "on";
    v.Text = "Защита включена";
  } else {
    v.Text = "Внимание! Видимый IP " + ip.IP + " не совпадает с согласованным " + in.ApprovedIP;
    freeze = true;
  }

  // The programs. Once the application is going, they stay as they are.
  v.StableSince = in.StableSince;
  v.Frozen = in.Frozen;
  if (!in.Down) {
    if (freeze) {
      v.Action = FreezeAction::Freeze;
      v.FreezeApps = in.Apps;
      v.StableSince = {};
    } else if (!in.FrozenNow) {
      // nothing frozen, nothing to do
    } else if (in.Protect) {
      // Frozen programs wait for the stable period and a confirming check.
      if (in.StableSince.IsZero()) {
        v.Action = FreezeAction::StartStable;
        v.StableSince = in.Now;
        v.Journal.push_back(
            {journal::kInfo,
             base::Sprintf("Видимый IP снова согласован — разморозка через %d с, после повторной проверки",
                           in.Stable.count())});
      }
    } else {
      v.Action = FreezeAction::ResumeAll;
      v.Frozen.reset();
      v.StableSince = {};
    }
  }

  GuardState shown;
  shown.Status = v.Status;
  shown.Text = v.Text;
  shown.Frozen = v.Frozen;
  v.Shield = ShieldFor(shown);

  // A change of status is told once; the first evaluation tells nothing.
  if (!in.PrevStatus.empty() && in.PrevStatus != v.Status) {
    if (v.Status == "off") {
      v.Journal.push_back({journal::kInfo, "Защита выключена"});
    } else if (v.Status == "alert") {
      v.Journal.push_back({journal::kWarn, v.Text});
      v.Beep = in.Sound;
      v.Notify = true;
    } else {
      v.Journal.push_back({journal::kInfo, base::Sprintf("Защита включена, видимый IP %s согласован", ip.IP)});
    }
  }

  v.UnfreezeDue = UnfreezeDue(in.FrozenNow, v.Status, v.StableSince, in.Now, in.Stable);
  return v;
}

bool UnfreezeDue(bool frozenNow, const std::string& status, base::Time stableSince, base::Time now,
                 std::chrono::milliseconds stable) {
  return frozenNow && status == "on" && !stableSince.IsZero() && now.utc - stableSince.utc >= stable;
}

std::string FrozenLine(const std::vector<winsys::Proc>& added) {
  if (added.empty()) return {};
  std::map<std::string, int> names;
  for (const auto& proc : added) names[winsys::baseName(proc.Path)]++;
  std::vector<std::string> parts;
  for (const auto& [name, n] : names) parts.push_back(base::Sprintf("%s ×%d", name, n));
  return base::Sprintf("Заморожено процессов: %d (%s)", added.size(), base::Join(parts, ", "));
}

wfp::Spec WantFilters(const FilterInputs& in) {
  wfp::Spec s;
  s.Active = in.VPNWanted;
  s.Tunnels = in.Tunnels;
  if (in.Protect) s.Apps = in.Apps;
  // DNS outside the tunnel is blocked while the VPN is wanted; only a core
  // that blocks it by itself (Windows) takes that over while it runs.
  s.BlockDNS = !in.CoreRunning || !in.CoreGuardsDNS;
  s.KillSwitch = in.KillSwitch;
  // While the guard's firewall rule stands in for adapters that kept IPv6,
  // forwarded IPv6 is closed outside the tunnel too. The rule may appear at
  // any tick of the tunnel watch (Keep), and the watch syncs right after it.
  s.BlockForward6 = in.FirewallFallback;
  // The running core passes like the program, whenever it was started; a new
  // core (a reconnect) changes the Spec, and the next sync moves the permit.
  if (in.CoreRunning) {
    s.CorePID = in.CorePID;
    s.Core = in.Core;
  }
  return s;
}

}  // namespace app
