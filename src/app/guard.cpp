// The protection guard: watches the visible IP, the tunnel and the route to
// the internet, freezes the protected programs whenever one of them is not as
// approved, unfreezes them after a stable period and a confirming check,
// drives the shield and the alerts, and serves the protection endpoints. What
// it decides comes from guard_decision.cpp; this file gathers the inputs and
// carries the decisions out.
//
// Locks, always taken in this order and never the other way round:
//   connMu_ (a connection request) → effectsMu_ → guardMu_.
// guardMu_ guards the guard's fields (prot_, vpnWanted_, tunnelFail_,
// suspect_, stableSince_, ipRunning_, down_) and is held only to copy them in
// or out: nothing else is called while it is held (no freezer, journal, hook,
// task or other object's lock), so the state view never waits for an effect.
// effectsMu_ puts the guard's effects in the order of its decisions: a
// recompute holds it from gathering the inputs to its last effect (freezer,
// journal, shield, beep, balloon), the confirming check while it resumes the
// programs, a filter sync from reading the wish to the filters in place, and
// Shutdown while it marks the application as going, so that nothing is frozen
// or filtered after that. Whoever writes what a decision owns (status,
// sentence, analysis, frozen table, stable start) holds effectsMu_; whoever
// changes an input (the IP, a reason, the VPN wish, a preference) then calls
// recompute, which takes the newest snapshot.
#include <httplib.h>

#include "app/app.hpp"
#include "base/strings.hpp"
#include "engine/routes.hpp"
#include "winsys/winsys.hpp"

namespace app {

using namespace std::chrono_literals;

namespace {

// A request body the endpoint cannot take: 400 with the reason.
void badRequest(httplib::Response& res, const std::string& why) {
  writeJSON(res, base::json::J{{"error", "неверный запрос: " + why}}, 400);
}

std::vector<std::string> appPaths(const prefs::Prefs& p) {
  std::vector<std::string> out;
  out.reserve(p.Apps.size());
  for (const auto& a : p.Apps) out.push_back(a.Path);
  return out;
}

}  // namespace

bool App::recompute() {
  std::lock_guard fx(effectsMu_);
  return recomputeHeld();
}

bool App::recomputeHeld() {
  auto p = Prefs->Get();
  GuardInputs in;
  in.Protect = p.Protect;
  in.ApprovedIP = p.ApprovedIP;
  in.Sound = p.Sound;
  in.Apps = appPaths(p);
  in.Locale = winsys::Locale();
  if (auto x = Xray->Status(); x.Running) {
    in.Tunnel = x.Protocol;
  } else if (auto w = awgStatus(); w.Running) {
    in.Tunnel = w.Protocol;
  }
  for (const auto& s : Store->Servers()) in.Servers.push_back(s.Host);
  in.ReputationDomain = opts_.services.reputationDomain;
  in.FrozenNow = Freezer->Count() > 0;
  in.Stable = opts_.guard.stable;
  in.Now = base::Time::Now();
  {
    std::lock_guard lk(guardMu_);
    in.IP = prot_.IP;
    in.TunnelFail = tunnelFail_;
    in.Suspect = suspect_;
    in.PrevStatus = prot_.Status;
    in.Frozen = prot_.Frozen;
    in.StableSince = stableSince_;
    in.Down = down_;
  }
  GuardVerdict v = Evaluate(in);
  {
    std::lock_guard lk(guardMu_);
    prot_.Status = v.Status;
    prot_.Text = v.Text;
    prot_.Rating = v.Rating;
    prot_.Rows = v.Rows;
    prot_.Frozen = v.Frozen;
    stableSince_ = v.StableSince;
  }
  applyVerdict(v);
  return v.UnfreezeDue;
}

void App::applyVerdict(const GuardVerdict& v) {
  // The programs first, then the journal, the shield and the alerts.
  if (v.Action == FreezeAction::Freeze) {
    auto r = Freezer->Freeze(v.FreezeApps);
    if (auto line = FrozenLine(r.added); !line.empty()) J->Add(journal::kWarn, "GUARD", line);
    std::lock_guard lk(guardMu_);
    if (r.table.empty()) {
      prot_.Frozen.reset();
    } else {
      prot_.Frozen = std::move(r.table);
    }
  } else if (v.Action == FreezeAction::ResumeAll) {
    int n = Freezer->ResumeAll();
    if (n > 0) J->Add(journal::kInfo, "GUARD", "Защита выключена — программы разморожены (%d процессов)", n);
  }
  for (const auto& l : v.Journal) J->Add(l.Level, "GUARD", l.Text);
  SetShield(v.Shield.first, v.Shield.second);
  if (v.Beep) beepSoon();
  if (v.Notify) Notify("QUARN VPN: внимание", v.Text, true);
}

void App::beepSoon() {
  spawn([] { winsys::Beep(); });
}

void App::refreshIP(bool force) {
  {
    std::lock_guard lk(guardMu_);
    if (ipRunning_) return;
    ipRunning_ = true;
    prot_.Checking = true;
  }
  pushState();

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.guard.refreshLimit);
  base::CancelGuard g(cancel);
  base::OnDoneGuard stop(stopCtx_, cancel);
  // While a connection is being made the check waits; the connection wakes
  // the monitor again once the tunnel carries the traffic.
  NetHold::Pass pass(netHold_, cancel);
  auto [info, err] = pass ? IPC->Quick(ctx) : std::pair<ipinfo::Info, std::optional<base::Error>>{};
  if (!pass || pass.Cancelled()) {
    {
      std::lock_guard lk(guardMu_);
      ipRunning_ = false;
      prot_.Checking = false;
    }
    pushState();
    return;
  }
  bool full = false;
  {
    std::lock_guard fx(effectsMu_);
    bool lost = false;
    {
      std::lock_guard lk(guardMu_);
      std::string prevIP = prot_.IP.IP;
      if (err) {
        prot_.IP = ipinfo::Info{};
        prot_.IPErr = err->msg;
        lost = !prevIP.empty();
      } else {
        prot_.IP = info;
        prot_.IPErr.clear();
        suspect_.clear();
      }
      full = !err && (force || info.IP != prevIP || info.Checked.IsZero());
      if (!full) {
        ipRunning_ = false;
        prot_.Checking = false;
      }
    }
    if (lost) J->Add(journal::kWarn, "IP", "Видимый IP не определён: %v", *err);
    recomputeHeld();
  }
  pushState();
  if (!full) return;

