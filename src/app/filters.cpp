// Filter synchronisation: the filter Spec the application wants at every
// moment (WantFilters, from the VPN state and the preferences), handed to the
// filter set; a journal line and a state push only when the outcome changes.
#include "app/app.hpp"
#include "base/strings.hpp"
#include "engine/resolvconf.hpp"
#include "engine/routes.hpp"

namespace app {

void App::syncFilters() {
  // From reading the wish to the filters in place under effectsMu_: of two
  // syncs the later wish is the one that stays, and none comes after
  // Shutdown's removal. The state push comes after it.
  std::unique_lock fx(effectsMu_);
  FilterInputs in;
  {
    std::lock_guard lk(guardMu_);
    if (down_) return;
    in.VPNWanted = vpnWanted_;
  }
  auto p = Prefs->Get();
  in.Tunnels = wfp::TunnelLUIDs({engine::kXrayAdapter, engine::kAWGAdapter});
  in.Protect = p.Protect;
  for (const auto& a : p.Apps) in.Apps.push_back(a.Path);
  in.KillSwitch = p.KillSwitch;
  auto core = Xray->Status();
  in.CoreRunning = core.Running;
  in.CorePID = core.PID;
  in.Core = core.Binary;
  in.CoreGuardsDNS = engine::CoreGuardsDNS();
  in.FirewallFallback = IPv6->FirewallFallback();
  wfp::Spec want = WantFilters(in);

  wfp::Spec before = WFP->Current();
  auto applied = WFP->Apply(want);
  const auto& missing = applied.value;
  wfp::Spec norm = want.Normalize();
  bool changed = !before.Equal(norm);
  std::string errText = applied.ok() ? std::string() : applied.err->msg;
  bool errChanged = false;
  {
    std::lock_guard lk(filtMu_);
    errChanged = errText != filtErr_;
    filtErr_ = errText;
    if (applied.ok() && changed) filtMissing_ = missing;
  }
  if (!applied.ok()) {
    if (!errChanged) return;
    J->Add(journal::kError, "FILTER", "Сетевые фильтры не установлены: %v", *applied.err);
    fx.unlock();
    pushState();
    return;
  }
  if (changed) {
    J->Add(journal::kInfo, "FILTER", "Сетевые фильтры: %s", norm.Describe());
    if (!missing.empty())
      J->Add(journal::kWarn, "FILTER", "Не найдены на диске (фильтр не поставлен): %s", base::Join(missing, "; "));
    fx.unlock();
    pushState();
    return;
  }
  fx.unlock();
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
