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
#include "engine/host.hpp"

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
// Why the elevated program must not run the core at this path, or empty when
// it may. inProgramFolder: the path lies in the program's own folder.
std::string unsafeCore(const std::string& path, bool inProgramFolder);
}  // namespace xrayos

namespace {

constexpr const char* kSource = "XRAY";
constexpr const char* kProtocol = "VLESS + REALITY";
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;
constexpr const char* kWintunSource =
    "Скачайте архив с https://www.wintun.net и положите из него bin\\amd64\\wintun.dll в ту же папку";

// Where a user gets the proxy core (and on Windows the tunnel driver) and
// where they go.
std::string whereToGetCore() {
  if (xrayos::needsWintun())
    return "Скачайте ядро Xray для Windows (Xray-windows-64.zip) со страницы выпусков "
           "https://github.com/XTLS/Xray-core/releases, а wintun.dll — с https://www.wintun.net (из архива "
           "bin\\amd64\\wintun.dll), и положите xray.exe и wintun.dll рядом с quarn-vpn.exe";
  return "Скачайте ядро Xray для Linux (Xray-linux-64.zip) со страницы выпусков "
         "https://github.com/XTLS/Xray-core/releases и положите файл xray рядом с программой или в её папку данных";
}

// The core's messages about single connections.
constexpr std::string_view kNoise[] = {
    "proxy/tun: processing from",      "app/dispatcher: taking detour",           "app/dispatcher: sniffed domain",
    "transport/internet/tcp: dialing", "proxy/vless/outbound: tunneling request", "proxy/freedom: connection opened",
    "[tun -> ",
};

// More of the real core's messages about single queries and connections
// (Xray-core 26.x): they name the sites and hosts being reached and come
// for every connection, so "failed" in them keeps none of them (the ones
// that show a broken tunnel are explained and folded, see xrayExplain).
constexpr std::string_view kQueryNoise[] = {
    // the DNS module, one line per query
    "app/dns: ",  // with one of kDNSQuery below
    // the DNS outbound and the inbounds
    "proxy/dns: ",
    "proxy/dokodemo: received request",
    "proxy/dokodemo: processing connection",
    "proxy/socks: TCP Connect request",
    "proxy/socks: client UDP",
    "proxy/socks: not a valid UDP",
    "proxy/tun: dropped quickly closed connection",
    "proxy/http: request to",
    // dispatching and dialing
    "app/dispatcher: default route for",
    "app/dispatcher: Hit route rule",
    "app/dispatcher: taking platform initialized detour",
    "app/dispatcher: fake dns got domain",
    "app/dispatcher: Using sniffer",
    "app/proxyman/outbound: target: ",
    "app/proxyman/outbound: failed to resolve ip for target",
    "app/proxyman/outbound: proxying to",
    "transport/internet: dialing to",
    "transport/internet/udp: establishing new connection",
    "transport/internet/udp: dispatch request",
    "transport/internet/udp: failed to handle UDP input",
    "proxy/freedom: dialing to",
    "proxy/freedom: blocked target",
    "proxy/freedom: closed blackholed connection",
    "proxy/freedom: failed to get IP address for domain",
    "common/mux: received request for",
    "common/mux: dispatching request to",
    "common/mux: XUDP ",
    "common/mux: failed to",
    "common/mux: session ",
    // the server's side of a connection
    "proxy/vless/inbound: firstLen",
    "proxy/vless/inbound: received request for",
    // Vision's traffic shaping (debug)
    "proxy: Xtls",
    "proxy: ReshapeMultiBuffer",
    "proxy: CopyRawConn",
};

// The DNS module's per-query texts (after "app/dns: ").
constexpr std::string_view kDNSQuery[] = {
    "querying DNS for",
    "querying: ",
    "got answer",
    "cache HIT",
    "cache OPTIMISTE",
    "Querying IP for",
    " IP(s) for domain",
    "domain replaced",
    "failed to lookup ip for domain",
    "will use DNS in order",
    "matches following rules",
    "skip DNS resolution for domain",
    "matched at server",
    "failed to build dns query",
    "failed to retrieve response for",
    "failed to handle DOH response",
    "failed to parse",
    "record not found",
    "A fake ip request",
    "found replaced domain",
};

// Outbounds that reach the sites themselves: their failures concern one
// site, not the tunnel.
constexpr std::string_view kSiteOutbounds[] = {"proxy/freedom", "proxy/blackhole", "proxy/dns"};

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
  // The journal side of the output, shared by both readers, and how many
  // readers still run (the last writes the counts).
  std::unique_ptr<XrayLog> log;
  std::atomic<int> readers{2};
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

namespace {

// The line without the core's time stamp ("2026/12/17 04:03:51.862128 ").
std::string_view withoutStamp(std::string_view line) {
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; i++)
      if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
    return true;
  };
  // YYYY/MM/DD HH:MM:SS
  if (line.size() < 20 || !digits(0, 4) || line[4] != '/' || !digits(5, 2) || line[7] != '/' || !digits(8, 2) ||
      line[10] != ' ' || !digits(11, 2) || line[13] != ':' || !digits(14, 2) || line[16] != ':' || !digits(17, 2))
    return line;
  size_t i = 19;
  if (i < line.size() && line[i] == '.') {
    i++;
    while (digits(i, 1)) i++;
  }
  if (i >= line.size() || line[i] != ' ') return line;
  return base::TrimSpace(line.substr(i));
}