  auto [fi, ferr] = IPC->Full(ctx, true);
  if (pass.Cancelled()) ferr = base::Error("проверка прервана подключением");
  if (!ferr)
    J->Add(journal::kInfo, "IP", "Видимый IP %s: %s, %s; %s; риск %d", fi.IP, fi.Country, fi.City, fi.Provider, fi.Risk);
  {
    std::lock_guard lk(guardMu_);
    ipRunning_ = false;
    prot_.Checking = false;
    if (!ferr) {
      prot_.IP = fi;
      prot_.IPErr.clear();
    }
  }
  recompute();
  pushState();
}

void App::ipMonitor() {
  const auto& t = opts_.guard;
  auto quitting = [this] { return Quit.Closed() || stopping_.Closed(); };
  if (stopping_.WaitFor(t.ipFirst) || quitting()) return;
  for (;;) {
    refreshIP(false);
    auto period = Prefs->Get().Protect ? t.ipPeriodOn : t.ipPeriodOff;
    // Quit and the end of the application send a wake-up too.
    auto woken = ipWake_.RecvFor(period);
    if (quitting()) return;
    if (woken && (stopping_.WaitFor(t.wakePause) || quitting())) return;
  }
}

void App::tunnelWatch() {
  const auto& t = opts_.guard;
  std::string last = engine::RouteSignature();
  uint64_t tick = 0;
  while (!stopping_.WaitFor(t.tick) && !Quit.Closed()) {
    ++tick;
    std::string sig = engine::RouteSignature();
    bool running = anyEngineRunning();
    auto p = Prefs->Get();
    bool changed = false, due = false;
    {
      // A reason, its journal line and the freezing it causes go together.
      std::lock_guard fx(effectsMu_);
      bool routeSuspect = false, stopped = false;
      {
        std::lock_guard lk(guardMu_);
        if (sig != last && p.Protect && !p.ApprovedIP.empty() && suspect_.empty()) {
          suspect_ = "изменилась сеть";
          routeSuspect = true;
        }
        if (vpnWanted_ && tunnelFail_.empty() && !running) {
          tunnelFail_ = "туннель остановился";
          stopped = true;
        }
      }
      if (routeSuspect)
        J->Add(journal::kWarn, "GUARD", "Изменился маршрут в интернет — программы заморожены до проверки IP");
      if (sig != last) {
        J->Add(journal::kDebug, "GUARD", "маршруты: %s", sig);
        wakeIP();
        last = sig;
      }
      if (stopped) J->Add(journal::kError, "GUARD", "Сбой VPN: туннель остановился без команды пользователя");
      changed = routeSuspect || stopped;
      bool frozen = Freezer->Count() > 0;
      if (changed || (frozen && tick % static_cast<uint64_t>(t.reevalEvery) == 0)) {
        due = recomputeHeld();
      } else {
        std::lock_guard lk(guardMu_);
        due = UnfreezeDue(frozen, prot_.Status, stableSince_, base::Time::Now(), t.stable);
      }
    }
    // While the guard holds IPv6 off it stays off: a network manager that
    // switches it on again, or an adapter plugged in since, is switched off
    // within this tick (or covered by the firewall rule). After the freezing
    // above, so that a route change freezes without waiting for it.
    (void)IPv6->Keep();
    syncFilters();
    if (due) tryUnfreeze();
    if (changed || due) {
      pushState();
      wakeIP();
    }
  }
}

