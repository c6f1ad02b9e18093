/*
 * Runs an AmneziaWG tunnel in one of two modes fixed at construction. Embedded mode starts the
 * tunnel in this process through startAWGEmbedded with the given awgOps and keeps the handle in
 * run_. Service mode writes the client configuration into runDir_, has amneziawg.exe install a
 * tunnel service and polls its state. Every system step of service mode goes through the
 * AWGServiceOps callables, which the second constructor lets callers replace. mu_ guards run_,
 * st_, svc_ and cfgPath_, and Start and Stop hold it for their whole run, waits included.
 */
#include "engine/awg.hpp"

#include <openssl/crypto.h>

#include <thread>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "base/timeutil.hpp"
#include "clientcfg/clientcfg.hpp"
#include "engine/resolvconf.hpp"
#include "engine/routes.hpp"
#include "keys/awglimits.hpp"

// Set by the build: 1 when the service mode is the default.
#ifndef QUARN_AWG_SERVICE_DEFAULT
#define QUARN_AWG_SERVICE_DEFAULT 0
#endif

namespace engine {

// Defined in awg_linux.cpp and awg_windows.cpp.
namespace awgos {
int ownPID();
bool isFile(const std::string& path);
std::string getenv(const std::string& name);
}  // namespace awgos

using namespace std::chrono_literals;

namespace {

constexpr const char* kSource = "AWG";
constexpr const char* kProtocol = "AmneziaWG";
constexpr const char* kExe = "amneziawg.exe";
// Start polls every 700 ms for up to 20 s. Stop checks 15 times with 500 ms pauses only between
// checks, which makes 14 pauses and 7 s in all, the figure its timeout message gives.
constexpr auto kServiceStartLimit = 20s;
constexpr auto kServiceStartPoll = 700ms;
constexpr int kServiceStopChecks = 15;
constexpr auto kServiceStopPoll = 500ms;
constexpr int kDefaultMTU = 1280;
constexpr int kKeepalive = 25;

base::Result<void> checkMTU(int m) {
  using namespace keys::awglimits;
  if (m < kMTUMin || m > kMTUMax) return base::Fail("MTU %d вне %d..%d", m, kMTUMin, kMTUMax);
  return {};
}

// Key texts are wiped once the tunnel has taken them.
void wipeText(std::string& s) {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop, before clear()
  // empties the string.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::string clock() {
  auto c = base::Time::Now().ToCivil();
  return base::Sprintf("%02d:%02d:%02d", c.hour, c.minute, c.second);
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string serverTitle(const profile::Server& srv) { return srv.Name + " (" + srv.Host + ")"; }

}  // namespace

// The macro is a compile-time constant, so the default mode changes only with a rebuild.
AWGMode DefaultAWGMode() { return QUARN_AWG_SERVICE_DEFAULT ? AWGMode::Service : AWGMode::Embedded; }

AWGServiceOps SystemAWGServiceOps() {
  AWGServiceOps o;
  o.runCmd = [](const std::string& program, const std::vector<std::string>& args) { return runCmd(program, args); };
  o.serviceState = [] { return awgServiceState(); };
  o.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  o.now = [] { return std::chrono::steady_clock::now(); };
  o.isFile = awgos::isFile;
  o.getenv = awgos::getenv;
  return o;
}

AWG::AWG(journal::Journal* j, std::string runDir, std::vector<std::string> searchIn)
    : AWG(j, std::move(runDir), std::move(searchIn), DefaultAWGMode(), SystemAWGServiceOps(), awgSystemOps()) {}

AWG::AWG(journal::Journal* j, std::string runDir, std::vector<std::string> searchIn, AWGMode mode, AWGServiceOps svcOps,
         awgOps tunOps)
    : j_(j), runDir_(std::move(runDir)), searchIn_(std::move(searchIn)), mode_(mode), sys_(std::move(svcOps)),
      tunOps_(std::move(tunOps)) {}

AWG::~AWG() {
  // run_ is moved out under the lock and closed after the lock is released, so Close does not run
  // with mu_ held. Only an embedded run is closed here.
  std::unique_ptr<awgRun> run;
  {
    std::lock_guard lk(mu_);
    run = std::move(run_);
  }
  if (run) (void)run->Close();
}

void AWG::log(const char* level, const std::string& text) const { j_->Add(level, kSource, text); }

std::string AWG::findExe() const {
  std::vector<std::string> candidates;
  // The search order is each search directory, then its AmneziaWG subfolder, then the AmneziaWG
  // folder under each Program Files variable that is set. The first existing file wins, and the
  // result is empty when none exists.
  for (const auto& dir : searchIn_) {
    candidates.push_back(base::JoinPath(dir, kExe));
    candidates.push_back(base::JoinPath(base::JoinPath(dir, "AmneziaWG"), kExe));
  }
  for (const char* var : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
    std::string dir = sys_.getenv(var);
    if (dir.empty()) continue;
    candidates.push_back(base::JoinPath(base::JoinPath(dir, "AmneziaWG"), kExe));
  }
  for (const auto& c : candidates)
    if (sys_.isFile(c)) return c;
  return "";
}

std::string AWG::Find() const {
  // Embedded mode has no executable, so a description with the implementation name is reported
  // instead of a path.
  if (mode_ == AWGMode::Embedded) return std::string("встроенный AmneziaWG ") + kAWGImplementation;
  return findExe();
}

engine::Status AWG::Status() const {
  engine::Status s;
  {
    std::lock_guard lk(mu_);
    s = st_;
    // In service mode the live service state overrides the stored status. A running service counts
    // as connected even if this process never started it. A stored "running" with a stopped
    // service is replaced by a status whose LastExit records the stop.
    if (mode_ == AWGMode::Service) {
      auto state = sys_.serviceState();
      if (state.running) {
        s.Running = true;
        svc_ = state.name;
        if (s.Protocol.empty()) {
          // Started before this run of the program.
          s.Protocol = kProtocol;
          s.Server = "туннель quarnawg (запущен ранее)";
        }
      } else if (st_.Running) {
        // The service ended outside the program.
        st_ = engine::Status{};
        st_.LastExit = clock() + " служба туннеля остановлена";
        svc_.clear();
        s = st_;
      }
    }
  }
  // Find runs outside the lock and reads only fields set at construction.
  s.Binary = Find();
  return s;
}

base::Result<void> AWG::Start(int mtu, const profile::Server& srv) {
  std::lock_guard lk(mu_);
  // mu_ is held through the whole start, so Status and Stop can wait up to the 20 s service start
  // limit.
  if (mode_ == AWGMode::Embedded) return startEmbedded(mtu, srv);
  return startService(mtu, srv);
}

base::Result<void> AWG::startEmbedded(int mtu, const profile::Server& srv) {
  if (run_) return base::Fail("туннель AmneziaWG уже запущен, сначала отключитесь");
  if (!srv.AWG) return base::Fail("на сервере %s не настроен AmneziaWG", srv.Host);
  const profile::AWG& a = *srv.AWG;
  if (auto r = a.Obf.Validate(); !r) return r;
  // MTU precedence is a positive argument, then the profile's value, then 1280. Example: argument
  // 0 and profile 0 give 1280, while argument 1420 beats a profile value of 1380. The result is
  // then checked against the awglimits range.
  int m = mtu >= 1 ? mtu : a.MTU;
  if (m < 1) m = kDefaultMTU;
  if (auto r = checkMTU(m); !r) return r;
  std::vector<std::string> dns = a.DNS;
  if (dns.empty()) dns = AWGDefaultDNS();

  // wintun.dll is checked before any settings are built, so a missing DLL fails before the keys
  // are copied.
  auto wintun = tunOps_.checkWintun();
  if (!wintun) return base::Fail("wintun.dll: %w", wintun.error());
  log(journal::kDebug, base::Sprintf("wintun.dll: %s", *wintun));

  awgSettings s;
  s.Name = kAWGAdapter;
  s.MTU = m;
  s.PrivateKey = a.ClientPrivateKey;
  s.PublicKey = a.ServerPublicKey;
  s.PresharedKey = a.PresharedKey;
  s.Host = srv.Host;
  s.Port = a.Port;
  s.Address = a.ClientAddress;
  s.DNS = dns;
  s.Obf = a.Obf;
  s.Keepalive = kKeepalive;
  log(journal::kInfo, base::Sprintf("Запуск встроенного AmneziaWG %s: сервер %s, UDP %d, MTU %d", kAWGImplementation,
                                    srv.Host, a.Port, m));

  journal::Journal* j = j_;
  // The logger captures the journal pointer, not this.
  auto run = startAWGEmbedded([j](const char* level, const std::string& text) { j->Add(level, kSource, text); }, s,
                              tunOps_);
  // The key copies in s are wiped whether or not the start worked; the profile's own keys are not
  // touched.
  wipeText(s.PrivateKey);
  wipeText(s.PresharedKey);
  if (!run) return base::Unexpected(run.error());
  run_ = std::move(*run);
  st_ = engine::Status{};
  st_.Running = true;
  st_.ServerID = srv.ID;
  st_.Server = serverTitle(srv);
  st_.Protocol = kProtocol;
  // The embedded tunnel lives in this process, so its PID is the program's own.
  st_.PID = awgos::ownPID();
  st_.Since = base::Time::Now();
  log(journal::kInfo, base::Sprintf("Туннель AmneziaWG работает (адаптер %s)", kAWGAdapter));
  return {};
}

base::Result<void> AWG::startService(int mtu, const profile::Server& srv) {
  // The already-running check asks the service itself, so a tunnel left from an earlier run also
  // blocks a start.
  if (sys_.serviceState().running) return base::Fail("туннель AmneziaWG уже запущен, сначала отключитесь");
  std::string exe = findExe();
  if (exe.empty())
    return base::Fail("не найден amneziawg.exe. Установите официальный клиент AmneziaWG для Windows (%s, файл .msi) или "
                      "положите amneziawg.exe рядом с программой",
                      kAWGDownload);
  if (!srv.AWG) return base::Fail("на сервере %s не настроен AmneziaWG", srv.Host);
  if (mtu > 0) {
    if (auto r = checkMTU(mtu); !r) return r;
  }
  // A copy takes the MTU override so the caller's profile is unchanged. With no override,
  // clientcfg::AWG uses the profile MTU or 1280.
  profile::Server copy = srv;
  if (mtu > 0) copy.AWG->MTU = mtu;
  auto text = clientcfg::AWG(copy);
  if (!text) return base::Unexpected(text.error());
  if (auto r = base::MkdirAll(runDir_); !r) return r;
  std::string path = base::JoinPath(runDir_, kAWGConfigName);
  if (auto r = base::WriteFileAtomic(path, *text); !r) return r;
  // cfgPath_ lets Stop remove the file later, and forget undoes the write on each failure path
  // below.
  cfgPath_ = path;
  auto forget = [&] {
    (void)base::RemoveFile(path);
    cfgPath_.clear();
  };

  log(journal::kInfo, base::Sprintf("Запуск туннеля: %s /installtunnelservice %s (MTU %d)", exe, path, copy.AWG->MTU));
  auto installed = sys_.runCmd(exe, {"/installtunnelservice", path});
  if (!installed.ok()) {
    forget();
    return base::Fail("amneziawg.exe не запустил туннель: %v %s", *installed.err, trimmed(installed.value));
  }

  auto deadline = sys_.now() + kServiceStartLimit;
  for (;;) {
    // The state is checked before the deadline, so at least one check happens even if the clock
    // has already passed it.
    auto state = sys_.serviceState();
    if (state.running) {
      svc_ = state.name;
      st_ = engine::Status{};
      st_.Running = true;
      st_.ServerID = srv.ID;
      st_.Server = serverTitle(srv);
      st_.Protocol = kProtocol;
      st_.Since = base::Time::Now();
      log(journal::kInfo, base::Sprintf("Туннель AmneziaWG работает (служба %s), сервер %s, UDP %d", state.name, srv.Host,
                                        copy.AWG->Port));
      return {};
    }
    if (sys_.now() >= deadline) break;
    sys_.sleep(kServiceStartPoll);
  }
  (void)sys_.runCmd(exe, {"/uninstalltunnelservice", kAWGAdapter});
  forget();
  return base::Fail(
      "служба туннеля AmneziaWG не запустилась за 20 с (подробности — в журнале Windows и в журнале клиента AmneziaWG)");
}

base::Result<void> AWG::Stop() {
  std::lock_guard lk(mu_);
  if (mode_ == AWGMode::Service) return stopService();
  // Stopping when no embedded tunnel exists succeeds.
  if (!run_) return {};
  auto run = std::move(run_);
  log(journal::kInfo, "Остановка встроенного туннеля AmneziaWG…");
  auto closed = run->Close();
  run.reset();
  st_ = engine::Status{};
  st_.LastExit = clock() + " отключено";
  // The status is reset even when Close fails; the error is then logged and returned.
  if (!closed) {
    log(journal::kWarn, base::Sprintf("При остановке: %v", closed.error()));
  } else {
    log(journal::kInfo, "Туннель AmneziaWG остановлен");
  }
  return closed;
}

base::Result<void> AWG::stopService() {
  // There is nothing to stop when the service is down and no configuration file is remembered, so
  // a repeated Stop does nothing.
  if (!sys_.serviceState().running && cfgPath_.empty()) return {};
  std::string exe = findExe();
  if (exe.empty()) return base::Fail("не найден amneziawg.exe для остановки туннеля");
  log(journal::kInfo, "Остановка туннеля AmneziaWG…");
  auto removed = sys_.runCmd(exe, {"/uninstalltunnelservice", kAWGAdapter});
  (void)base::RemoveFile(cfgPath_.empty() ? base::JoinPath(runDir_, kAWGConfigName) : cfgPath_);
  cfgPath_.clear();
  for (int i = 0; i < kServiceStopChecks; ++i) {
    if (i > 0) sys_.sleep(kServiceStopPoll);
    if (!sys_.serviceState().running) {
      svc_.clear();
      st_ = engine::Status{};
      st_.LastExit = clock() + " отключено";
      log(journal::kInfo, "Туннель AmneziaWG остановлен");
      return {};
    }
  }
  // The command's error is reported only when the service is still running; a failed command
  // followed by a stopped service counts as success.
  if (!removed.ok()) return base::Fail("остановка туннеля: %v %s", *removed.err, trimmed(removed.value));
  return base::Fail("служба туннеля не остановилась за 7 с");
}

}  // namespace engine
