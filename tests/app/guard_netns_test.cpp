// The protection guard through the application's own HTTP API, in process,
// inside a lab namespace: local echo services whose answers the test changes,
// a real protected process that gets frozen and resumed, route changes in the
// lab, the stand-in core for the tunnel, and the filter table in the lab.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_lab.hpp"

using namespace std::chrono_literals;
using applab::kOtherIP;
using applab::kServerIP;
using applab::Reply;
using applab::server;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// A sleeping process started from a copy of sleep(1) under the given path.
class Sleeper {
 public:
  explicit Sleeper(const std::string& path) {
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    pid_ = fork();
    if (pid_ == 0) {
      execl(path.c_str(), path.c_str(), "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until the exec is done the child is still a copy of the test.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (exe() != path && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  std::string exe() const {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec).string();
  }
  ~Sleeper() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    kill(pid_, SIGCONT);
    waitpid(pid_, nullptr, 0);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  pid_t pid() const { return pid_; }
  // The state letter of /proc/<pid>/stat ("S", "T", …).
  std::string state() const {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid_) + "/stat");
    if (!stat) return "?";
    auto close = stat->rfind(')');
    return close == std::string::npos || close + 2 >= stat->size() ? "?" : stat->substr(close + 2, 1);
  }
  // Limits stretch with the build's time factor.
  bool waitState(const std::string& want, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit * testsupport::kTimeScale;
    do {
      if (state() == want) return true;
      std::this_thread::sleep_for(2ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// A line of /proc/self/status without its key.
std::string ReadStatus(const std::string& key) {
  auto text = base::ReadFile("/proc/self/status");
  if (!text) return "";
  for (const auto& line : base::Split(*text, "\n"))
    if (base::HasPrefix(line, key + ":")) return line.substr(key.size() + 1);
  return "";
}

struct Guard : applab::AppLab {
  std::string appPath;
  std::unique_ptr<Sleeper> proc;
  std::mutex hookMu;
  std::vector<std::pair<std::string, std::string>> shields;
  std::vector<std::string> notes;

  void SetUp() override {
    AppLab::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto& g = opts.guard;
    g.ipFirst = 50ms;
    // Checks come only from wake-ups and requests, so the test decides when.
    g.ipPeriodOn = g.ipPeriodOff = 600s;
    g.wakePause = 50ms;
    g.stable = 1s;
    g.confirmLimit = 5s;
    g.refreshLimit = 10s;
    appPath = data + "/protected-app";
    proc = std::make_unique<Sleeper>(appPath);
    // A located visible IP, so that the analysis has rows.
    geo->Set(Reply{.body = R"({"country":"Germany","city":"Berlin","company":"Example Hosting"})"});
  }
  void TearDown() override {
    AppLab::TearDown();
    proc.reset();
  }

  // Protection on for the protected copy, with or without an approved IP.
  void prepareGuard(const std::string& approved, const std::function<void(prefs::Prefs&)>& more = {}) {
    prepare({server("s1", profile::kVLESSReality, true, false)}, [&](prefs::Prefs& p) {
      p.Protect = true;
      p.ApprovedIP = approved;
      p.Apps = {prefs::App{appPath, "protected-app", base::Time::Now()}};
      if (more) more(p);
    });
  }
  void startGuard() {
    startApp();
    a->SetShieldHook([this](const std::string& colour, const std::string& tip) {
      std::lock_guard lk(hookMu);
      shields.emplace_back(colour, tip);
    });
    a->SetNotify([this](const std::string& title, const std::string& text, bool warn) {
      std::lock_guard lk(hookMu);
      notes.push_back(title + "|" + text + "|" + (warn ? "warn" : "info"));
    });
  }
  std::pair<std::string, std::string> lastShield() {
    std::lock_guard lk(hookMu);
    return shields.empty() ? std::pair<std::string, std::string>{} : shields.back();
  }
  base::json::J guard() { return state()["guard"]; }
  // Waits until the guard shows the status and text (text: a part of it).
  bool waitGuard(const std::string& status, const std::string& text, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit * testsupport::kTimeScale;
    do {
      auto g = guard();
      if (g["status"] == status && g["text"].get<std::string>().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "guard is " << guard().dump();
    return false;
  }
  bool waitCheckDone(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (!guard()["checking"].get<bool>()) return true;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // What the echo services answer now (hides the fixture's own, to remember it).
  std::string echoed = kServerIP;
  void echo(const std::string& ip) {
    echoed = ip;
    AppLab::echo(ip);
  }
  // One refresh as the page asks for it, waited for until the guard shows
  // the answer. A check already under way makes the request return at once,
  // so it is waited out first.
  void refresh() {
    ASSERT_TRUE(waitCheckDone());
    ASSERT_EQ(post("/api/ip/refresh").first, 200);
    auto deadline = std::chrono::steady_clock::now() + 10s * testsupport::kTimeScale;
    for (;;) {
      auto g = guard();
      if (!g["checking"].get<bool>() && g["ip"]["ip"] == echoed) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << g.dump();
      std::this_thread::sleep_for(10ms);
    }
  }
  size_t count(const std::string& part) {
    size_t n = 0;
    for (const auto& l : journal())
      if (l.find(part) != std::string::npos) n++;
    return n;
  }
};

TEST_F(Guard, ApproveFreezeAndUnfreezeAfterStableConfirmedIP) {
  prepareGuard("");
  startGuard();
  // Protection on without an approved IP: an alert, nothing frozen.
  ASSERT_TRUE(waitGuard("alert", "IP не одобрен — одобрите его на вкладке «Анализ IP»"));
  EXPECT_FALSE(guard().contains("frozen"));
  EXPECT_NE(proc->state(), "T");

  auto [code, body] = post("/api/protect/approve");
  ASSERT_EQ(code, 200) << body;
  EXPECT_EQ(base::json::Parse(body).value()["ip"], kServerIP);
  EXPECT_EQ(a->Prefs->Get().ApprovedIP, kServerIP);
  ASSERT_TRUE(waitGuard("on", "Защита включена"));
  EXPECT_EQ(lastShield(), (std::pair<std::string, std::string>{"green", "QUARN VPN — защита включена"}));
  EXPECT_TRUE(waitJournal("INFO [GUARD] Согласованный IP: 203.0.113.5"));
  EXPECT_TRUE(waitJournal("INFO [GUARD] Защита включена, видимый IP 203.0.113.5 согласован"));

  // The analysis of the located IP is in the view.
  refresh();
  auto g = guard();
  ASSERT_TRUE(g.contains("rows")) << g.dump();
  EXPECT_GT(g["rows"].size(), 5u);
  EXPECT_GE(g["rating"].get<int>(), 0);
  EXPECT_LE(g["rating"].get<int>(), 100);
  EXPECT_EQ(g["ip"]["ip"], kServerIP);

  // Another IP: frozen in the same check.
  echo(kOtherIP);
  refresh();
  EXPECT_EQ(proc->state(), "T");
  g = guard();
  EXPECT_EQ(g["status"], "alert");
  EXPECT_EQ(g["text"], "Внимание! Видимый IP 198.51.100.7 не совпадает с согласованным 203.0.113.5");
  EXPECT_EQ(g["frozen"], (base::json::J{{"protected-app", 1}}));
  EXPECT_FALSE(g.contains("unfreezeAt"));
  EXPECT_EQ(lastShield().first, "yellow");
  EXPECT_EQ(lastShield().second,
            "QUARN VPN — внимание! Видимый IP 198.51.100.7 не совпадает с согласованным 203.0.113.5");
  EXPECT_EQ(count("WARN [GUARD] Заморожено процессов: 1 (protected-app ×1)"), 1u);
  {
    std::lock_guard lk(hookMu);
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(),
              "QUARN VPN: внимание|Внимание! Видимый IP 198.51.100.7 не совпадает с согласованным 203.0.113.5|warn");
  }

  // The approved IP again: yellow "восстановление связи", still frozen until
  // the stable period has passed and the confirming check agrees.
  echo(kServerIP);
  auto seenAt = base::Time::Now();
  refresh();
  g = guard();
  EXPECT_EQ(g["status"], "on");
  EXPECT_EQ(proc->state(), "T");
  EXPECT_EQ(lastShield(), (std::pair<std::string, std::string>{"yellow", "QUARN VPN — восстановление связи"}));
  ASSERT_TRUE(g.contains("unfreezeAt")) << g.dump();
  base::Time at;
  ASSERT_TRUE(base::json::Decode(g["unfreezeAt"], at));
  EXPECT_GE(at.utc, seenAt.utc + 900ms);
  EXPECT_LE(at.utc, seenAt.utc + 1s + 1s * testsupport::kTimeScale);
  EXPECT_TRUE(waitJournal("INFO [GUARD] Видимый IP снова согласован — разморозка через 1 с, после повторной проверки"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(proc->state(), "T") << "unfrozen before the stable period";

  ASSERT_TRUE(proc->waitState("S", 5s));
  EXPECT_TRUE(waitJournal(
      "INFO [GUARD] Связь устойчива 1 с, IP 203.0.113.5 подтверждён повторно — программы разморожены (1 процессов)"));
  ASSERT_TRUE(waitGuard("on", "Защита включена"));
  EXPECT_FALSE(guard().contains("frozen"));
  EXPECT_EQ(lastShield(), (std::pair<std::string, std::string>{"green", "QUARN VPN — защита включена"}));
}

TEST_F(Guard, FailedConfirmationKeepsProgramsFrozen) {
  prepareGuard(kServerIP);
  startGuard();
  ASSERT_TRUE(waitGuard("on", "Защита включена"));
  echo(kOtherIP);
  refresh();
  ASSERT_EQ(proc->state(), "T");
  echo(kServerIP);
  refresh();
  ASSERT_EQ(guard()["status"], "on");
  // The confirming check sees another IP again.
  echo(kOtherIP);
  EXPECT_TRUE(waitJournal("WARN [GUARD] Повторная проверка перед разморозкой не пройдена (<nil> 198.51.100.7) — "
                          "программы остаются замороженными",
                          5s * testsupport::kTimeScale));
  EXPECT_TRUE(waitGuard("alert", "не совпадает с согласованным"));
  EXPECT_EQ(proc->state(), "T");
  EXPECT_FALSE(guard().contains("unfreezeAt"));

  // Protection off while frozen: everything resumed at once, red shield.
  auto [code, body] = post("/api/protect", R"({"on":false})");
  ASSERT_EQ(code, 200) << body;
  EXPECT_NE(proc->state(), "T");
  auto g = guard();
  EXPECT_EQ(g["status"], "off");
  EXPECT_EQ(g["text"], "Защита выключена");
  EXPECT_FALSE(g.contains("frozen"));
  EXPECT_EQ(lastShield(), (std::pair<std::string, std::string>{"red", "QUARN VPN — защита выключена"}));
  EXPECT_TRUE(waitJournal("INFO [GUARD] Защита выключена — программы разморожены (1 процессов)"));
  EXPECT_TRUE(waitJournal("INFO [USER] Нажата кнопка «Выключить защиту»"));
  EXPECT_FALSE(a->Prefs->Get().Protect);
}

TEST_F(Guard, RouteChangeFreezesWithinOneTick) {
  prepareGuard(kServerIP);
  startGuard();
  ASSERT_TRUE(waitGuard("on", "Защита включена"));
  ASSERT_NE(proc->state(), "T");

  auto t0 = std::chrono::steady_clock::now();
  lab->Must("ip route add default via " + lab->PeerIPv4(2) + " dev hw1 metric 50");
  ASSERT_TRUE(proc->waitState("T", 2s));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // One tick of the watch plus a little (stretched for slow builds).
  EXPECT_LE(took, (300ms + 20ms) * testsupport::kTimeScale) << took.count() << " ms";
  std::printf("route change to frozen: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(waitJournal("WARN [GUARD] Изменился маршрут в интернет — программы заморожены до проверки IP"));
  EXPECT_TRUE(waitJournal("DEBUG [GUARD] маршруты: "));

  // The woken IP monitor settles the doubt; the approved IP starts the wait
  // and the confirming check unfreezes.
  ASSERT_TRUE(proc->waitState("S", 6s));
  EXPECT_TRUE(waitGuard("on", "Защита включена"));
  EXPECT_EQ(count("WARN [GUARD] Внимание! изменилась сеть — проверяю IP"), 1u);
}

TEST_F(Guard, TunnelFailureFreezesAndFiltersFollowTheConnection) {
  std::string gone = data + "/gone-app";
  prepareGuard(kServerIP, [&](prefs::Prefs& p) {
    p.KillSwitch = true;
    p.Apps.push_back(prefs::App{gone, "gone-app", base::Time::Now()});
  });
  startGuard();
  ASSERT_TRUE(waitGuard("on", "Защита включена"));
  // At start the VPN is not wanted: no filters, nothing journalled.
  EXPECT_EQ(count("[FILTER]"), 0u);
  EXPECT_FALSE(state()["filters"]["active"].get<bool>());

  auto [code, body] = post("/api/xray/start", R"({"id":"s1"})");
  ASSERT_EQ(code, 200) << body;
  ASSERT_TRUE(waitCoreUp());
  ASSERT_TRUE(waitJournal("INFO [FILTER] Сетевые фильтры: "));
  // The core makes its link a moment after it started; the next tick sees it.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!state()["filters"]["tunnel"].get<bool>() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  auto f = state()["filters"];
  EXPECT_TRUE(f["active"].get<bool>());
  EXPECT_TRUE(f["killSwitch"].get<bool>());
  EXPECT_TRUE(f["tunnel"].get<bool>()) << f.dump();
  EXPECT_FALSE(f.contains("error")) << f.dump();
  EXPECT_NE(lab->Exec("nft list tables").out.find("quarn_vpn"), std::string::npos);
  // The program whose file is gone is reported; the other one is filtered.
  EXPECT_EQ(f["apps"], 1) << f.dump();
  ASSERT_EQ(f["missing"].size(), 1u) << f.dump();
  EXPECT_TRUE(base::EqualFold(f["missing"][0].get<std::string>(), gone)) << f.dump();
  EXPECT_GE(count("WARN [FILTER] Не найдены на диске (фильтр не поставлен): "), 1u);

  // The core dies while the VPN is wanted: within a tick an alert and freezing.
  ASSERT_GT(a->Xray->Status().PID, 0);
  kill(a->Xray->Status().PID, SIGKILL);
  ASSERT_TRUE(proc->waitState("T", 3s));
  EXPECT_TRUE(waitGuard("alert", "Внимание! Сбой VPN: туннель остановился"));
  EXPECT_TRUE(waitJournal("ERROR [GUARD] Сбой VPN: туннель остановился без команды пользователя"));

  // Disconnecting removes the filters once; the failure is cleared.
  ASSERT_EQ(post("/api/xray/stop").first, 200);
  EXPECT_TRUE(waitJournal("INFO [FILTER] Сетевые фильтры: фильтров нет"));
  EXPECT_FALSE(state()["filters"]["active"].get<bool>());
  EXPECT_EQ(lab->Exec("nft list tables").out.find("quarn_vpn"), std::string::npos);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(count("INFO [FILTER] Сетевые фильтры: фильтров нет"), 1u);
  // "VPN выключен" keeps them frozen until the next check shows the approved IP.
  ASSERT_TRUE(proc->waitState("S", 6s));
}

// While connected the guard keeps IPv6 off: a network manager that switches
// it on again and an adapter plugged in are switched off within a tick, and
// disconnecting brings all of them back with their static addresses.
TEST_F(Guard, IPv6StaysOffWhileConnected) {
  prepareGuard(kServerIP);
  startGuard();
  ASSERT_TRUE(waitGuard("on", "Защита включена"));
  auto [code, body] = post("/api/xray/start", R"({"id":"s1"})");
  ASSERT_EQ(code, 200) << body;
  ASSERT_TRUE(waitCoreUp());
  ASSERT_TRUE(waitJournal("INFO [IPV6] Отключаю IPv6 на адаптерах: hw0, hw1"));
  ASSERT_TRUE(applab::waitUntil([&] { return sysctl("hw0") == "1" && sysctl("hw1") == "1"; }, 5s));

  struct Change {
    const char* name;
    std::string cmd, link;
  } changes[] = {
      {"switched on again", "echo 0 > /proc/sys/net/ipv6/conf/hw0/disable_ipv6", "hw0"},
      {"plugged in", "ip link add hw2 type veth peer name hw2p netns " + lab->Peer() + " && ip link set hw2 up", "hw2"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    lab->Must(c.cmd);
    ASSERT_TRUE(applab::waitUntil([&] { return sysctl(c.link) == "1"; }, 3s * testsupport::kTimeScale));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // One tick of the watch plus the time to read the sysctl from here.
    EXPECT_LE(took, (300ms + 150ms) * testsupport::kTimeScale) << took.count() << " ms";
    EXPECT_TRUE(waitJournal("WARN [IPV6] IPv6 снова включён на адаптерах: " + c.link + " — отключаю"));
    EXPECT_TRUE(waitJournal("INFO [IPV6] IPv6 снова отключён на адаптерах: " + c.link));
  }

  ASSERT_EQ(post("/api/xray/stop").first, 200);
  EXPECT_TRUE(applab::waitUntil(
      [&] { return sysctl("hw0") == "0" && sysctl("hw1") == "0" && sysctl("hw2") == "0"; }, 5s));
  EXPECT_TRUE(waitJournal("INFO [IPV6] IPv6 возвращён на адаптеры: hw0, hw1, hw2"));
  EXPECT_NE(lab->Exec("ip -6 addr show dev hw0").out.find("2001:db8:1::2/64"), std::string::npos);
  // Released: switched on by hand now, it stays on.
  lab->Must("echo 1 > /proc/sys/net/ipv6/conf/hw2/disable_ipv6 && echo 0 > /proc/sys/net/ipv6/conf/hw2/disable_ipv6");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(sysctl("hw2"), "0");
}

TEST_F(Guard, LeftoversResumedAtStartAndBadRequestsRefused) {
  prepareGuard(kServerIP);
  // An earlier run was killed while it held the program suspended.
  ASSERT_EQ(kill(proc->pid(), SIGSTOP), 0);
  ASSERT_TRUE(proc->waitState("T", 2s));
  startGuard();
  EXPECT_TRUE(proc->waitState("S", 2s));
  EXPECT_TRUE(waitJournal("DEBUG [GUARD] Сняты паузы, оставшиеся с прошлого запуска: 1 процессов"));

  auto before = a->Prefs->Get();
  struct Case {
    const char* path;
    const char* body;
  } bad[] = {
      {"/api/prefs", "[1,2]"},
      {"/api/prefs", R"({"killSwitch":"yes","sound":false})"},
      {"/api/prefs", R"({"protocol":5})"},
      {"/api/prefs", "{not json"},
      {"/api/apps/remove", "{}"},
      {"/api/apps/remove", R"({"path":7})"},
      {"/api/protect", R"({"on":"yes"})"},
  };
  for (const auto& c : bad) {
    auto [code, body] = post(c.path, c.body);
    EXPECT_EQ(code, 400) << c.path << " " << c.body << " -> " << body;
  }
  auto after = a->Prefs->Get();
  EXPECT_EQ(base::json::Marshal(after), base::json::Marshal(before));

  // A good change: the kill switch is journalled, an unknown protocol ignored.
  auto [code, body] = post("/api/prefs", R"({"killSwitch":true,"sound":false,"protocol":"carrier-pigeon"})");
  ASSERT_EQ(code, 200) << body;
  EXPECT_TRUE(a->Prefs->Get().KillSwitch);
  EXPECT_FALSE(a->Prefs->Get().Sound);
  EXPECT_EQ(a->Prefs->Get().Protocol, "auto");
  EXPECT_TRUE(waitJournal("INFO [USER] Блокировать весь интернет при сбое VPN: true"));

  std::tie(code, body) = post("/api/apps/remove", base::json::Dump(base::json::J{{"path", appPath}}));
  ASSERT_EQ(code, 200) << body;
  EXPECT_TRUE(a->Prefs->Get().Apps.empty());
  EXPECT_TRUE(waitJournal("INFO [GUARD] Убрана защищаемая программа: " + appPath));
}

// Every refresh runs on a task of its own; an ended task that is never
// joined keeps its stack mapped, so over a long run they would pile up.
TEST_F(Guard, FinishedRefreshTasksDoNotPileUp) {
  prepareGuard(kServerIP);
  startGuard();
  ASSERT_TRUE(waitGuard("on", "Защита включена"));
  auto mappedKB = [] { return std::stol(std::string(base::TrimSpace(ReadStatus("VmSize")))); };
  refresh();
  long before = mappedKB();
  for (int i = 0; i < 30; i++) refresh();
  // 30 stacks of 8 MB would be 240 MB.
  EXPECT_LT(mappedKB(), before + 64 * 1024) << "mapped before: " << before << " kB";
}

TEST_F(Guard, ShutdownResumesAndRemovesTheFilters) {
  prepareGuard(kServerIP, [](prefs::Prefs& p) { p.KillSwitch = true; });
  startGuard();
  ASSERT_TRUE(waitGuard("on", "Защита включена"));
  ASSERT_EQ(post("/api/xray/start", R"({"id":"s1"})").first, 200);
  ASSERT_TRUE(waitCoreUp());
  ASSERT_NE(lab->Exec("nft list tables").out.find("quarn_vpn"), std::string::npos);
  echo(kOtherIP);
  refresh();
  ASSERT_EQ(proc->state(), "T");

  a->Shutdown();
  EXPECT_TRUE(proc->waitState("S", 2s));
  // The stopped core must not look like a failed tunnel to a guard that
  // still ticks: nothing is frozen or filtered again.
  std::this_thread::sleep_for(1s);
  EXPECT_NE(proc->state(), "T");
  EXPECT_EQ(lab->Exec("nft list tables").out.find("quarn_vpn"), std::string::npos);
  EXPECT_FALSE(a->Xray->Status().Running);
  auto lines = journal();
  auto resumed = std::find(lines.begin(), lines.end(), "INFO [GUARD] Выход — программы разморожены (1 процессов)");
  auto bye = std::find(lines.begin(), lines.end(), "INFO [APP] Выход");
  EXPECT_NE(resumed, lines.end());
  EXPECT_NE(bye, lines.end());
  EXPECT_LT(resumed, bye);
}

}  // namespace
