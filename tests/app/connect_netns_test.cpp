// Connection control through the application's own HTTP API, in process,
// with the stand-in proxy core as a real child and the local HTTPS echo,
// geolocation and DNS services; everything runs inside a network namespace
// made by the test (root only; skipped without), so the core's TUN link, its
// routes and the IPv6 switch never touch the machine's own network.
#include <signal.h>
#include <sys/stat.h>

#include "app_lab.hpp"

namespace fs = std::filesystem;
using testsupport::NetLab;
using testenv::Reply;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

using applab::kOtherIP;
using applab::kServerIP;
using Connection = applab::AppLab;
using applab::server;

// The position of the first line containing part, or npos.
size_t at(const Strings& lines, const std::string& part) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(part) != std::string::npos) return i;
  return std::string::npos;
}


// Makes every AmneziaWG start in the lab fail: a link of another kind holds
// the adapter's name, so the adapter cannot be made. (A working AmneziaWG
// start would pass the probe here: the echo services answer the server's
// address whatever the way out.)
void blockAWGAdapter(const NetLab& lab) { lab.Must("ip link add quarnawg type veth peer name quarnawgx"); }

}  // namespace

TEST_F(Connection, ConnectAndDisconnectInOrder) {
  prepare({server("s1", profile::kVLESSReality, true, true)});
  startApp();
  // A link left by a crashed core is removed before the start.
  lab->Must("ip tuntap add quarn0 mode tun");
  auto t0 = std::chrono::steady_clock::now();
  auto [code, body] = post("/api/xray/start", R"({"id":"s1"})");
  ASSERT_EQ(code, 200) << body;
  EXPECT_EQ(body, "{\"ok\":true}\n");

  auto lines = journal();
  size_t want = at(lines, "INFO [USER] Подключение: 203.0.113.5, протокол VLESS + REALITY");
  size_t ipv6 = at(lines, "INFO [IPV6] Отключаю IPv6 на адаптерах: hw0, hw1");
  size_t prep = at(lines, "INFO [APP] Подготовка (IPv6) заняла ");
  size_t stale = at(lines, "WARN [XRAY] Удалён оставшийся с прошлого раза адаптер quarn0 (quarn0) — иначе туннель не создастся");
  size_t run = at(lines, "INFO [XRAY] Запущен ");
  EXPECT_LT(prep, stale);
  EXPECT_LT(stale, run);
  size_t up = at(lines, "INFO [APP] Туннель запущен за ");
  ASSERT_NE(up, std::string::npos) << base::Join(lines, "\n");
  EXPECT_LT(want, ipv6);
  EXPECT_LT(ipv6, prep);
  EXPECT_LT(prep, run);
  EXPECT_LT(run, up);
  EXPECT_NE(at(lines, "INFO [APP] IPv6: отключён на всех адаптерах"), std::string::npos);

  auto st = state();
  EXPECT_EQ(st["xray"]["running"], true);
  EXPECT_EQ(st["xray"]["serverId"], "s1");
  EXPECT_EQ(st["xray"]["server"], "Мой сервер (203.0.113.5)");
  EXPECT_EQ(st["xray"]["protocol"], "VLESS + REALITY");
  EXPECT_GT(st["xray"]["pid"].get<int>(), 0);
  EXPECT_EQ(st["xray"]["binary"], data + "/xray");
  EXPECT_EQ(st["ipv6Off"], true);
  EXPECT_EQ(sysctl("hw0"), "1");
  // The configuration exists while the core runs, for the owner only.
  struct stat sb{};
  ASSERT_EQ(::stat(config().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The core's link with its half-default routes.
  ASSERT_TRUE(waitJournal("[CHECK] Туннель работает: внешний IP 203.0.113.5 (" + e1->NamedURL("e1.quarn.test") + ")"));
  ASSERT_TRUE(waitCoreUp());
  EXPECT_NE(lab->IfIndex("quarn0"), -1);
  auto routes = lab->Exec("ip -4 route show dev quarn0").out;
  EXPECT_NE(routes.find("0.0.0.0/1"), std::string::npos) << routes;
  EXPECT_NE(routes.find("128.0.0.0/1"), std::string::npos) << routes;
  RecordProperty("connect_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - t0).count()));

  auto [code2, body2] = post("/api/xray/stop");
  EXPECT_EQ(code2, 200) << body2;
  ASSERT_TRUE(waitIdle());
  st = state();
  EXPECT_EQ(st["xray"]["running"], false);
  EXPECT_TRUE(base::HasSuffix(st["xray"]["lastExit"].get<std::string>(), " завершён")) << st["xray"];
  EXPECT_EQ(st["xray"]["since"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_EQ(st["ipv6Off"], false);
  EXPECT_EQ(sysctl("hw0"), "0");
  EXPECT_EQ(lab->IfIndex("quarn0"), -1);
  lines = journal();
  EXPECT_LT(at(lines, "INFO [USER] Нажата кнопка «Отключить»"), at(lines, "INFO [IPV6] IPv6 возвращён на адаптеры: hw0, hw1"));
}

TEST_F(Connection, RefusalsAndFailedStarts) {
  prepare({server("s1", profile::kVLESSReality, true, true)});
  blockAWGAdapter(*lab);
  startApp();
  struct Case {
    std::string body;
    std::string error;
  } bad[] = {
      {R"({"id":"nope"})", "сервер не найден"},
      {R"({"id":"s1","protocol":"amneziawg","mtu":1380})", ""},  // the engine's own refusal
  };
  for (const auto& c : bad) {
    auto [code, body] = post("/api/xray/start", c.body);
    EXPECT_EQ(code, 400) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(body, "{\"error\":\"" + c.error + "\"}\n");
    }
    EXPECT_FALSE(state()["ipv6Off"].get<bool>()) << "a failed start gives IPv6 back";
  }
  // A second start while connected leaves the first alone.
  ASSERT_EQ(post("/api/xray/start", R"({"id":"s1"})").first, 200);
  int pid = state()["xray"]["pid"];
  auto [code, body] = post("/api/xray/start", R"({"id":"s1"})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body, "{\"error\":\"уже подключено — сначала отключитесь\"}\n");
  EXPECT_EQ(state()["xray"]["pid"], pid);
  EXPECT_EQ(post("/api/vpn/toggle").first, 200);  // running: the toggle disconnects
  ASSERT_TRUE(waitIdle());
  EXPECT_NE(at(journal(), "INFO [USER] Нажата кнопка «ВЫКЛЮЧИТЬ»"), std::string::npos);

  // Without a core: the searched paths, and IPv6 given back.
  fs::remove(data + "/xray");
  auto [code3, body3] = post("/api/xray/start", R"({"id":"s1"})");
  EXPECT_EQ(code3, 400);
  EXPECT_NE(body3.find("не найден xray. Скачайте ядро Xray для Linux (Xray-linux-64.zip) со страницы выпусков "
                       "https://github.com/XTLS/Xray-core/releases и положите файл xray рядом с программой или в её "
                       "папку данных. Искали: "),
            std::string::npos)
      << body3;
  EXPECT_NE(body3.find(data + "/xray; " + data + "/bin/xray"), std::string::npos) << body3;
  EXPECT_FALSE(state()["ipv6Off"].get<bool>());
  EXPECT_EQ(sysctl("hw0"), "0");
}

TEST_F(Connection, NoServers) {
  startApp();
  auto [code, body] = post("/api/vpn/toggle");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body, "{\"error\":\"нет серверов — настройте сервер на вкладке «Настройки»\"}\n");
  EXPECT_NE(at(journal(), "INFO [USER] Нажата кнопка «ВКЛЮЧИТЬ»"), std::string::npos);
}

// The core ends by itself: at once after the start, or crashing while
// connected. Either way the state returns to idle, IPv6 comes back and
// nothing is left behind.
TEST_F(Connection, CoreThatEndsByItself) {
  prepare({server("s1", profile::kVLESSReality, true, false)});
  startApp();
  struct Case {
    const char* name;
    const char* mode;
    bool kill;  // crashed by a signal while connected
    const char* lastExit;
  } cases[] = {
      {"exits at once", "exit-error", false, " завершён: "},
      {"crashes while connected", "", true, " завершён: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setMode(c.mode);
    auto [code, body] = post("/api/xray/start", R"({"id":"s1"})");
    ASSERT_EQ(code, 200) << body;
    if (c.kill) {
      int pid = state()["xray"]["pid"];
      ASSERT_TRUE(waitJournal("[CHECK] Туннель работает"));
      ASSERT_TRUE(waitCoreUp());
      auto t0 = std::chrono::steady_clock::now();
      ::kill(pid, SIGABRT);  // a crash; the sanitizer build reports a SIGSEGV instead of dying of it
      ASSERT_TRUE(waitIdle());
      RecordProperty("crash_to_idle_us", static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                             std::chrono::steady_clock::now() - t0).count()));
    }
    ASSERT_TRUE(waitIdle());
    // OnExit gave IPv6 back.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (state()["ipv6Off"] == true && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    auto st = state();
    EXPECT_EQ(st["xray"]["running"], false);
    EXPECT_NE(st["xray"]["lastExit"].get<std::string>().find(c.lastExit), std::string::npos) << st["xray"];
    EXPECT_EQ(st["ipv6Off"], false);
    EXPECT_EQ(sysctl("hw0"), "0");
    EXPECT_FALSE(fs::exists(config()));
    EXPECT_EQ(lab->IfIndex("quarn0"), -1);
    EXPECT_TRUE(waitJournal("INFO [XRAY] Процесс xray завершён"));
  }
  setMode("");
}

TEST_F(Connection, CoreThatIgnoresTheStopIsKilled) {
  prepare({server("s1", profile::kVLESSReality, true, false)});
  startApp();
  a->Xray->stopLimit = 300ms;
  setMode("ignore-stop");
  ASSERT_EQ(post("/api/xray/start", R"({"id":"s1"})").first, 200);
  // Up, with its signals ignored.
  ASSERT_TRUE(waitJournal("[CHECK] Туннель работает"));
  ASSERT_TRUE(waitCoreUp());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(post("/api/xray/stop").first, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  ASSERT_TRUE(waitIdle());
  EXPECT_TRUE(waitJournal("WARN [XRAY] xray не завершился за 5 с, принудительная остановка"));
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_EQ(state()["ipv6Off"], false);
}

// "Авто": which protocols are tried in which order. AmneziaWG cannot start
// in this build, so every try of it fails and shows the fallback.
TEST_F(Connection, AutoOrderAndFallback) {
  blockAWGAdapter(*lab);
  struct Case {
    const char* name;
    const char* pref;
    const char* preferred;
    bool vless, awg;
    Strings tried;  // protocol titles, in order
    bool fallback;
    bool ok;
  } cases[] = {
      {"auto, VLESS preferred", "auto", "vless-reality", true, true, {"VLESS + REALITY"}, false, true},
      {"auto, AWG preferred", "auto", "amneziawg", true, true, {"AmneziaWG", "VLESS + REALITY"}, true, true},
      {"auto, AWG only", "auto", "amneziawg", false, true, {"AmneziaWG"}, false, false},
      {"auto, VLESS only but AWG preferred", "auto", "amneziawg", true, false, {"VLESS + REALITY"}, false, true},
      {"fixed AWG on a VLESS-only server", "amneziawg", "vless-reality", true, false, {"AmneziaWG"}, false, false},
      {"fixed VLESS", "vless-reality", "amneziawg", true, true, {"VLESS + REALITY"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.reset();
    fs::remove(data + "/servers.dat");
    fs::remove(data + "/prefs.json");
    prepare({server("s1", c.preferred, c.vless, c.awg)}, [&](prefs::Prefs& p) { p.Protocol = c.pref; });
    startApp();
    auto [code, body] = post("/api/vpn/toggle");
    EXPECT_EQ(code, c.ok ? 200 : 400) << body;
    Strings tried;
    for (const auto& l : journal("USER"))
      if (auto p = l.find(", протокол "); p != std::string::npos) tried.push_back(l.substr(p + strlen(", протокол ")));
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(at(journal(), "WARN [APP] Режим «Авто»: AmneziaWG не запустился, пробую VLESS + REALITY") != std::string::npos,
              c.fallback);
    if (c.ok) {
      EXPECT_EQ(post("/api/xray/stop").first, 200);
      ASSERT_TRUE(waitIdle());
    }
  }
}

TEST_F(Connection, AutomaticConnectionAtStart) {
  struct Case {
    const char* name;
    int failures;   // attempts whose core exits at once
    bool toggle;    // the user presses the button meanwhile
    const char* last;
  } cases[] = {
      {"third attempt", 2, false, "INFO [APP] VPN подключён автоматически"},
      {"eight failures", 8, false,
       "ERROR [APP] VPN не подключился автоматически — включите его кнопкой «ВКЛЮЧИТЬ» на вкладке VPN"},
      {"cancelled by the toggle", 8, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.reset();
    fs::remove(data + "/servers.dat");
    fs::remove(data + "/prefs.json");
    prepare({server("s1", profile::kVLESSReality, true, false)}, [](prefs::Prefs& p) { p.AutoProtect = true; });
    setMode(c.failures ? "exit-error" : "");
    startApp();
    ASSERT_TRUE(waitJournal("INFO [APP] Автоподключение VPN при запуске"));
    if (c.toggle) {
      ASSERT_TRUE(waitJournal("Автоподключение VPN, попытка 1 из 8"));
      // Fails (the core exits) but cancels the automatic connection; refused
      // while an attempt of the automatic connection runs.
      for (int i = 0; i < 200 && post("/api/vpn/toggle").second.find("подключение уже идёт") != std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
      std::this_thread::sleep_for(1500ms);
      auto lines = journal();
      EXPECT_EQ(at(lines, "попытка 3 из 8"), std::string::npos);
      EXPECT_EQ(at(lines, "VPN не подключился автоматически"), std::string::npos);
      EXPECT_EQ(at(lines, "VPN подключён автоматически"), std::string::npos);
      continue;
    }
    if (c.failures < 8) {
      ASSERT_TRUE(waitJournal("Автоподключение VPN, попытка " + std::to_string(c.failures) + " из 8"));
      setMode("");
    }
    ASSERT_TRUE(waitJournal(c.last, 30s)) << base::Join(journal("APP"), "\n");
    auto lines = journal("APP");
    for (int i = 1; i <= std::min(c.failures, 8); ++i)
      EXPECT_NE(at(lines, "WARN [APP] Автоподключение VPN, попытка " + std::to_string(i) +
                              " из 8: туннель остановился сразу после запуска — повтор через 15 с"),
                std::string::npos)
          << i;
    EXPECT_EQ(at(lines, "попытка " + std::to_string(c.failures + 1) + " из 8"), std::string::npos);
    if (c.failures < 8) {
      EXPECT_TRUE(a->Xray->Status().Running);
      EXPECT_EQ(post("/api/xray/stop").first, 200);
    }
  }
  setMode("");
}

// Connection requests one at a time. A second request while a connection is
// being made (here in the pause after IPv6 was switched off) is refused and
// changes nothing: one engine runs, IPv6 stays off. A disconnection waits
// for the connection under way, then undoes it.
TEST_F(Connection, ConcurrentRequestsGiveOneEngine) {
  // Both protocols, "Авто": a second connection would fall back to AmneziaWG.
  prepare({server("s1", profile::kVLESSReality, true, true)});
  startApp();
  const std::string busy = "{\"error\":\"подключение уже идёт\"}\n";
  std::pair<int, std::string> first;
  std::thread t([&] { first = post("/api/vpn/toggle"); });
  ASSERT_TRUE(waitJournal("INFO [IPV6] Отключаю IPv6 на адаптерах"));
  auto second = post("/api/vpn/toggle");
  auto third = post("/api/xray/start", R"({"id":"s1","protocol":"amneziawg"})");
  t.join();
  EXPECT_EQ(first, (std::pair<int, std::string>{200, "{\"ok\":true}\n"}));
  EXPECT_EQ(second, (std::pair<int, std::string>{400, busy}));
  EXPECT_EQ(third, (std::pair<int, std::string>{400, busy}));
  ASSERT_TRUE(waitJournal("[CHECK] Туннель работает"));
  EXPECT_TRUE(a->Xray->Status().Running);
  EXPECT_FALSE(a->AWG->Status().Running);
  EXPECT_EQ(lab->IfIndex("quarnawg"), -1);
  EXPECT_EQ(state()["ipv6Off"], true);
  EXPECT_EQ(sysctl("hw0"), "1");
  Strings connects;
  for (const auto& l : journal("USER"))
    if (l.find("Подключение: ") != std::string::npos) connects.push_back(l);
  EXPECT_EQ(connects.size(), 1u) << base::Join(connects, "\n");
  EXPECT_EQ(at(journal(), "Режим «Авто»"), std::string::npos);

  // Off, then on again with "Отключить" pressed during the connection: it
  // waits for the tunnel, then takes it down with IPv6 given back.
  ASSERT_EQ(post("/api/vpn/toggle").first, 200);
  ASSERT_TRUE(waitIdle());
  size_t before = journal().size();
  std::thread t2([&] { first = post("/api/vpn/toggle"); });
  auto connecting = [&] {
    auto lines = journal();
    for (size_t i = before; i < lines.size(); ++i)
      if (lines[i].find("INFO [IPV6] Отключаю IPv6 на адаптерах") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(applab::waitUntil(connecting, 10s));
  auto stop = post("/api/xray/stop");
  t2.join();
  EXPECT_EQ(first.first, 200) << first.second;
  EXPECT_EQ(stop.first, 200) << stop.second;
  EXPECT_FALSE(a->Xray->Status().Running);
  EXPECT_EQ(state()["ipv6Off"], false);
  EXPECT_EQ(sysctl("hw0"), "0");
  auto lines = journal();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  size_t up = at(lines, "INFO [APP] Туннель запущен за ");
  size_t back = at(lines, "INFO [IPV6] IPv6 возвращён на адаптеры");
  ASSERT_NE(up, std::string::npos) << base::Join(lines, "\n");
  ASSERT_NE(back, std::string::npos) << base::Join(lines, "\n");
  EXPECT_LT(up, back);
}

// The automatic connection at start against a press of the button while
// IPv6 is being switched off: the press is refused, one engine comes up.
TEST_F(Connection, AutomaticConnectionRacingAPress) {
  prepare({server("s1", profile::kVLESSReality, true, true)}, [](prefs::Prefs& p) { p.AutoProtect = true; });
  startApp();
  ASSERT_TRUE(waitJournal("INFO [IPV6] Отключаю IPv6 на адаптерах"));
  auto press = post("/api/vpn/toggle");
  EXPECT_EQ(press, (std::pair<int, std::string>{400, "{\"error\":\"подключение уже идёт\"}\n"}));
  ASSERT_TRUE(waitJournal("INFO [APP] VPN подключён автоматически", 30s)) << base::Join(journal(), "\n");
  EXPECT_TRUE(a->Xray->Status().Running);
  EXPECT_FALSE(a->AWG->Status().Running);
  EXPECT_EQ(state()["ipv6Off"], true);
  EXPECT_EQ(sysctl("hw0"), "1");
  EXPECT_EQ(at(journal(), "Нажата кнопка «ВКЛЮЧИТЬ»"), std::string::npos) << "the refused press did nothing";
}

// When IPv6 cannot be switched off (here its state file cannot be written),
// the journal says what happens to IPv6 with each protocol.
TEST_F(Connection, IPv6FailureIsToldPerProtocol) {
  prepare({server("s1", profile::kVLESSReality, true, true)});
  blockAWGAdapter(*lab);
  fs::create_directories(data + "/ipv6-state.json.tmp");
  startApp();
  ASSERT_EQ(post("/api/xray/start", R"({"id":"s1"})").first, 200);
  auto lines = journal("IPV6");
  size_t xray = at(lines, " — подключаюсь с IPv6 внутри туннеля Xray, чтобы не было утечки мимо него");
  ASSERT_NE(xray, std::string::npos) << base::Join(lines, "\n");
  EXPECT_EQ(lines[xray].rfind("ERROR [IPV6] ", 0), 0u) << lines[xray];
  ASSERT_EQ(post("/api/xray/stop").first, 200);
  ASSERT_TRUE(waitIdle());

  size_t before = journal("IPV6").size();
  post("/api/xray/start", R"({"id":"s1","protocol":"amneziawg"})");  // the adapter is blocked: refused after the message
  lines = journal("IPV6");
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_NE(at(lines, " — подключаюсь, но AmneziaWG не передаёт IPv6: трафик IPv6 пойдёт мимо туннеля напрямую"),
            std::string::npos)
      << base::Join(lines, "\n");
  EXPECT_EQ(at(lines, "внутри туннеля"), std::string::npos) << base::Join(lines, "\n");
}

TEST_F(Connection, ProbeDiagnosesATunnelWithoutInternet) {
  prepare({server("s1", profile::kVLESSReality, true, false)});
  startApp();
  echo(kOtherIP);  // the way out is not the server
  ASSERT_EQ(post("/api/xray/start", R"({"id":"s1"})").first, 200);
  ASSERT_TRUE(waitJournal("ERROR [CHECK] Туннель поднят, но интернет через него не работает. Сохраните отчёт и пришлите его."));
  auto lines = journal("CHECK");
  Strings want{
      "WARN [CHECK] Внешний IP за 25 с не получен: внешний IP пока 198.51.100.7, а не IP сервера 203.0.113.5",
      "INFO [CHECK] DNS работает: e1.quarn.test → 127.0.0.2",
      "INFO [CHECK] TCP к " + opts.connect.probeTCPAddr + " проходит (с 127.0.0.1:",
      "ERROR [CHECK] Туннель поднят",
  };
  size_t prev = 0;
  for (const auto& w : want) {
    size_t i = at(lines, w);
    ASSERT_NE(i, std::string::npos) << w << "\n" << base::Join(lines, "\n");
    EXPECT_GE(i, prev);
    prev = i;
  }
  // The tunnel is left up: the probe only diagnoses.
  EXPECT_TRUE(a->Xray->Status().Running);
}

TEST_F(Connection, ExternalIPCheck) {
  prepare({server("s1", profile::kVLESSReality, true, false)});
  startApp();
  echo(kServerIP);
  auto [code, body] = post("/api/ip");
  ASSERT_EQ(code, 200) << body;
  auto j = base::json::Parse(body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["ip"], kServerIP);
  EXPECT_EQ((*j)["source"], e1->NamedURL("e1.quarn.test"));
  EXPECT_TRUE(base::HasPrefix((*j)["local"].get<std::string>(), "127.0.0.1:"));
  EXPECT_EQ((*j)["via"], "через ваш сервер 203.0.113.5 (туннель другой программы, например AmneziaWG)");
  for (auto* s : {e1.get(), e2.get(), e3.get()}) s->Set(Reply{.status = 503});
  auto [code2, body2] = post("/api/ip");
  EXPECT_EQ(code2, 400);
  EXPECT_NE(at(journal(), "ERROR [IP] Не удалось узнать внешний IP: "), std::string::npos);
}

TEST_F(Connection, ServerLocationsWithBackOff) {
  auto s2 = server("s2", profile::kVLESSReality, true, false);
  s2.Host = "198.51.100.20";
  prepare({server("s1", profile::kVLESSReality, true, false), s2});
  // Locations come from the reputation service ("/v2/<address>").
  std::atomic<bool> s1Known{false};
  rep->Handle([&](const httplib::Request& req) {
    std::string ip = req.path.substr(std::min<size_t>(req.path.size(), 4));
    if (ip == "198.51.100.20")
      return Reply{.body = R"({"status":"ok","198.51.100.20":{"isocode":"NL","country":"Netherlands","city":"Amsterdam"}})"};
    if (ip == kServerIP && s1Known)
      return Reply{.body = R"({"status":"ok","203.0.113.5":{"isocode":"DE","country":"Germany","city":"Frankfurt"}})"};
    return Reply{.status = 404};
  });
  // The guard looks up the visible IP as well: not one of the servers here.
  echo("192.0.2.99");
  startApp();
  ASSERT_TRUE(waitJournal("INFO [APP] Сервер 198.51.100.20: "));
  auto hitsOf = [&](const std::string& ip) {
    int n = 0;
    for (const auto& r : rep->Requests())
      if (r.path == "/v2/" + ip) n++;
    return n;
  };
  // Several passes inside the back-off: the failed host is asked once, the
  // known one never again.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(hitsOf(kServerIP), 1);
  EXPECT_EQ(hitsOf("198.51.100.20"), 1);
  s1Known = true;
  ASSERT_TRUE(waitJournal("INFO [APP] Сервер 203.0.113.5: ", 5s));
  EXPECT_EQ(hitsOf(kServerIP), 2);
  auto views = state()["servers"];
  EXPECT_EQ(views[0]["cc"], "DE");
  EXPECT_EQ(views[1]["cc"], "NL");
  EXPECT_EQ(views[1]["city"], "Amsterdam");
}

TEST_F(Connection, Report) {
  prepare({server("s1", profile::kVLESSReality, true, false)});
  startApp();
  ASSERT_EQ(post("/api/report").first, 200);
  auto lines = journal();
  auto ip = lab->Exec("ip -4 route");
  Strings routes;
  for (const auto& l : journal("ROUTE")) routes.push_back(l.substr(strlen("INFO [ROUTE] ")));
  Strings want;
  for (const auto& l : base::Split(ip.out, "\n"))
    if (!base::TrimSpace(l).empty()) want.emplace_back(base::TrimSpace(l));
  EXPECT_EQ(routes, want);
  for (const auto& w : Strings{
           "INFO [STATE] QUARN VPN 1.04, ",
           "INFO [STATE] Папка данных: " + data,
           "INFO [STATE] Серверов: 1, выбран: \"s1\", «всегда этот сервер»: false",
           "INFO [STATE]   s1 203.0.113.5: VLESS 443 (www.example.com), AWG 0, по умолчанию vless-reality, авто true, ключ ssh-ed25519",
           "INFO [STATE] Компонент xray: " + data + "/xray, Xray 25.1.30 (stand-in) Custom (go1.23.5 amd64)",
           "INFO [STATE] AmneziaWG: запущен false , движок: \"" + a->AWG->Find() + "\"",
           "INFO [STATE] Xray запущен: false  ; IPv6 отключён программой: false",
       })
    EXPECT_NE(at(lines, w), std::string::npos) << w << "\n" << base::Join(lines, "\n");
  // The report ends with the routes when no set-up ran.
  EXPECT_EQ(lines.back().rfind("INFO [ROUTE] ", 0), 0u);
  fs::remove(data + "/xray");
  ASSERT_EQ(post("/api/report").first, 200);
  // As stored: a path may happen to look like a key to the journal.
  EXPECT_NE(at(journal(), "WARN [STATE] " + a->J->Redact("Компонент xray: не найден (искали: " +
                                                          base::Join(a->Xray->SearchPaths(), "; ") + ")")),
            std::string::npos)
      << base::Join(journal("STATE"), "\n");
}

// The page learns of a connection and of a crash through the event stream;
// how long each takes is printed for the record.
TEST_F(Connection, EventStreamSeesConnectionAndCrash) {
  prepare({server("s1", profile::kVLESSReality, true, false)});
  startApp();
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, base::json::J>> states;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    auto c = client();
    std::string buf;
    c.Get(("/api/events?t=" + a->token()).c_str(), [&](const char* data, size_t n) {
      buf.append(data, n);
      for (size_t end; (end = buf.find("\n\n")) != std::string::npos;) {
        std::string frame = buf.substr(0, end);
        buf.erase(0, end + 2);
        if (!base::HasPrefix(frame, "data: ")) continue;
        auto j = base::json::Parse(frame.substr(6));
        if (j && (*j)["kind"] == "state") {
          std::lock_guard lk(mu);
          states.emplace_back(Clock::now(), (*j)["data"]);
        }
      }
      return !stop.load();
    });
  });
  auto firstState = [&](Clock::time_point after, const std::function<bool(const base::json::J&)>& pred) {
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lk(mu);
        for (const auto& [t, s] : states)
          if (t >= after && pred(s)) return std::optional<Clock::time_point>(t);
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::optional<Clock::time_point>();
  };
  while (a->subscriberCount() == 0) std::this_thread::sleep_for(5ms);

  auto t0 = Clock::now();
  ASSERT_EQ(post("/api/vpn/toggle").first, 200);
  auto running = firstState(t0, [](const base::json::J& s) { return s["xray"]["running"] == true; });
  ASSERT_TRUE(running);
  // The preparation of IPv6 waits for the network; the rest is the start.
  std::chrono::milliseconds prep{0};
  for (const auto& l : journal("APP")) {
    std::string mark = "Подготовка (IPv6) заняла ";
    if (auto p = l.find(mark); p != std::string::npos) {
      std::string d = l.substr(p + mark.size());
      prep = std::chrono::milliseconds(static_cast<int>(
          base::HasSuffix(d, "ms") ? std::stod(d) : std::stod(d) * 1000));
    }
  }
  auto toggleMs = std::chrono::duration_cast<std::chrono::milliseconds>(*running - t0) - prep;
  std::printf("toggle to running in the state view, without the IPv6 preparation (%lld ms): %lld ms\n",
              static_cast<long long>(prep.count()), static_cast<long long>(toggleMs.count()));

  ASSERT_TRUE(waitJournal("[CHECK] Туннель работает"));
  ASSERT_TRUE(waitCoreUp());
  int pid = state()["xray"]["pid"];
  auto t1 = Clock::now();
  ::kill(pid, SIGKILL);
  auto crashed = firstState(t1, [](const base::json::J& s) {
    return s["xray"]["running"] == false && s["xray"].contains("lastExit");
  });
  ASSERT_TRUE(crashed);
  std::printf("crash to lastExit in the state view: %lld us\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(*crashed - t1).count()));
  stop = true;
  a.reset();  // ends the stream
  reader.join();
}