// An access log line: "from <source> accepted|rejected <destination> ...".
bool accessLine(std::string_view line) {
  line = withoutStamp(line);
  return base::HasPrefix(line, "from ") && (contains(line, " accepted ") || contains(line, " rejected "));
}

// The explanations of the common failures, in the order they are tried.
struct Explanation {
  const char* level;
  const char* text;
};

// The line concerns the tunnel's own connection to the server.
bool tunnelLine(std::string_view l) {
  return contains(l, "proxy/vless/outbound") || contains(l, "transport/internet/reality");
}

Explanation explain(std::string_view l) {
  // The client: the server did not recognise our REALITY hello and handed
  // the connection to its cover site. Its real certificate is refused, or,
  // when it does not verify for the name, the x509 check fails.
  if (contains(l, "REALITY: received real certificate") ||
      (contains(l, "REALITY: processed invalid connection") && !contains(l, "processed invalid connection from")) ||
      (tunnelLine(l) && contains(l, "x509: ")))
    return {journal::kError,
            "Сервер не принял ключ REALITY: открытый ключ, short id или имя сайта (SNI) в профиле не совпадают с "
            "сервером, и вместо VPN отвечает сайт-прикрытие. Обновите профиль с сервера"};
  // The server: a hello it could not authenticate.
  if (contains(l, "REALITY: processed invalid connection from"))
    return {journal::kWarn,
            "Сервер отклонил REALITY-подключение: у клиента неверный открытый ключ, short id или имя сайта (SNI) "
            "(или это чужая проверка сервера)"};
  // The server: the client's id is not among its clients.
  if (contains(l, "invalid request user id"))
    return {journal::kError,
            "Сервер не знает идентификатор клиента (UUID): клиент удалён на сервере или профиль устарел. Обновите "
            "профиль с сервера"};
  // Dialing the server failed (every retry of one connection).
  if (!tunnelLine(l) || !(contains(l, "failed to find an available destination") || contains(l, "dial tcp")))
    return {nullptr, ""};
  if (contains(l, "connection refused") || contains(l, "actively refused"))
    return {journal::kError,
            "Сервер отказывает в соединении (connection refused): Xray на сервере не запущен или в профиле неверный "
            "порт"};
  if (contains(l, "i/o timeout") || contains(l, "timed out") || contains(l, "did not properly respond"))
    return {journal::kError,
            "Сервер не отвечает (истекло время ожидания): сервер выключен, адрес в профиле неверен или соединение "
            "с ним блокируется по пути"};
  if (contains(l, "no such host"))
    return {journal::kError, "Не удаётся найти адрес сервера по имени (DNS): проверьте имя сервера в профиле и сеть"};
  if (contains(l, "network is unreachable") || contains(l, "no route to host"))
    return {journal::kError, "Нет маршрута до сервера (сеть недоступна): проверьте подключение к интернету"};
  return {nullptr, ""};
}

