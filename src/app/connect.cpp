// Connection control: connect and disconnect in a fixed order around the
// IPv6 guard and the engines, the probe that proves traffic leaves through
// the server, the "Авто" protocol choice, the automatic connection at start,
// the server location loop and their endpoints.
#include <httplib.h>

#include <algorithm>

#include "app/app.hpp"
#include "base/dns.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/net.hpp"
#include "base/strings.hpp"
#include "engine/host.hpp"
#include "engine/resolvconf.hpp"
#include "engine/routes.hpp"

namespace app {

using namespace std::chrono_literals;

namespace {

// Elapsed time rounded to milliseconds, for the journal.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point t0) {
  // Rounding rather than truncating keeps the journal's figures stable; for example, 1234.6 µs
  // after t0 shows as 1 ms.
  return std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

// The host part of a service URL.
std::string urlHost(const std::string& url) {
  std::string_view s = url;
  if (auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  // A bracketed IPv6 literal such as "[::1]:80" gives the text between the brackets, "::1".
  if (base::HasPrefix(s, "[")) return std::string(s.substr(1, s.find(']') - 1));
  // Everything after the last ':' is taken as the port. A host with no colon, such as "svc", is
  // kept whole.
  return std::string(s.substr(0, s.rfind(':') == std::string_view::npos ? s.size() : s.rfind(':')));
}

// A string counts as an address if parseIPv4 accepts it or if it contains any ':' at all, which is
// taken as IPv6. The probe uses this to skip the name lookup of a server given by IP.
bool isIP(const std::string& s) {
  uint32_t v4;
  return engine::parseIPv4(s, v4) || s.find(':') != std::string::npos;
}

// A connection made through the proxy core is accepted at once by the core's
// own network stack, whatever lies beyond: only a close that follows tells
// that the core could not carry it on. Gives how it was closed, or nothing
// when the connection is not the core's or stays open for the hold.
std::optional<std::string> coreClosed(base::Conn& c, std::chrono::milliseconds hold) {
  // WayOut, given no IP and no servers, looks only at the local address prefix. Connections that
  // did not leave through the Xray adapter are not checked and count as fine.
  if (WayOut(c.LocalAddr(), "", {}) != "через туннель Xray") return std::nullopt;
  c.SetReadDeadline(std::chrono::steady_clock::now() + hold);
  char b;
  // The read waits for one byte for at most the hold. Data or a timeout means the connection
  // stayed open. Any other error, such as a close or reset, is returned as the reason.
  auto r = c.Read(&b, 1);
  if (r || r.error().Is(base::kErrTimeout)) return std::nullopt;
  return r.error().msg;
}

}  // namespace

bool App::anyEngineRunning() const { return Xray->Status().Running || awgRunning(); }

bool App::awgRunning() const { return AWG->Status().Running; }

engine::Status App::awgStatus() const { return AWG->Status(); }

base::Result<void> App::awgStart(int mtu, const profile::Server& srv) { return AWG->Start(mtu, srv); }

base::Result<void> App::awgStop() { return AWG->Stop(); }

// ipWake_ holds a single item. While a wake-up is still pending, further calls are dropped, so
// bursts of calls cause one check.
void App::wakeIP() { (void)ipWake_.TrySend(1); }

// The result of Go is ignored. Once the group is stopping, f simply does not run.
void App::spawn(std::function<void()> f) {
  (void)tasks_->Go([f = std::move(f)](const base::Context&) { f(); });
}

// The lock starts deferred. A waiting request blocks. A non-waiting one that fails try_lock
// records in busy_ which operation the holder runs and leaves the lock unowned, so operator bool
// is false.
App::ConnRequest::ConnRequest(App& a, ConnOp op, bool wait) : a_(a), lk_(a.connMu_, std::defer_lock) {
  if (wait) {
    lk_.lock();
  } else if (!lk_.try_lock()) {
    busy_ = a.connOp_.load();
    return;
  }
  a.connOp_ = op;
}

App::ConnRequest::~ConnRequest() {
  // Only the owner clears connOp_. A refused request must not erase the operation of the request
  // that is running.
  if (lk_.owns_lock()) a_.connOp_ = ConnOp::None;
}

base::Result<void> App::ConnRequest::Busy() const {
  // A holder whose operation is still None (it has locked but not yet stored its op) is reported
  // as a connection.
  if (busy_ == ConnOp::Disconnect) return base::Fail("отключение уже идёт");
  return base::Fail("подключение уже идёт");
}

// The steps run in a fixed order: look up the server, refuse if any engine runs, hold the
// program's own checks, hide IPv6, start the engine, wait for routes, point DNS into the tunnel,
// release the hold, then mark the VPN wanted. An empty protocol means VLESS Reality.
base::Result<void> App::connect(const std::string& id, std::string protocol, int mtu) {
  auto srv = Store->Get(id);
  if (!srv) return base::Fail("сервер не найден");
  if (protocol.empty()) protocol = profile::kVLESSReality;
  J->Add(journal::kInfo, "USER", "Подключение: %s, протокол %s", srv->Host, profile::Title(protocol));
  auto t0 = std::chrono::steady_clock::now();
  if (anyEngineRunning()) return base::Fail("уже подключено — сначала отключитесь");
  // From here until the tunnel carries the traffic, the program's own checks
  // would go out over the uplink (names in the clear): they wait.
  std::optional<NetHold::Scope> hold(std::in_place, netHold_);
  if (!engine::IsAdmin())
    J->Add(journal::kWarn, "APP", "Программа запущена без прав администратора: туннель не создастся");

  // IPv4-only mode is used only when hiding IPv6 succeeded. Otherwise Xray is started with IPv6
  // routed into its tunnel.
  bool ipv4Only = false;
  auto disabled = IPv6->Disable({engine::kXrayAdapter, engine::kAWGAdapter});
  const auto& hidden = disabled.value;
  if (!disabled.ok()) {
    // What happens to IPv6 now depends on the protocol: the proxy core takes
    // it into its tunnel, AmneziaWG carries IPv4 only.
    if (protocol == profile::kAmneziaWG) {
      J->Add(journal::kError, "IPV6",
             "%v — подключаюсь, но AmneziaWG не передаёт IPv6: трафик IPv6 пойдёт мимо туннеля напрямую", *disabled.err);
    } else {
      J->Add(journal::kError, "IPV6", "%v — подключаюсь с IPv6 внутри туннеля Xray, чтобы не было утечки мимо него",
             *disabled.err);
    }
  } else {
    ipv4Only = true;
    if (hidden.firewall) {
      // With firewall set, only the adapters listed in off were switched off; the rest are blocked
      // by the firewall.
      J->Add(journal::kInfo, "APP", "IPv6: отключён на %d адаптерах, остальное закрыто брандмауэром", hidden.off.size());
    } else {
      J->Add(journal::kInfo, "APP", "IPv6: отключён на всех адаптерах");
    }
  }
  J->Add(journal::kInfo, "APP", "Подготовка (IPv6) заняла %s", since(t0));

  base::Result<void> started;
  if (protocol == profile::kAmneziaWG) {
    started = awgStart(mtu, *srv);
  } else {
    // A quarn0 adapter left by an earlier run is removed before Xray starts. If removal reports an
    // error, the start is still tried.
    auto stale = engine::RemoveStaleWintun(engine::kXrayAdapter);
    if (!stale.value.empty()) {
      J->Add(journal::kWarn, "XRAY", "Удалён оставшийся с прошлого раза адаптер quarn0 (%s) — иначе туннель не создастся",
             base::Join(stale.value, ", "));
    } else if (!stale.ok()) {
      J->Add(journal::kWarn, "XRAY", "Проверка старого адаптера quarn0: %v", *stale.err);
    }
    clientcfg::XrayOptions opts;
    opts.IPv4Only = ipv4Only;
    opts.SplitDefault = true;
    started = Xray->Start(*srv, opts);
  }
  // The engine did not start. DNS has not been changed yet, so only IPv6 needs undoing.
  if (!started) {
    J->Add(journal::kError, "APP", "%v", started.error());
    (void)IPv6->Restore();
    pushState();
    return started;
  }
  if (protocol != profile::kAmneziaWG) waitCoreRoutes(t0);
  // Names go through the tunnel: outside it DNS is blocked from now on. (A
  // core that has already ended has no adapter; its end is reported.)
  if (protocol == profile::kAmneziaWG || Xray->Status().Running) {
    auto dns = engine::PointSystemDNS(protocol == profile::kAmneziaWG ? engine::kAWGAdapter : engine::kXrayAdapter,
                                      engine::TunnelDNS(*srv, protocol),
                                      base::JoinPath(DataDir, engine::kResolvBackupName));
    // Without tunnel DNS the connection is undone completely: both engines are stopped, DNS is
    // restored from the backup file, and IPv6 is restored.
    if (!dns) {
      auto e = base::Errorf("DNS через туннель не настроен: %v — без него имена не разрешались бы, туннель остановлен",
                            dns.error());
      J->Add(journal::kError, "APP", "%v", e);
      (void)Xray->Stop();
      (void)awgStop();
      (void)engine::RestoreSystemDNS(base::JoinPath(DataDir, engine::kResolvBackupName));
      (void)IPv6->Restore();
      pushState();
      return base::Unexpected(e);
    }
    if (!dns->empty()) J->Add(journal::kInfo, "APP", "DNS через туннель: %s", *dns);
  }
  // The probe started below must go through the tunnel, so the program's checks are released only
  // now.
  hold.reset();
  J->Add(journal::kInfo, "APP", "Туннель запущен за %s, проверяю связь…", since(t0));
  {
    // guardMu_ is released before recompute, which takes effectsMu_ and must not run with guardMu_
    // held.
    std::lock_guard lk(guardMu_);
    vpnWanted_ = true;
    tunnelFail_.clear();
  }
  recompute();
  syncFilters();
  // The probe runs as a task so the request can return. The host is captured by value.
  spawn([this, host = srv->Host] { probe(host); });
  wakeIP();
  pushState();
  return {};
}

// The adapter is polled every 50 ms. Polling stops when it carries the internet, when the core has
// stopped, when tunnelWait has passed (5 s by default), or when stopping_ closes. A failed
// CarriesInternet call counts as "not yet".
void App::waitCoreRoutes(std::chrono::steady_clock::time_point t0) {
  auto deadline = std::chrono::steady_clock::now() + opts_.connect.tunnelWait;
  for (;;) {
    auto r = engine::CarriesInternet(engine::kXrayAdapter);
    if (r && *r) return;
    if (!Xray->Status().Running) return;  // the reaper tells why
    if (std::chrono::steady_clock::now() >= deadline) {
      J->Add(journal::kWarn, "XRAY", "Xray не направил интернет через адаптер quarn0 за %s после запуска", since(t0));
      return;
    }
    if (stopping_.WaitFor(50ms)) return;
  }
}

base::Result<void> App::disconnect() {
  auto p = Prefs->Get();
  // A recheck is marked only while protection is on and an approved IP exists. suspect_ gets the
  // reason, and the guard is re-evaluated before the engines stop.
  bool recheck = p.Protect && !p.ApprovedIP.empty();
  {
    std::lock_guard lk(guardMu_);
    vpnWanted_ = false;
    tunnelFail_.clear();
    if (recheck) suspect_ = "VPN выключен";
  }
  if (recheck) recompute();
  pushState();
  // Both engines are stopped whichever one ran. DNS, filters and IPv6 are restored even when a
  // stop fails. Xray's error takes precedence in the result.
  auto r1 = Xray->Stop();
  auto r2 = awgStop();
  if (auto d = engine::RestoreSystemDNS(base::JoinPath(DataDir, engine::kResolvBackupName)); !d) {
    J->Add(journal::kError, "APP", "Прежний DNS системы не возвращён: %v", d.error());
  } else if (!d->empty()) {
    J->Add(journal::kInfo, "APP", "%s", *d);
  }
  syncFilters();
  (void)IPv6->Restore();
  pushState();
  spawn([this] { wakeIP(); });
  if (!r1) return r1;
  return r2;
}

void App::probe(const std::string& host) {
  const auto& t = opts_.connect;
  const auto& services = opts_.services;
  auto t0 = std::chrono::steady_clock::now();
  // The server's own host and every address it resolves to count as the expected external IP.
  std::vector<std::string> wanted{host};
  if (!isIP(host)) {
    auto [ctx, cancel] = base::WithTimeout(stopCtx_, t.probeResolve);
    base::CancelGuard g(cancel);
    if (auto addrs = base::dns::SystemLookup(ctx, host, 0, t.probeResolve, services.systemDNS))
      wanted.insert(wanted.end(), addrs->begin(), addrs->end());
  }
  std::string lastErr;
  while (std::chrono::steady_clock::now() - t0 < t.probeWindow) {
    // If the tunnel has gone, there is nothing left to prove, so the probe ends silently.
    if (!anyEngineRunning()) return;
    // Each request has its own probeRequest limit. OnDoneGuard also cancels it when stopCtx_ ends.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), t.probeRequest);
    base::CancelGuard g(cancel);
    base::OnDoneGuard stop(stopCtx_, cancel);
    auto r = ipinfo::ExternalIP(ctx, services);
    if (r && std::find(wanted.begin(), wanted.end(), r->ip) != wanted.end()) {
      // Rounded to tenths of a second.
      auto tenths = std::chrono::round<std::chrono::duration<int64_t, std::deci>>(std::chrono::steady_clock::now() - t0);
      J->Add(journal::kInfo, "CHECK", "Туннель работает: внешний IP %s (%s), связь появилась через %s после запуска",
             r->ip, r->service, std::chrono::duration_cast<std::chrono::milliseconds>(tenths));
      return;
    }
    lastErr = r ? base::Sprintf("внешний IP пока %s, а не IP сервера %s", r->ip, host) : r.error().msg;
    if (stopping_.WaitFor(t.probePause)) return;
  }
  J->Add(journal::kWarn, "CHECK", "Внешний IP за 25 с не получен: %v", base::Error(lastErr));

  // Where it breaks: name resolution, then plain TCP.
  std::string echoHost = services.external.empty() ? std::string() : urlHost(services.external[0]);
  {
    auto [ctx, cancel] = base::WithTimeout(stopCtx_, t.probeDNS);
    base::CancelGuard g(cancel);
    auto addrs = base::dns::SystemLookup(ctx, echoHost, 0, t.probeDNS, services.systemDNS);
    if (!addrs) {
      J->Add(journal::kWarn, "CHECK", "DNS не отвечает: %v", addrs.error());
    } else {
      J->Add(journal::kInfo, "CHECK", "DNS работает: " + echoHost + " → " + base::Join(*addrs, ", "));
    }
  }
  {
    auto [ctx, cancel] = base::WithTimeout(stopCtx_, t.probeTCP);
    base::CancelGuard g(cancel);
    base::DialOptions o;
    o.timeout = t.probeTCP;
    auto conn = base::DialTCP(ctx, t.probeTCPAddr, o);
    if (!conn) {
      J->Add(journal::kWarn, "CHECK", "TCP к %s не проходит: %v", t.probeTCPAddr, conn.error());
    } else if (auto closed = coreClosed(**conn, t.probeTCPHold)) {
      J->Add(journal::kWarn, "CHECK", "TCP к %s: соединение принял сам Xray (с %s) и закрыл его — дальше сервера оно не прошло (%s)",
             t.probeTCPAddr, (*conn)->LocalAddr(), *closed);
    } else {
      J->Add(journal::kInfo, "CHECK", "TCP к %s проходит (с %s)", t.probeTCPAddr, (*conn)->LocalAddr());
    }
  }
  // The core explains the failures it sees (a refused REALITY key, an
  // unreachable server). A server that takes the connection and then drops
  // it silently most often does not know the client's id.
  if (Xray->Status().Running && Xray->Explained().empty())
    J->Add(journal::kWarn, "CHECK",
           "Xray подключается к серверу без ошибок, но трафик дальше не идёт: скорее всего, сервер не знает "
           "идентификатор клиента (UUID) — обновите профиль с сервера или добавьте это устройство заново; реже у "
           "сервера нет выхода в интернет");
  J->Add(journal::kError, "CHECK", "Туннель поднят, но интернет через него не работает. Сохраните отчёт и пришлите его.");
}

base::Result<void> App::connectAuto() {
  auto servers = Store->Servers();
  if (servers.empty()) return base::Fail("нет серверов — настройте сервер на вкладке «Настройки»");
  auto selected = Store->Settings().SelectedID;
  auto it = std::find_if(servers.begin(), servers.end(), [&](const profile::Server& s) { return s.ID == selected; });
  // This points into the local copy servers, which outlives every use below. If the selected ID is
  // missing, the first server is used.
  const profile::Server& srv = it != servers.end() ? *it : servers.front();

  std::vector<std::string> order;
  std::string pref = Prefs->Get().Protocol;
  // An explicit protocol preference is tried alone. For example, with Preferred set to AmneziaWG,
  // VLESS true and AWG false, the order {AmneziaWG, VLESS Reality} becomes {VLESS Reality}.
  if (pref == profile::kVLESSReality || pref == profile::kAmneziaWG) {
    order = {pref};
  } else {
    if (srv.Preferred == profile::kAmneziaWG) {
      order = {profile::kAmneziaWG, profile::kVLESSReality};
    } else {
      order = {profile::kVLESSReality, profile::kAmneziaWG};
    }
    std::erase_if(order, [&](const std::string& p) {
      return (p == profile::kVLESSReality && !srv.VLESS) || (p == profile::kAmneziaWG && !srv.AWG);
    });
  }
  if (order.empty()) return base::Fail("на сервере не настроен ни один протокол");
  base::Result<void> last;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0)
      J->Add(journal::kWarn, "APP", "Режим «Авто»: %s не запустился, пробую %s", profile::Title(order[i - 1]),
             profile::Title(order[i]));
    // Each protocol gets a full connect, with MTU 0. The first success ends the loop; otherwise
    // the last failure is returned.
    last = connect(srv.ID, order[i], 0);
    if (last) return last;
  }
  return last;
}