void App::tryUnfreeze() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.guard.confirmLimit);
  base::CancelGuard g(cancel);
  base::OnDoneGuard stop(stopCtx_, cancel);
  NetHold::Pass pass(netHold_, cancel);
  if (!pass) return;  // a connection is being made; the next tick asks again
  auto [info, err] = IPC->Quick(ctx);
  if (pass.Cancelled()) return;
  auto p = Prefs->Get();
  std::lock_guard fx(effectsMu_);
  bool confirmed;
  {
    std::lock_guard lk(guardMu_);
    confirmed = !err && info.IP == p.ApprovedIP && tunnelFail_.empty();
    if (confirmed) {
      prot_.Frozen.reset();
    } else if (!err) {
      prot_.IP = info;
    }
    stableSince_ = {};
  }
  if (confirmed) {
    int n = Freezer->ResumeAll();
    J->Add(journal::kInfo, "GUARD", "Связь устойчива %d с, IP %s подтверждён повторно — программы разморожены (%d процессов)",
           opts_.guard.stable.count(), info.IP, n);
  } else {
    std::string why = err ? err->msg : "<nil>";
    J->Add(journal::kWarn, "GUARD",
           "Повторная проверка перед разморозкой не пройдена (%s %s) — программы остаются замороженными", why, info.IP);
  }
  recomputeHeld();
}

base::json::J App::guardView() {
  GuardState g;
  base::Time since;
  {
    std::lock_guard lk(guardMu_);
    g = prot_;
    since = stableSince_;
  }
  base::json::J v = base::json::J::object();
  v["status"] = g.Status;
  v["text"] = g.Text;
  v["ip"] = base::json::Encode(g.IP);
  if (!g.IPErr.empty()) v["ipErr"] = g.IPErr;
  v["rating"] = g.Rating;
  if (!g.Rows.empty()) {
    base::json::J rows = base::json::J::array();
    for (auto& r : g.Rows) rows.push_back(base::json::Encode(r));
    v["rows"] = rows;
  }
  v["checking"] = g.Checking;
  if (g.Frozen && !g.Frozen->empty()) {
    base::json::J f = base::json::J::object();
    for (const auto& [name, n] : *g.Frozen) f[name] = n;
    v["frozen"] = f;
    if (!since.IsZero()) {
      base::Time at = since;
      at.utc += std::chrono::duration_cast<decltype(at.utc)::duration>(opts_.guard.stable);
      v["unfreezeAt"] = base::json::Encode(at);
    }
  }
  return v;
}

