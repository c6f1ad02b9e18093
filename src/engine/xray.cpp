#include "engine/xray.hpp"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <thread>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "engine/cmd.hpp"

namespace engine {

// Defined in xray_linux.cpp and xray_windows.cpp.
namespace xrayos {
// The path exists and is not a folder.
bool isFile(const std::string& path);
// Whether the core needs wintun.dll beside it on this system.
bool needsWintun();
// Blocks until the child has ended without reaping it, so that its
// identifier stays valid for signals until Process::Wait.
void waitEnded(const base::Process& p);
}  // namespace xrayos

namespace {

constexpr const char* kSource = "XRAY";
constexpr const char* kProtocol = "VLESS + REALITY";
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;

// The core's messages about single connections.
constexpr std::string_view kNoise[] = {
    "proxy/tun: processing from",      "app/dispatcher: taking detour",           "app/dispatcher: sniffed domain",
    "transport/internet/tcp: dialing", "proxy/vless/outbound: tunneling request", "proxy/freedom: connection opened",
    "[tun -> ",
};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// How a child ended, in the words of a process error.
std::string exitText(const base::Result<base::ExitStatus>& st) {
  if (!st) return "завершён: " + st.error().msg;
  if (st->Success()) return "завершён";
  if (st->signal == 0) return base::Sprintf("завершён: exit status %d", st->code);
  const char* name = nullptr;
  switch (st->signal) {
    case SIGINT: name = "interrupt"; break;
    case SIGTERM: name = "terminated"; break;
    case SIGABRT: name = "aborted"; break;
    case SIGSEGV: name = "segmentation fault"; break;
    case 9: name = "killed"; break;  // SIGKILL, where signals exist
  }
  if (name) return base::Sprintf("завершён: signal: %s", name);
  return base::Sprintf("завершён: signal %d", st->signal);
}

std::string clock(const base::Time& t) {
  auto c = t.ToCivil();
  return base::Sprintf("%02d:%02d:%02d", c.hour, c.minute, c.second);
}

// A signal that closes once and can be waited for with a limit.
class Done {
 public:
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace

// One child with its tasks. The tasks are declared after the process and
// the notification task last, so that destruction joins the tasks first.
struct Xray::Child {
  std::unique_ptr<base::Process> proc;
  std::string cfgPath;
  Done done;
  // Whether the process has ended; signals go to it only before, under pmu,
  // so that they never reach a process that took over its identifier.
  std::mutex pmu;
  bool ended = false;
  std::atomic<bool> finished{false};  // the reaper has run its callbacks
  std::jthread outReader, errReader, reaper, notify;
};

void jsonFields(base::json::IO& io, Status& s) {
  io.field("running", s.Running);
  io.field("serverId", s.ServerID, base::json::kOmitEmpty);
  io.field("server", s.Server, base::json::kOmitEmpty);
  io.field("protocol", s.Protocol, base::json::kOmitEmpty);
  io.field("pid", s.PID, base::json::kOmitEmpty);
  io.field("since", s.Since);
  io.field("binary", s.Binary);
  io.field("lastExit", s.LastExit, base::json::kOmitEmpty);
}

const char* xrayLevel(std::string_view line) {
  std::string l = base::ToLower(line);
  if (contains(l, "[error]") || contains(l, "failed")) return journal::kError;
  if (contains(l, "[warning]")) return journal::kWarn;
  if (contains(l, "[debug]")) return journal::kDebug;
  return journal::kInfo;
}

bool xrayNoise(std::string_view line) {
  if (contains(line, "[Error]") || contains(line, "[Warning]") || contains(line, "failed")) return false;
  for (auto n : kNoise)
    if (contains(line, n)) return true;
  return false;
}

Xray::Xray(journal::Journal* j, std::string runDir, std::vector<std::string> searchIn, std::function<void()> onChange)
    : j_(j), runDir_(std::move(runDir)), searchIn_(std::move(searchIn)), onChange_(std::move(onChange)) {
  if (!onChange_) onChange_ = [] {};
}

Xray::~Xray() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  (void)Stop();
  std::vector<std::shared_ptr<Child>> all;
  {
    std::lock_guard lk(mu_);
    all = std::move(reaped_);
    if (child_) all.push_back(std::move(child_));  // survived the kill: wait for it
  }
  all.clear();  // joins every task
}

std::vector<std::string> Xray::SearchPaths() const {
  std::vector<std::string> out;
  for (const auto& dir : searchIn_) {
    out.push_back(base::JoinPath(dir, xrayExeName()));
    out.push_back(base::JoinPath(base::JoinPath(dir, "bin"), xrayExeName()));
  }
  return out;
}

Xray::Found Xray::find() const {
  for (const auto& dir : searchIn_) {
    for (std::string d : {dir, base::JoinPath(dir, "bin")}) {
      std::string p = base::JoinPath(d, xrayExeName());
      if (xrayos::isFile(p)) return {p, d};
    }
  }
  return {};
}

std::string Xray::Find() const { return find().path; }

engine::Status Xray::Status() const {
  engine::Status s;
  {
    std::lock_guard lk(mu_);
    s = st_;
  }
  s.Binary = Find();
  return s;
}

void Xray::SetOnExit(std::function<void()> f) {
  std::lock_guard lk(mu_);
  onExit_ = std::move(f);
}

base::Result<void> Xray::Start(const profile::Server& srv, const clientcfg::XrayOptions& opts) {
  std::vector<std::shared_ptr<Child>> old;  // joined after the lock is released
  std::lock_guard lk(mu_);
  if (child_) return base::Fail("Xray уже запущен, сначала отключитесь");
  std::erase_if(reaped_, [&](std::shared_ptr<Child>& c) {
    if (!c->finished) return false;
    old.push_back(std::move(c));
    return true;
  });

  Found core = find();
  if (core.path.empty())
    return base::Fail("не найден %s. Положите xray.exe и wintun.dll рядом с программой. Искали: %s", xrayExeName(),
                      base::Join(SearchPaths(), "; "));
  if (xrayos::needsWintun()) {
    if (!xrayos::isFile(base::JoinPath(core.dir, "wintun.dll")))
      j_->Add(journal::kWarn, kSource, "Рядом с %s нет wintun.dll — TUN-адаптер, скорее всего, не создастся", core.path);
  }

  auto cfg = clientcfg::Xray(srv, opts);
  if (!cfg) return base::Unexpected(cfg.error());
  if (auto r = base::MkdirAll(runDir_); !r) return base::Unexpected(r.error());
  std::string cfgPath = base::JoinPath(runDir_, "xray-client.json");
  if (auto r = base::WriteFileAtomic(cfgPath, *cfg); !r) return base::Unexpected(r.error());

  base::ProcessOptions o;
  o.argv = {core.path, "run", "-c", cfgPath};
  o.dir = core.dir;
  o.pipeStdin = o.pipeStdout = o.pipeStderr = true;
  // A group of its own, so that the break reaches it alone; no other
  // creation flag (the break needs the console the child shares).
  o.newProcessGroup = true;
  o.hideWindow = false;
  auto proc = base::Process::Start(o);
  if (!proc) {
    (void)base::RemoveFile(cfgPath);
    return base::Fail("запуск %s: %w", core.path, proc.error());
  }

  auto c = std::make_shared<Child>();
  c->proc = std::move(*proc);
  c->cfgPath = cfgPath;
  child_ = c;
  st_ = engine::Status{};
  st_.Running = true;
  st_.ServerID = srv.ID;
  st_.Server = srv.Name + " (" + srv.Host + ")";
  st_.Protocol = kProtocol;
  st_.PID = c->proc->Pid();
  st_.Since = base::Time::Now();
  j_->Add(journal::kInfo, kSource, "Запущен %s (pid %d), сервер %s, протокол %s", core.path, st_.PID, srv.Host, kProtocol);

  Child* raw = c.get();
  c->outReader = std::jthread([this, raw] { readLog(raw, false); });
  c->errReader = std::jthread([this, raw] { readLog(raw, true); });
  c->reaper = std::jthread([this, raw] { reap(raw); });
  c->notify = std::jthread([this] {
    {
      std::lock_guard l(mu_);
      if (closing_) return;
    }
    onChange_();
  });
  return {};
}

void Xray::readLog(Child* c, bool err) {
  std::string buf;
  buf.reserve(kReadChunk);
  char chunk[kReadChunk];
  size_t scanned = 0;  // bytes of buf known to hold no line end
  auto emit = [&](std::string_view line) {
    line = base::TrimSpace(line);
    if (line.empty() || xrayNoise(line)) return;
    j_->Add(xrayLevel(line), kSource, line);
  };
  for (;;) {
    auto n = err ? c->proc->ReadStderr(chunk, sizeof chunk) : c->proc->ReadStdout(chunk, sizeof chunk);
    if (!n || *n == 0) break;
    buf.append(chunk, *n);
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos; scanned = start) {
      emit(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, start);
    scanned = buf.size();
    // A line that does not fit ends the reader, like the core's own limit.
    if (buf.size() >= kMaxLine) return;
  }
  emit(buf);
}

void Xray::reap(Child* c) {
  c->outReader.join();
  c->errReader.join();
  xrayos::waitEnded(*c->proc);
  {
    std::lock_guard lk(c->pmu);
    c->ended = true;
  }
  std::string text = exitText(c->proc->Wait());

  bool closing;
  std::function<void()> onExit;
  {
    std::lock_guard lk(mu_);
    if (child_.get() == c) {
      reaped_.push_back(std::move(child_));
      st_ = engine::Status{};
      st_.LastExit = clock(base::Time::Now()) + " " + text;
      (void)base::RemoveFile(c->cfgPath);
    }
    closing = closing_;
    onExit = onExit_;
  }
  j_->Add(journal::kInfo, kSource, "Процесс xray %s", text);
  if (onExit && !closing) onExit();
  c->done.Close();
  if (!closing) onChange_();
  c->finished = true;
}

base::Result<void> Xray::Stop() {
  std::shared_ptr<Child> c;
  {
    std::lock_guard lk(mu_);
    c = child_;
  }
  if (!c) return {};
  j_->Add(journal::kInfo, kSource, "Остановка xray (pid %d)…", c->proc->Pid());
  {
    std::lock_guard lk(c->pmu);
    if (!c->ended) {
      if (auto r = interrupt(*c->proc); !r) j_->Add(journal::kDebug, kSource, "мягкая остановка не удалась: %v", r.error());
    }
  }
  {
    std::lock_guard lk(mu_);
    c->proc->CloseStdin();
  }
  if (!c->done.WaitFor(stopLimit)) {
    j_->Add(journal::kWarn, kSource, "xray не завершился за 5 с, принудительная остановка");
    {
      std::lock_guard lk(c->pmu);
      if (!c->ended) c->proc->Kill();
    }
    c->done.WaitFor(killLimit);
  }
  return {};
}

int RunXrayEngine(const std::string& configPath) {
  std::fputs("[Error] в этой сборке Xray-core не встроен\n", stderr);
  return 2;
}

}  // namespace engine
