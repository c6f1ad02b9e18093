// The AmneziaWG engine in both modes: the built-in tunnel with its system
// operations replaced, and the service mode through recorded commands of the
// official client, a fake service state and a fake clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "awg_fake.hpp"
#include "base/files.hpp"
#include "clientcfg/clientcfg.hpp"
#include "engine/awg.hpp"
#include "journal/journal.hpp"
#include "profile/fixture.hpp"
#include "support/support.hpp"

using namespace engine;
using awgfake::Strings;
using namespace std::chrono_literals;

namespace {

profile::Server server() {
  auto s = fixture::FullServer();
  s.Name = "Мой сервер";
  return s;
}

// "LEVEL text" of the journal's AWG entries.
Strings awgLines(const journal::Journal& j) {
  Strings out;
  for (const auto& e : j.Entries())
    if (e.Source == "AWG") out.push_back(e.Level + " " + e.Text);
  return out;
}

bool has(const Strings& lines, const std::string& line) { return std::ranges::find(lines, line) != lines.end(); }

// Ends in " <suffix>" after a local time "HH:MM:SS".
bool clockThen(const std::string& text, const std::string& suffix) {
  return std::regex_match(text, std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9] " + suffix));
}

struct AWGEngine : ::testing::Test {
  journal::Journal j{1000};
  testsupport::TempDir dir{"awg-engine"};
  awgfake::System sys;
  std::unique_ptr<AWG> awg;

  void SetUp() override {
    sys.firewall = false;
    awg = std::make_unique<AWG>(&j, (dir.path() / "run").string(), Strings{dir.str()}, AWGMode::Embedded,
                                SystemAWGServiceOps(), sys.Ops());
  }
  // The DNS servers the adapter got.
  Strings dnsSet() {
    Strings out;
    for (const auto& c : sys.Calls())
      if (auto p = c.find(" address="); c.find("dnsservers") != std::string::npos)
        out.push_back(c.substr(p + 9, c.find(' ', p + 1) - p - 9));
    return out;
  }
};

}  // namespace

TEST_F(AWGEngine, StartStatusStop) {
  auto srv = server();
  srv.AWG->DNS.clear();
  srv.AWG->MTU = 0;
  EXPECT_EQ(awg->Find(), std::string("встроенный AmneziaWG ") + kAWGImplementation);
  ASSERT_TRUE(awg->Start(0, srv)) << "start";
  EXPECT_TRUE(has(sys.Calls(), "tun quarnawg 1280"));
  EXPECT_EQ(dnsSet(), (Strings{"1.1.1.1", "1.0.0.1"}));

  auto st = awg->Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.ServerID, srv.ID);
  EXPECT_EQ(st.Server, "Мой сервер (203.0.113.5)");
  EXPECT_EQ(st.Protocol, "AmneziaWG");
  EXPECT_GT(st.PID, 0);
  EXPECT_NE(st.Since, base::Time{});
  EXPECT_EQ(st.Binary, awg->Find());

  auto lines = awgLines(j);
  EXPECT_EQ(lines.front(), "DEBUG wintun.dll: C:\\QUARN\\wintun.dll");
  EXPECT_EQ(lines[1], std::string("INFO Запуск встроенного AmneziaWG ") + kAWGImplementation +
                          ": сервер 203.0.113.5, UDP 51820, MTU 1280");
  // The tunnel's own lines arrive with the engine's source.
  EXPECT_TRUE(has(lines, "INFO адрес 10.8.0.2, MTU 1280, DNS 1.1.1.1, 1.0.0.1, весь IPv4 — в туннель"));
  EXPECT_EQ(lines.back(), "INFO Туннель AmneziaWG работает (адаптер quarnawg)");

  auto again = awg->Start(0, srv);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg, "туннель AmneziaWG уже запущен, сначала отключитесь");

  sys.Clear();
  ASSERT_TRUE(awg->Stop());
  EXPECT_TRUE(has(sys.Calls(), "device close"));
  st = awg->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Protocol, "");
  EXPECT_TRUE(clockThen(st.LastExit, "отключено")) << st.LastExit;
  lines = awgLines(j);
  EXPECT_EQ(Strings(lines.end() - 2, lines.end()),
            (Strings{"INFO Остановка встроенного туннеля AmneziaWG…", "INFO Туннель AmneziaWG остановлен"}));
  size_t n = j.Entries().size();
  sys.Clear();
  ASSERT_TRUE(awg->Stop());
  EXPECT_TRUE(sys.Calls().empty());
  EXPECT_EQ(j.Entries().size(), n) << "a second Stop does nothing";
}