void App::buildGuardRoutes() {
  auto post = [this](std::string path, auto h) { routes_.push_back({"POST", std::move(path), std::move(h)}); };
  post("/api/ip/refresh", [this](const httplib::Request&, httplib::Response& res) {
    J->Add(journal::kInfo, "USER", "Обновление сведений об IP");
    spawn([this] { refreshIP(true); });
    reply(res, {});
  });
  post("/api/protect", [this](const httplib::Request& req, httplib::Response& res) {
    base::json::J body;
    if (!readJSONValue(req, res, body)) return;
    if (!body.is_object() || !body.contains("on") || !body["on"].is_boolean()) {
      badRequest(res, "нужно поле on (true или false)");
      return;
    }
    bool on = body["on"].get<bool>();
    J->Add(journal::kInfo, "USER", "Нажата кнопка «%s»", on ? "Включить защиту" : "Выключить защиту");
    auto saved = Prefs->Update([&](prefs::Prefs& x) { x.Protect = on; });
    if (!saved.ok()) {
      reply(res, saved.status());
      return;
    }
    recompute();
    pushState();
    wakeIP();
    reply(res, {});
  });
  post("/api/protect/approve", [this](const httplib::Request&, httplib::Response& res) {
    J->Add(journal::kInfo, "USER", "Нажата кнопка «Одобрить IP»");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::CancelGuard g(cancel);
    base::OnDoneGuard stop(stopCtx_, cancel);
    auto [info, err] = IPC->Quick(ctx);
    if (err) {
      reply(res, base::Fail("видимый IP не подтверждён: %s", err->msg));
      return;
    }
    (void)Prefs->Update([&](prefs::Prefs& x) { x.ApprovedIP = info.IP; });
    J->Add(journal::kInfo, "GUARD", "Согласованный IP: %s", info.IP);
    {
      std::lock_guard lk(guardMu_);
      if (prot_.IP.IP != info.IP) prot_.IP = info;
    }
    recompute();
    pushState();
    writeJSON(res, base::json::J{{"ip", info.IP}});
  });
  post("/api/prefs", [this](const httplib::Request& req, httplib::Response& res) {
    base::json::J body;
    if (!readJSONValue(req, res, body)) return;
    // Every member is checked before anything changes.
    if (!body.is_object()) {
      badRequest(res, "нужен объект");
      return;
    }
    for (const char* name : {"autostart", "autoProtect", "sound", "killSwitch"}) {
      if (body.contains(name) && !body[name].is_boolean()) {
        badRequest(res, base::Sprintf("%s должно быть true или false", name));
        return;
      }
    }
    if (body.contains("protocol") && !body["protocol"].is_string()) {
      badRequest(res, "protocol должен быть строкой");
      return;
    }
    auto flag = [&](const char* name) -> std::optional<bool> {
      if (!body.contains(name)) return std::nullopt;
      return body[name].get<bool>();
    };
    auto autostart = flag("autostart"), autoProtect = flag("autoProtect"), sound = flag("sound"),
         killSwitch = flag("killSwitch");
    std::optional<std::string> protocol;
    if (body.contains("protocol")) {
      auto v = body["protocol"].get<std::string>();
      if (v == "auto" || v == profile::kVLESSReality || v == profile::kAmneziaWG) protocol = v;
    }
    if (autostart) {
      if (auto r = winsys::SetAutostart(*autostart); !r) {
        J->Add(journal::kError, "APP", "Автозапуск: %v", r.error());
        reply(res, r);
        pushState();
        return;
      }
      J->Add(journal::kInfo, "USER", "Запуск вместе с Windows: %v", *autostart);
    }
    auto saved = Prefs->Update([&](prefs::Prefs& x) {
      if (autostart) x.Autostart = *autostart;
      if (autoProtect) x.AutoProtect = *autoProtect;
      if (sound) x.Sound = *sound;
      if (killSwitch) x.KillSwitch = *killSwitch;
      if (protocol) x.Protocol = *protocol;
    });
    if (killSwitch) {
      J->Add(journal::kInfo, "USER", "Блокировать весь интернет при сбое VPN: %v", *killSwitch);
      syncFilters();
    }
    pushState();
    reply(res, saved.status());
  });
  post("/api/apps/add", [this](const httplib::Request&, httplib::Response& res) {
    auto picked = winsys::PickExe();
    if (!picked) {
      reply(res, base::Unexpected(picked.error()));
      return;
    }
    if (picked->empty()) {
      reply(res, {});
      return;
    }
    auto added = Prefs->AddApp(*picked);
    if (added.value) J->Add(journal::kInfo, "GUARD", "Добавлена защищаемая программа: %s", *picked);
    pushState();
    reply(res, added.status());
  });
  post("/api/apps/remove", [this](const httplib::Request& req, httplib::Response& res) {
    base::json::J body;
    if (!readJSONValue(req, res, body)) return;
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string() ||
        body["path"].get<std::string>().empty()) {
      badRequest(res, "нужен путь программы (path)");
      return;
    }
    std::string path = body["path"].get<std::string>();
    auto saved = Prefs->RemoveApp(path);
    J->Add(journal::kInfo, "GUARD", "Убрана защищаемая программа: %s", path);
    pushState();
    reply(res, saved);
  });
}

}  // namespace app