void App::autoConnect() {
  const auto& t = opts_.connect;
  if (!Prefs->Get().AutoProtect || Store->Servers().empty()) return;
  // Each attempt takes a waiting ConnRequest. A user request already holding it has set
  // autoCancel_, so the check that follows ends the automatic connection.
  for (int attempt = 1; attempt <= t.autoAttempts; ++attempt) {
    base::Result<void> r;
    {
      // One connection request at a time: a request of the user that runs
      // now is waited for, and then it has cancelled this one.
      ConnRequest req(*this, ConnOp::Connect, true);
      if (autoCancel_ || anyEngineRunning()) return;
      if (attempt == 1) J->Add(journal::kInfo, "APP", "Автоподключение VPN при запуске");
      r = connectAuto();
    }
    if (r) {
      // A start counts only if an engine is still running after autoSettle.
      if (stopping_.WaitFor(t.autoSettle)) return;
      if (anyEngineRunning()) {
        J->Add(journal::kInfo, "APP", "VPN подключён автоматически");
        return;
      }
      r = base::Fail("туннель остановился сразу после запуска");
    }
    if (autoCancel_) return;
    J->Add(journal::kWarn, "APP", "Автоподключение VPN, попытка %d из 8: %v — повтор через 15 с", attempt, r.error());
    if (stopping_.WaitFor(t.autoRetry)) return;
  }
  if (autoCancel_) return;
  J->Add(journal::kError, "APP", "VPN не подключился автоматически — включите его кнопкой «ВКЛЮЧИТЬ» на вкладке VPN");
}

