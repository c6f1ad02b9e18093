#include "app/app.hpp"

#include <shared_mutex>

#include <httplib.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/rand.hpp"
#include "engine/host.hpp"
#include "engine/resolvconf.hpp"

namespace app {

void jsonFields(base::json::IO& io, Instance& i) {
  io.field("url", i.URL);
  io.field("version", i.Version);
}

std::string InstancePath(const std::string& dataDir) { return base::JoinPath(dataDir, "instance.json"); }

base::Result<void> WriteInstance(const std::string& dataDir, const Instance& inst) {
  return base::WriteFileAtomic(InstancePath(dataDir), base::json::MarshalIndent(inst));
}

Instance ReadInstance(const std::string& dataDir) {
  Instance inst;
  auto text = base::ReadFile(InstancePath(dataDir));
  if (!text) return inst;
  Instance read;
  if (!base::json::Unmarshal(*text, read)) return inst;
  return read;
}

bool SendInstanceRequest(const std::string& url, const std::string& endpoint) {
  auto cut = url.find("/?t=");
  if (cut == std::string::npos) return false;
  std::string base = url.substr(0, cut);
  std::string token = url.substr(cut + 4);
  httplib::Client cli(base);
  cli.set_connection_timeout(std::chrono::seconds(5));
  cli.set_read_timeout(std::chrono::seconds(5));
  cli.set_write_timeout(std::chrono::seconds(5));
  cli.set_keep_alive(false);
  httplib::Headers headers{{"X-Token", token}};
  auto res = cli.Post((endpoint + "?t=" + token).c_str(), headers, "{}", "application/json");
  return static_cast<bool>(res);
}

base::Result<std::unique_ptr<App>> App::New(const std::string& dataDir, AppOptions opts) {
  std::unique_ptr<App> a(new App());
  a->opts_ = std::move(opts);
  a->DataDir = dataDir;
  std::string logs = base::JoinPath(dataDir, "logs");
  if (auto r = base::MkdirAll(logs); !r) return base::Unexpected(r.error());

  a->J = std::make_unique<journal::Journal>(journal::kAppMax);
  std::string logName = "rizuriri-" + base::Time::Now().YYYYMMDD() + ".log";
  if (auto r = a->J->OpenFile(base::JoinPath(logs, logName)); !r) return base::Unexpected(r.error());

  auto store = profile::Store::Open(base::JoinPath(dataDir, "servers.dat"));
  if (!store) return base::Unexpected(store.error());
  a->Store = std::move(*store);
  for (const auto& srv : a->Store->Servers())
    for (const auto& secret : srv.Secrets()) a->J->AddSecret(secret);

  auto prefs = prefs::Store::Open(dataDir);
  a->Prefs = std::move(prefs.value);
  if (prefs.err) a->J->Add(journal::kWarn, "APP", "Настройки не прочитаны (%v) — значения по умолчанию", *prefs.err);

  // First-run defaults: the browser is protected once per data folder.
  if (!a->Prefs->Get().DefaultsApplied) {
    std::string chrome = ChromePath();
    if (base::FileExists(chrome)) {
      a->Prefs->AddApp(chrome);
      a->J->Add(journal::kInfo, "GUARD", "Добавлена контролируемая программа по умолчанию: %s", chrome);
    }
    a->Prefs->Update([](prefs::Prefs& p) { p.DefaultsApplied = true; });
  }
  auto p = a->Prefs->Get();
  if (p.AutoProtect && !p.Protect) {
    a->Prefs->Update([](prefs::Prefs& pr) { pr.Protect = true; });
    a->J->Add(journal::kInfo, "GUARD", "Защита включена автоматически при запуске");
  }

  std::vector<std::string> searchIn;
  if (auto exe = base::ExecutablePath()) {
    auto sep = exe->find_last_of("/\\");
    searchIn.push_back(sep == std::string::npos ? std::string(".") : exe->substr(0, sep));
  }
  searchIn.push_back(dataDir);
  App* self = a.get();
  a->Xray = std::make_unique<engine::Xray>(a->J.get(), base::JoinPath(dataDir, "run"), searchIn,
                                           [self] { self->fromCore([self] { self->pushState(); }); });
  a->AWG = std::make_unique<engine::AWG>(a->J.get(), base::JoinPath(dataDir, "run"), searchIn);
  a->IPv6 = std::make_unique<engine::IPv6Guard>(base::JoinPath(dataDir, "ipv6-state.json"), a->J.get());
  // Whenever the core ends, by itself or not: IPv6 back, the page told, the
  // IP looked at again.
  a->Xray->SetOnExit([self] {
    self->fromCore([self] {
      (void)self->IPv6->Restore();
      self->pushState();
      self->wakeIP();
    });
  });
  std::tie(a->stopCtx_, a->stopCancel_) = base::WithCancel(base::Context::Background());
  a->tasks_ = std::make_unique<base::TaskGroup>(a->stopCtx_);

  a->IPC = ipinfo::NewChecker(a->opts_.services);
  a->Freezer = std::make_unique<winsys::Freezer>();
  a->WFP = std::make_unique<wfp::Filters>();
  a->token_ = base::HexEncode(base::RandBytes(16));

  auto [q, cancel] = a->J->Subscribe(1024);
  (void)cancel;  // the queue ends when the journal closes
  a->forwarder_ = std::thread([app = a.get(), q = q] { app->forwardJournal(q); });
  a->recovery_ = std::thread([app = a.get()] { app->recover(); });
  // Programs an earlier run left suspended (it crashed or was killed); before
  // the guard starts, so that nothing it freezes is resumed here.
  std::vector<std::string> paths;
  for (const auto& app : a->Prefs->Get().Apps) paths.push_back(app.Path);
  if (int n = a->Freezer->ResumeLeftovers(paths); n > 0)
    a->J->Add(journal::kDebug, "GUARD", "Сняты паузы, оставшиеся с прошлого запуска: %d процессов", n);
  a->ipMonitor_ = std::thread([app = a.get()] { app->ipMonitor(); });
  a->geoLoop_ = std::thread([app = a.get()] { app->serverGeoLoop(); });
  a->tunnelWatch_ = std::thread([app = a.get()] { app->tunnelWatch(); });
  a->running_ = true;
  return a;
}

App::~App() { Shutdown(); }

void App::Shutdown() {
  std::lock_guard once(shutdownMu_);
  if (shutDown_) return;
  shutDown_ = true;
  // Everything under way is told to end first: the guard (so that nothing
  // is frozen or filtered again after the resume below; effectsMu_ waits for
  // a freeze or a filter change under way), the loops, the provisioning job,
  // probes and delayed tasks, and requests that wait.
  {
    std::lock_guard fx(effectsMu_);
    std::lock_guard lk(guardMu_);
    down_ = true;
  }
  cancelJob();
  stopping_.Close();
  wakeIP();
  if (stopCancel_) stopCancel_();
  // No request is taken any more; those being served end (their waits and
  // look-ups end with the stop) and are waited for.
  if (listener_) listener_->Stop();
  for (std::thread* t : {&recovery_, &geoLoop_, &ipMonitor_, &tunnelWatch_})
    if (t->joinable()) t->join();
  if (tasks_) tasks_->Stop();
  if (running_) {
    if (int n = Freezer->ResumeAll(); n > 0)
      J->Add(journal::kInfo, "GUARD", "Выход — программы разморожены (%d процессов)", n);
    (void)Xray->Stop();
    (void)awgStop();
    if (auto d = engine::RestoreSystemDNS(base::JoinPath(DataDir, engine::kResolvBackupName)); d && !d->empty())
      J->Add(journal::kInfo, "APP", "%s", *d);
    (void)WFP->Apply(wfp::Spec{});
    (void)IPv6->Restore();
    J->Add(journal::kInfo, "APP", "Выход");
  }
  // The core's reaper may still report its end: from here on it finds the
  // application gone, since the members it would use are destroyed after
  // Shutdown, before the core's runner that joins the reaper.
  {
    std::unique_lock lk(coreCbMu_);
    coreCbOff_ = true;
  }
  if (J) (void)J->Close();
  // The journal's end ends the forwarder's queue.
  if (forwarder_.joinable()) forwarder_.join();
}

void App::fromCore(const std::function<void()>& f) {
  std::shared_lock lk(coreCbMu_);
  if (!coreCbOff_) f();
}

void App::SetShowUI(std::function<void()> f) {
  std::lock_guard lk(hookMu_);
  showUI_ = std::move(f);
}
void App::SetNotify(std::function<void(const std::string&, const std::string&, bool)> f) {
  std::lock_guard lk(hookMu_);
  notify_ = std::move(f);
}
void App::SetShieldHook(std::function<void(const std::string&, const std::string&)> f) {
  std::lock_guard lk(hookMu_);
  shield_ = std::move(f);
}

void App::ShowUI() {
  std::function<void()> f;
  {
    std::lock_guard lk(hookMu_);
    f = showUI_;
  }
  if (f) f();
}

void App::Notify(const std::string& title, const std::string& text, bool warn) {
  std::function<void(const std::string&, const std::string&, bool)> f;
  {
    std::lock_guard lk(hookMu_);
    f = notify_;
  }
  if (f) f(title, text, warn);
}

void App::SetShield(const std::string& colour, const std::string& tip) {
  std::function<void(const std::string&, const std::string&)> f;
  {
    std::lock_guard lk(hookMu_);
    f = shield_;
  }
  if (f) f(colour, tip);
}

void App::recover() {
  auto started = std::chrono::steady_clock::now();
  const auto& ops = IPv6->Ops();
  if (auto r = engine::RestoreLegacyIPv6(base::JoinPath(DataDir, "ipv6-disabled.json"), ops); !r)
    J->Add(journal::kError, "IPV6", "Не удалось вернуть IPv6 на адаптеры после версии 0.1.6/0.1.8: %v", r.error());
  bool restored = false;
  std::string routesFile = base::JoinPath(DataDir, "ipv6-routes.json");
  if (base::FileExists(routesFile)) {
    J->Add(journal::kWarn, "IPV6", "Найдено незавершённое скрытие IPv6 от прошлой версии — восстанавливаю");
    (void)engine::IPv6Guard(routesFile, J.get(), ops).Restore();
    restored = true;
  }
  if (IPv6->Active()) {
    J->Add(journal::kWarn, "IPV6", "Прошлый запуск завершился, не вернув IPv6 — восстанавливаю");
    (void)IPv6->Restore();
    restored = true;
  }
  // The resolver file that a run which did not end properly left pointed
  // into its tunnel.
  if (auto d = engine::RestoreSystemDNS(base::JoinPath(DataDir, engine::kResolvBackupName)); !d) {
    J->Add(journal::kError, "APP", "Прежний DNS системы не возвращён: %v", d.error());
  } else if (!d->empty()) {
    J->Add(journal::kWarn, "APP", "Прошлый запуск завершился, не вернув DNS системы — %s", *d);
  }
  if (restored) {
    auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    J->Add(journal::kInfo, "IPV6", "Восстановление после прошлого запуска заняло %s", took);
    pushState();
  }
  autoConnect();
}

void App::forwardJournal(std::shared_ptr<journal::EntryQueue> q) {
  while (auto e = q->Recv()) broadcast("log", base::json::Encode(*e));
}

void App::broadcast(const std::string& kind, const base::json::J& payload) {
  // Members in the order of their names: "data" before "kind".
  base::json::J msg = base::json::J::object();
  msg["data"] = payload;
  msg["kind"] = kind;
  auto bytes = std::make_shared<const std::string>(base::json::Dump(msg));
  std::lock_guard lk(hubMu_);
  for (const auto& q : subs_) q->TrySend(bytes);
}

size_t App::subscriberCount() {
  std::lock_guard lk(hubMu_);
  return subs_.size();
}

void App::pushState() { broadcast("state", state()); }

std::string App::setupLog() {
  auto [host, started] = jobHostAndStart();
  std::string out = base::Sprintf("QUARN VPN %s, %s — журнал настройки сервера %s\r\n\r\n", kVersion, OSName(), host);
  // With a job: everything from 2 s before its start; without: the set-up entries.
  auto from = started.utc - std::chrono::seconds(2);
  for (const auto& e : J->Entries()) {
    if (started.IsZero() ? e.Source != "SETUP" : e.Time.utc < from) continue;
    out += e.String();
    out += "\r\n";
  }
  return out;
}

}  // namespace app
