// Filter synchronisation: the filter Spec the application wants at every
// moment, from the VPN state and the preferences, handed to the filter set;
// a journal line and a state push only when the outcome changes.
#include "app/app.hpp"
#include "base/strings.hpp"
#include "engine/resolvconf.hpp"
#include "engine/routes.hpp"

namespace app {

wfp::Spec App::wantFilters() {
  auto p = Prefs->Get();
  wfp::Spec s;
  s.Active = vpnWanted_;
  s.Tunnels = wfp::TunnelLUIDs({engine::kXrayAdapter, engine::kAWGAdapter});
  if (p.Protect)
    for (const auto& a : p.Apps) s.Apps.push_back(a.Path);
  auto core = Xray->Status();
  // DNS outside the tunnel is blocked while the VPN is wanted; only a core
  // that blocks it by itself (Windows) takes that over while it runs.
  s.BlockDNS = !core.Running || !engine::CoreGuardsDNS();
  s.KillSwitch = p.KillSwitch;
  // While the guard's firewall rule stands in for adapters that kept IPv6,
  // forwarded IPv6 is closed outside the tunnel too. The rule may appear at
  // any tick of the tunnel watch (Keep), and the watch syncs right after it.
  s.BlockForward6 = IPv6->FirewallFallback();
  // The running core passes like the program, whenever it was started; a new
  // core (a reconnect) changes the Spec, and the next sync moves the permit.
  if (core.Running) {
    s.CorePID = core.PID;
    s.Core = core.Binary;
  }
  return s;
}

void App::syncFilters() {
  wfp::Spec want;
  {
    std::lock_guard lk(guardMu_);
    if (down_) return;
    want = wantFilters();
  }
  wfp::Spec before = WFP->Current();
  auto [missing, applied] = WFP->Apply(want);
  wfp::Spec norm = want.Normalize();
  bool changed = !before.Equal(norm);
  std::string errText = applied ? std::string() : applied.error().msg;
  bool errChanged = false;
  {
    std::lock_guard lk(filtMu_);
    errChanged = errText != filtErr_;
    filtErr_ = errText;
    if (applied && changed) filtMissing_ = missing;
  }
  if (!applied) {
    if (!errChanged) return;
    J->Add(journal::kError, "FILTER", "Сетевые фильтры не установлены: %v", applied.error());
    pushState();
    return;
  }
  if (changed) {
    J->Add(journal::kInfo, "FILTER", "Сетевые фильтры: %s", norm.Describe());
    if (!missing.empty())
      J->Add(journal::kWarn, "FILTER", "Не найдены на диске (фильтр не поставлен): %s", base::Join(missing, "; "));
    pushState();
    return;
  }
  if (errChanged) pushState();
}

base::json::J App::filtersView() {
  wfp::Spec cur = WFP->Current();
  std::lock_guard lk(filtMu_);
  base::json::J v = base::json::J::object();
  v["active"] = cur.Active;
  v["tunnel"] = !cur.Tunnels.empty();
  long apps = static_cast<long>(cur.Apps.size()) - static_cast<long>(filtMissing_.size());
  v["apps"] = apps < 0 ? 0 : apps;
  if (filtMissing_.empty()) {
    v["missing"] = nullptr;
  } else {
    v["missing"] = filtMissing_;
  }
  v["killSwitch"] = cur.KillSwitch;
  if (!filtErr_.empty()) v["error"] = filtErr_;
  return v;
}

}  // namespace app