void App::serverGeoLoop() {
  const auto& t = opts_.connect;
  std::map<std::string, std::chrono::steady_clock::time_point> failed;
  if (Quit.WaitFor(t.geoDelay) || stopping_.Closed()) return;
  for (;;) {
    for (const auto& s : Store->Servers()) {
      if (stopping_.Closed()) return;
      // Hosts that already have a location are skipped, and so are those that failed within
      // geoBackoff (30 min by default).
      if (Prefs->Get().ServerGeo.contains(s.Host)) continue;
      auto f = failed.find(s.Host);
      if (f != failed.end() && std::chrono::steady_clock::now() - f->second < t.geoBackoff) continue;
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), t.geoLookup);
      base::CancelGuard g(cancel);
      base::OnDoneGuard stop(stopCtx_, cancel);
      NetHold::Pass pass(netHold_, cancel);
      // While a connection is being made no pass is granted. A pass cancelled during the lookup
      // discards the result without marking a failure.
      if (!pass) continue;  // a connection is being made: next round
      auto geo = ipinfo::LookupGeo(ctx, opts_.services, s.Host);
      if (pass.Cancelled()) continue;
      if (!geo || geo->countryCode.empty()) {
        // An empty country code counts as a failure, the same as an error.
        failed[s.Host] = std::chrono::steady_clock::now();
        continue;
      }
      Prefs->Update([&](prefs::Prefs& p) { p.ServerGeo[s.Host] = prefs::ServerGeo{geo->countryCode, geo->countryRU, geo->city}; });
      J->Add(journal::kInfo, "APP", "Сервер %s: %s, %s", s.Host, geo->countryRU, geo->city);
      pushState();
    }
    // Ends with the program (Quit) or the object (stopping).
    auto deadline = std::chrono::steady_clock::now() + t.geoPeriod;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Quit.Closed() || stopping_.Closed()) return;
      // The wait goes in slices of at most 200 ms on Quit, so stopping_ is noticed within 200 ms.
      Quit.WaitFor(std::min<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(), 200ms));
    }
  }
}