// "раз" or "раза" after the number.
const char* times(int n) {
  int t = n % 100, u = n % 10;
  if (t >= 12 && t <= 14) return "раз";
  return u >= 2 && u <= 4 ? "раза" : "раз";
}

}  // namespace

bool xrayNoise(std::string_view line) {
  if (contains(line, "[Error]") || contains(line, "[Warning]")) return false;
  if (!contains(line, "failed"))
    for (auto n : kNoise)
      if (contains(line, n)) return true;
  if (accessLine(line)) return true;
  for (auto n : kQueryNoise) {
    if (!contains(line, n)) continue;
    if (n != "app/dns: ") return true;
    for (auto q : kDNSQuery)
      if (contains(line, q)) return true;
  }
  // A connection to a site that failed, not the tunnel.
  if (contains(line, "failed to process outbound traffic") && !tunnelLine(line))
    for (auto n : kSiteOutbounds)
      if (contains(line, n)) return true;
  return false;
}

std::string xrayExplain(std::string_view line) { return explain(line).text; }

std::string xrayFoldKey(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    size_t end = line.find(' ', i);
    if (end == std::string_view::npos) end = line.size();
    std::string_view word = line.substr(i, end - i);
    // A connection id ("[3590603642]") goes with its blank: the same
    // message comes with and without one.
    if (word.size() > 2 && word.front() == '[' && word.back() == ']' &&
        word.substr(1, word.size() - 2).find_first_not_of("0123456789") == std::string_view::npos) {
      i = end + 1;
      continue;
    }
    // The word's core, without the brackets and punctuation around it.
    size_t a = 0, b = word.size();
    while (a < b && std::string_view("[(<{\"'").find(word[a]) != std::string_view::npos) a++;
    while (b > a && std::string_view("])>}\"',;:.").find(word[b - 1]) != std::string_view::npos) b--;
    std::string_view core = word.substr(a, b - a);
    bool variable = false;
    for (char ch : core)
      if ((ch >= '0' && ch <= '9') || ch == '.') variable = true;
    if (variable) {
      out.append(word.substr(0, a));
      out += '#';
      out.append(word.substr(b));
    } else {
      out.append(word);
    }
    if (end < line.size()) out += ' ';
    i = end + 1;
  }
  return out;
}

XrayLog::XrayLog(journal::Journal* j, std::chrono::seconds window, Clock now)
    : j_(j), window_(window), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void XrayLog::expire(std::chrono::steady_clock::time_point now, bool all, std::vector<Out>& out) {
  std::erase_if(kinds_, [&](const Kind& k) {
    if (!all && now - k.first < window_) return false;
    if (k.counted && k.repeats > 0) {
      auto span = std::chrono::ceil<std::chrono::seconds>(k.last - k.first).count();
      if (span < 1) span = 1;
      out.push_back({k.level, base::Sprintf("%s (повторилось ещё %d %s за %d с)", k.text, k.repeats, times(k.repeats),
                                            static_cast<int>(span))});
    }
    return true;
  });
}

void XrayLog::fold(std::string key, std::string_view text, const char* level, bool counted,
                   std::chrono::steady_clock::time_point now, std::vector<Out>& out) {
  constexpr size_t kMaxKinds = 256;  // beyond this, lines are written as they come
  for (auto& k : kinds_) {
    if (k.key != key) continue;
    k.repeats++;
    k.last = now;
    return;
  }
  out.push_back({level, std::string(text)});
  if (kinds_.size() < kMaxKinds)
    kinds_.push_back(Kind{std::move(key), std::string(withoutStamp(text)), level, counted, now, now, 0});
}