TEST_F(AWGEngine, MTUChoice) {
  struct Case {
    int override, profile, want;
  } cases[] = {{1380, 1400, 1380}, {0, 1400, 1400}, {-1, 1420, 1420}, {0, 0, 1280}, {0, -5, 1280}};
  for (auto c : cases) {
    SCOPED_TRACE(base::Sprintf("%d/%d", c.override, c.profile));
    auto srv = server();
    srv.AWG->MTU = c.profile;
    sys.Clear();
    ASSERT_TRUE(awg->Start(c.override, srv));
    EXPECT_TRUE(has(sys.Calls(), base::Sprintf("tun quarnawg %d", c.want)));
    EXPECT_EQ(dnsSet(), (Strings{"1.1.1.1", "8.8.8.8"}));
    ASSERT_TRUE(awg->Stop());
  }
}

TEST_F(AWGEngine, FailedStartsLeaveItIdle) {
  auto srv = server();
  struct Case {
    const char* name;
    std::function<void(profile::Server&, awgfake::System&)> set;
    std::string err;
  } cases[] = {
      {"no AmneziaWG", [](auto& s, auto&) { s.AWG.reset(); }, "на сервере 203.0.113.5 не настроен AmneziaWG"},
      {"obfuscation", [](auto& s, auto&) { s.AWG->Obf.S2 = s.AWG->Obf.S1 + 56; }, "S1+56 не должно равняться S2"},
      {"wintun.dll",
       [](auto&, auto& sy) {
         sy.wintun = base::Unexpected(base::Errorf(
             "рядом с программой нет wintun.dll (C:\\Q\\wintun.dll) — переустановите программу или распакуйте архив целиком"));
       },
       "wintun.dll: рядом с программой нет wintun.dll (C:\\Q\\wintun.dll) — переустановите программу или распакуйте архив "
       "целиком"},
      {"adapter", [](auto&, auto& sy) { sy.failIf = [](const std::string& c) { return c.starts_with("tun "); }; },
       "создание адаптера Wintun quarnawg: нет драйвера"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    awgfake::System fresh;
    fresh.firewall = false;
    auto s = srv;
    c.set(s, fresh);
    AWG e(&j, (dir.path() / "run").string(), Strings{dir.str()}, AWGMode::Embedded, SystemAWGServiceOps(), fresh.Ops());
    auto r = e.Start(0, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.err);
    EXPECT_FALSE(e.Status().Running);
    EXPECT_EQ(fresh.tunsOpen, 0);
    // Idle: a later start with everything in order works.
    fresh.failIf = [](const std::string&) { return false; };
    fresh.wintun = std::string("C:\\QUARN\\wintun.dll");
    ASSERT_TRUE(e.Start(0, srv));
    EXPECT_TRUE(e.Status().Running);
  }
}

namespace {

// The service mode with a fake service, a fake clock that moves with every
// sleep, and the official client's commands recorded.
struct AWGService : ::testing::Test {
  journal::Journal j{1000};
  testsupport::TempDir dir{"awg-service"};
  std::string exe, runDir, cfg;
  Strings cmds;
  std::vector<std::chrono::milliseconds> sleeps;
  std::chrono::steady_clock::time_point now{};
  std::function<ServiceState()> state = [] { return ServiceState{}; };
  std::function<CmdResult(const Strings&)> onCmd = [](const Strings&) { return CmdResult(""); };
  std::map<std::string, std::string> env;
  awgfake::System tunnel;  // never used in this mode
  std::unique_ptr<AWG> awg;

  void SetUp() override {
    exe = base::JoinPath(dir.str(), "amneziawg.exe");
    ASSERT_TRUE(base::WriteFileAtomic(exe, "MZ"));
    runDir = (dir.path() / "run").string();
    cfg = base::JoinPath(runDir, "quarnawg.conf");
    awg = make({dir.str()});
  }
  std::unique_ptr<AWG> make(Strings searchIn) {
    AWGServiceOps o;
    o.runCmd = [this](const std::string& program, const Strings& args) {
      cmds.push_back(program + " " + base::Join(args, " "));
      return onCmd(args);
    };
    o.serviceState = [this] { return state(); };
    o.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      now += d;
    };
    o.now = [this] { return now; };
    o.isFile = SystemAWGServiceOps().isFile;
    o.getenv = [this](const std::string& name) { return env.count(name) ? env[name] : std::string(); };
    return std::make_unique<AWG>(&j, runDir, std::move(searchIn), AWGMode::Service, o, tunnel.Ops());
  }
  // The service comes up on the n-th look after the start's own first look.
  void upAfter(int n) {
    auto looks = std::make_shared<int>(0);
    state = [looks, n] {
      return ++*looks > n ? ServiceState{"AmneziaWGTunnel$quarnawg", true} : ServiceState{};
    };
  }
};

}  // namespace