void App::buildConnectRoutes() {
  // Routes are only collected in routes_ here.
  auto post = [this](std::string path, auto h) { routes_.push_back({"POST", std::move(path), std::move(h)}); };
  post("/api/xray/start", [this](const httplib::Request& req, httplib::Response& res) {
    idReq r;
    if (!readJSON(req, res, r)) return;
    ConnRequest cr(*this, ConnOp::Connect, false);
    if (!cr) return reply(res, cr.Busy());
    // autoCancel_ is set only after the lock is won, so a refused press leaves the automatic
    // connection running.
    autoCancel_ = true;
    reply(res, connect(r.ID, r.Protocol, r.MTU));
  });
  post("/api/xray/stop", [this](const httplib::Request&, httplib::Response& res) {
    J->Add(journal::kInfo, "USER", "Нажата кнопка «Отключить»");
    // A connection being made ends first, then this one undoes it; the
    // automatic connection does not come back.
    autoCancel_ = true;
    ConnRequest cr(*this, ConnOp::Disconnect, true);
    reply(res, disconnect());
  });
  post("/api/vpn/toggle", [this](const httplib::Request&, httplib::Response& res) {
    // Which way the button goes is decided under the lock: while another
    // request runs the press changes nothing.
    ConnRequest cr(*this, ConnOp::Connect, false);
    if (!cr) return reply(res, cr.Busy());
    autoCancel_ = true;
    // While the VPN is wanted the button switches it off, also after the
    // tunnel stopped by itself: its filters stay until then.
    bool wanted;
    {
      std::lock_guard lk(guardMu_);
      wanted = vpnWanted_;
    }
    // A connection is made only when the VPN is not wanted and no engine runs. Any other state
    // switches it off.
    if (!wanted && !anyEngineRunning()) {
      J->Add(journal::kInfo, "USER", "Нажата кнопка «ВКЛЮЧИТЬ»");
      reply(res, connectAuto());
    } else {
      J->Add(journal::kInfo, "USER", "Нажата кнопка «ВЫКЛЮЧИТЬ»");
      // Requests refused from here on report that a disconnection is under way.
      connOp_ = ConnOp::Disconnect;
      reply(res, disconnect());
    }
  });
  post("/api/ip", [this](const httplib::Request&, httplib::Response& res) {
    J->Add(journal::kInfo, "USER", "Нажата кнопка «Проверить внешний IP»");
    // The context has no deadline of its own here; it ends with stopCtx_.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::CancelGuard g(cancel);
    base::OnDoneGuard stop(stopCtx_, cancel);
    auto r = ipinfo::ExternalIP(ctx, opts_.services);
    if (!r) {
      J->Add(journal::kError, "IP", "Не удалось узнать внешний IP: %v", r.error());
      reply(res, base::Unexpected(r.error()));
      return;
    }
    std::string via = WayOut(r->local, r->ip, Store->Servers());
    J->Add(journal::kInfo, "IP", "Внешний IP: %s (по данным %s), запрос ушёл с %s — %s; Xray запущен: %v", r->ip, r->service,
           r->local, via, Xray->Status().Running);
    base::json::J out = base::json::J::object();
    out["ip"] = r->ip;
    out["local"] = r->local;
    out["source"] = r->service;
    out["via"] = via;
    writeJSON(res, out);
  });
}

std::string WayOut(const std::string& local, const std::string& ip, const std::vector<profile::Server>& servers) {
  // The local address decides first: 172.19.0.* or fdfe:dcba:9876:: means Xray, and 10.8.0.* means
  // AmneziaWG. Otherwise the visible IP is compared as text with each stored Host, so a host
  // stored as a name never matches.
  if (base::HasPrefix(local, "172.19.0.") || base::HasPrefix(local, "[fdfe:dcba:9876::")) return "через туннель Xray";
  if (base::HasPrefix(local, "10.8.0.")) return "через туннель AmneziaWG";
  for (const auto& s : servers)
    if (s.Host == ip) return "через ваш сервер " + s.Host + " (туннель другой программы, например AmneziaWG)";
  return "напрямую";
}

}  // namespace app