std::string XrayLog::Explained() {
  std::lock_guard lk(mu_);
  return explained_;
}

void XrayLog::Line(std::string_view line) {
  line = base::TrimSpace(line);
  std::vector<Out> out;
  {
    std::lock_guard lk(mu_);
    auto now = now_();
    expire(now, false, out);
    if (!line.empty()) {
      auto why = explain(line);
      if (why.level) {
        explained_ = why.text;
        fold(xrayFoldKey(withoutStamp(line)), line, xrayLevel(line), true, now, out);
        fold(std::string("\x01") + why.text, why.text, why.level, false, now, out);
      } else if (!xrayNoise(line)) {
        fold(xrayFoldKey(withoutStamp(line)), line, xrayLevel(line), true, now, out);
      }
    }
  }
  for (auto& o : out) j_->Add(o.level, kSource, o.text);
}

void XrayLog::Flush() {
  std::vector<Out> out;
  {
    std::lock_guard lk(mu_);
    expire({}, true, out);
  }
  for (auto& o : out) j_->Add(o.level, kSource, o.text);
}

Xray::Xray(journal::Journal* j, std::string runDir, std::vector<std::string> searchIn, std::function<void()> onChange)
    : j_(j), runDir_(std::move(runDir)), searchIn_(std::move(searchIn)), onChange_(std::move(onChange)) {
  if (!onChange_) onChange_ = [] {};
  elevated = IsAdmin;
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

Xray::Found Xray::find(std::vector<std::string>* skipped) const {
  const bool admin = elevated && elevated();
  for (size_t i = 0; i < searchIn_.size(); i++) {
    for (std::string d : {searchIn_[i], base::JoinPath(searchIn_[i], "bin")}) {
      std::string p = base::JoinPath(d, xrayExeName());
      if (!xrayos::isFile(p)) continue;
      // Elevated, a core that someone without those rights could have put
      // there or could replace is never run.
      if (admin) {
        std::string why = xrayos::unsafeCore(p, i == 0);
        if (!why.empty()) {
          if (skipped) skipped->push_back(base::Sprintf("Пропущен %s: %s", p, why));
          continue;
        }
      }
      return {p, d};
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

std::string Xray::Explained() const {
  std::shared_ptr<Child> c;
  {
    std::lock_guard lk(mu_);
    c = child_;
  }
  return c ? c->log->Explained() : std::string();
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

  std::vector<std::string> skipped;
  Found core = find(&skipped);
  for (const auto& line : skipped) j_->Add(journal::kWarn, kSource, "%s", line);
  if (core.path.empty())
    return base::Fail("не найден %s. %s. Искали: %s", xrayExeName(), whereToGetCore(),
                      base::Join(SearchPaths(), "; "));
  if (xrayos::needsWintun()) {
    if (!xrayos::isFile(base::JoinPath(core.dir, "wintun.dll")))
      j_->Add(journal::kWarn, kSource, "Рядом с %s нет wintun.dll — TUN-адаптер, скорее всего, не создастся. %s", core.path,
              kWintunSource);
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
  c->log = std::make_unique<XrayLog>(j_, logWindow);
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
  XrayLog& log = *c->log;
  std::string buf;
  buf.reserve(kReadChunk);
  char chunk[kReadChunk];
  size_t scanned = 0;  // bytes of buf known to hold no line end
  bool tooLong = false;
  for (;;) {
    auto n = err ? c->proc->ReadStderr(chunk, sizeof chunk) : c->proc->ReadStdout(chunk, sizeof chunk);
    if (!n || *n == 0) break;
    buf.append(chunk, *n);
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos; scanned = start) {
      log.Line(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, start);
    scanned = buf.size();
    // A line that does not fit ends the reader, like the core's own limit.
    if (buf.size() >= kMaxLine) {
      tooLong = true;
      break;
    }
  }
  if (!tooLong) log.Line(buf);
  if (--c->readers == 0) log.Flush();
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