TEST_F(AWGService, StartAndStop) {
  EXPECT_EQ(awg->Find(), exe);
  upAfter(3);
  auto srv = server();
  ASSERT_TRUE(awg->Start(1300, srv));
  EXPECT_EQ(cmds, Strings{exe + " /installtunnelservice " + cfg});
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{700ms, 700ms}));
  // The client's configuration with the MTU of the request, for the owner.
  auto copy = srv;
  copy.AWG->MTU = 1300;
  EXPECT_EQ(base::ReadFile(cfg).value(), clientcfg::AWG(copy).value());
  auto st = awg->Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Server, "Мой сервер (203.0.113.5)");
  EXPECT_EQ(st.Protocol, "AmneziaWG");
  EXPECT_EQ(st.Binary, exe);
  auto lines = awgLines(j);
  EXPECT_EQ(lines, (Strings{"INFO Запуск туннеля: " + exe + " /installtunnelservice " + cfg + " (MTU 1300)",
                            "INFO Туннель AmneziaWG работает (служба AmneziaWGTunnel$quarnawg), сервер 203.0.113.5, UDP 51820"}));
  auto twice = awg->Start(0, srv);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().msg, "туннель AmneziaWG уже запущен, сначала отключитесь");

  // Stop: the service goes on the third look.
  cmds.clear();
  sleeps.clear();
  auto looks = std::make_shared<int>(0);
  state = [looks] { return ++*looks < 4 ? ServiceState{"AmneziaWGTunnel$quarnawg", true} : ServiceState{}; };
  ASSERT_TRUE(awg->Stop());
  EXPECT_EQ(cmds, Strings{exe + " /uninstalltunnelservice quarnawg"});
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{500ms, 500ms}));
  EXPECT_FALSE(std::filesystem::exists(cfg));
  st = awg->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_TRUE(clockThen(st.LastExit, "отключено")) << st.LastExit;
  lines = awgLines(j);
  EXPECT_EQ(Strings(lines.end() - 2, lines.end()),
            (Strings{"INFO Остановка туннеля AmneziaWG…", "INFO Туннель AmneziaWG остановлен"}));
  // Nothing runs and nothing was written: Stop does nothing.
  cmds.clear();
  ASSERT_TRUE(awg->Stop());
  EXPECT_TRUE(cmds.empty());
}

TEST_F(AWGService, FindsTheClient) {
  std::filesystem::remove(exe);
  auto sub = dir.path() / "AmneziaWG";
  std::filesystem::create_directories(sub / "amneziawg.exe");  // a folder does not count
  EXPECT_EQ(awg->Find(), "");
  auto pf = dir.path() / "pf";
  std::filesystem::create_directories(pf / "AmneziaWG");
  std::string installed = base::JoinPath(base::JoinPath(pf.string(), "AmneziaWG"), "amneziawg.exe");
  ASSERT_TRUE(base::WriteFileAtomic(installed, "MZ"));
  env = {{"ProgramFiles", ""}, {"ProgramW6432", pf.string()}};
  EXPECT_EQ(awg->Find(), installed);
  // A search folder comes first.
  std::filesystem::remove(sub / "amneziawg.exe");
  std::string beside = base::JoinPath(sub.string(), "amneziawg.exe");
  ASSERT_TRUE(base::WriteFileAtomic(beside, "MZ"));
  EXPECT_EQ(awg->Find(), beside);

  // None at all: where to get it.
  env.clear();
  std::filesystem::remove(beside);
  auto r = awg->Start(0, server());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg,
            "не найден amneziawg.exe. Установите официальный клиент AmneziaWG для Windows "
            "(https://github.com/amnezia-vpn/amneziawg-windows-client/releases, файл .msi) или положите amneziawg.exe "
            "рядом с программой");
  EXPECT_TRUE(cmds.empty());
  auto stop = awg->Stop();
  EXPECT_TRUE(stop) << "nothing to stop";
  state = [] { return ServiceState{"WireGuardTunnel$quarnawg", true}; };
  stop = awg->Stop();
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().msg, "не найден amneziawg.exe для остановки туннеля");
}

TEST_F(AWGService, ServiceStartedEarlierAndEndedOutside) {
  state = [] { return ServiceState{"WireGuardTunnel$quarnawg", true}; };
  auto st = awg->Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Protocol, "AmneziaWG");
  EXPECT_EQ(st.Server, "туннель quarnawg (запущен ранее)");
  auto r = awg->Start(0, server());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "туннель AmneziaWG уже запущен, сначала отключитесь");
  EXPECT_TRUE(cmds.empty());

  // Started here, then ended outside the program.
  state = [] { return ServiceState{}; };
  upAfter(1);
  ASSERT_TRUE(awg->Start(0, server()));
  state = [] { return ServiceState{}; };
  st = awg->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Protocol, "");
  EXPECT_TRUE(clockThen(st.LastExit, "служба туннеля остановлена")) << st.LastExit;
  EXPECT_EQ(awg->Status().LastExit, st.LastExit);
}

TEST_F(AWGService, FailedStartsUndoThemselves) {
  // The install command fails.
  onCmd = [](const Strings&) { return CmdResult(" access denied\r\n", base::Errorf("exit status 5")); };
  auto r = awg->Start(0, server());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "amneziawg.exe не запустил туннель: exit status 5 access denied");
  EXPECT_FALSE(std::filesystem::exists(cfg));

  // The service never comes up: after 20 s it is uninstalled again.
  onCmd = [](const Strings&) { return CmdResult(""); };
  cmds.clear();
  auto start = now;
  r = awg->Start(0, server());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "служба туннеля AmneziaWG не запустилась за 20 с (подробности — в журнале Windows и в "
                           "журнале клиента AmneziaWG)");
  EXPECT_EQ(cmds, (Strings{exe + " /installtunnelservice " + cfg, exe + " /uninstalltunnelservice quarnawg"}));
  EXPECT_FALSE(std::filesystem::exists(cfg));
  EXPECT_GE(now - start, 20s);
  EXPECT_LT(now - start, 20s + 700ms);
  EXPECT_TRUE(std::ranges::all_of(sleeps, [](auto d) { return d == 700ms; }));
  EXPECT_FALSE(awg->Status().Running);
  // Idle: nothing to stop.
  cmds.clear();
  EXPECT_TRUE(awg->Stop());
  EXPECT_TRUE(cmds.empty());
}

TEST_F(AWGService, StopThatDoesNotStop) {
  state = [] { return ServiceState{"AmneziaWGTunnel$quarnawg", true}; };
  sleeps.clear();
  auto r = awg->Stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "служба туннеля не остановилась за 7 с");
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(14, 500ms));
  onCmd = [](const Strings&) { return CmdResult("нет доступа\n", base::Errorf("exit status 1")); };
  r = awg->Stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "остановка туннеля: exit status 1 нет доступа");
}
