// The proxy core runner against the stand-in core: finding the core, start
// and stop with the status and the configuration file, cores that end at
// once, crash or ignore the stop, and the core's log lines in the journal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "xray_fixture.hpp"

using namespace engine;
using namespace xraytest;

namespace {

// "HH:MM:SS " followed by one of the tails (gtest's regular expressions
// differ between Linux and Windows, so this is checked by hand).
bool clockThen(const std::string& s, const std::vector<std::string>& tails) {
  if (s.size() < 9 || s[2] != ':' || s[5] != ':' || s[8] != ' ') return false;
  for (int i : {0, 1, 3, 4, 6, 7})
    if (s[i] < '0' || s[i] > '9') return false;
  for (const auto& t : tails)
    if (s.substr(9) == t) return true;
  return false;
}

}  // namespace

TEST_F(XrayRun, FindsTheCoreInSearchOrderAndNamesThePlacesWhenMissing) {
  const std::string exe = xrayExeName();
  const std::vector<std::string> want = {
      base::JoinPath(prog.str(), exe),
      base::JoinPath(base::JoinPath(prog.str(), "bin"), exe),
      base::JoinPath(data.str(), exe),
      base::JoinPath(base::JoinPath(data.str(), "bin"), exe),
  };
  ASSERT_EQ(x->SearchPaths(), want);

  // A folder with the core's name is no core.
  std::filesystem::create_directories(want[0]);
  EXPECT_EQ(x->Find(), "");
  auto r = x->Start(server(), {});
  ASSERT_FALSE(r);
  // The message says where the core comes from and where it goes, then
  // where it was looked for.
  const std::string& msg = r.error().msg;
  EXPECT_EQ(msg.rfind("не найден " + exe + ". Скачайте ядро Xray ", 0), 0u) << msg;
  EXPECT_NE(msg.find(" https://github.com/XTLS/Xray-core/releases"), std::string::npos) << msg;
  EXPECT_TRUE(base::HasSuffix(msg, ". Искали: " + want[0] + "; " + want[1] + "; " + want[2] + "; " + want[3])) << msg;
  EXPECT_FALSE(base::FileExists(cfgPath()));
  EXPECT_FALSE(x->Status().Running);
  EXPECT_EQ(x->Status().Binary, "");
  std::filesystem::remove(want[0]);

  // Each earlier place wins over the later ones.
  for (int i = 3; i >= 0; i--) {
    install(std::filesystem::path(want[i]).parent_path().string());
    EXPECT_EQ(x->Find(), want[i]);
    EXPECT_EQ(x->Status().Binary, want[i]);
  }
}

TEST_F(XrayRun, StartsAndStopsWithTheStatusAndTheConfigurationOnlyWhileRunning) {
  const std::string core = install(prog.str());
  clientcfg::XrayOptions opts;
  opts.MTU = 1400;
  auto before = base::Time::Now();
  ASSERT_TRUE(x->Start(server(), opts));
  auto after = base::Time::Now();

  auto st = x->Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.ServerID, server().ID);
  EXPECT_EQ(st.Server, "Мой сервер (203.0.113.5)");
  EXPECT_EQ(st.Protocol, "VLESS + REALITY");
  EXPECT_GT(st.PID, 0);
  EXPECT_TRUE(st.Since >= before && st.Since <= after);
  EXPECT_EQ(st.Binary, core);
  EXPECT_EQ(st.LastExit, "");
  EXPECT_TRUE(testsupport::ProcessAlive(st.PID));
  EXPECT_EQ(base::ReadFile(cfgPath()).value_or(""), *clientcfg::Xray(server(), opts));
  EXPECT_EQ(entries(base::Sprintf("Запущен %s (pid %d), сервер 203.0.113.5, протокол VLESS + REALITY", core, st.PID)).size(),
            1u);
  ASSERT_TRUE(waitFor([&] { return changes == 1; }));

  // The core runs in its own folder with the configuration it was given.
  ASSERT_TRUE(ready());
  EXPECT_EQ(entries("[Info] infra/conf/serial: Reading config: &{Name:" + cfgPath() + " Format:json}").size(), 1u);
  std::string folder;
  for (auto& e : j.Entries())
    if (base::HasPrefix(e.Text, "[Debug] stand-in: working folder ")) {
      folder = e.Text.substr(33);
      EXPECT_EQ(e.Level, "DEBUG");
    }
  EXPECT_TRUE(std::filesystem::equivalent(folder, prog.path())) << folder;

  const int pid = st.PID;
  ASSERT_TRUE(x->Stop());
  st = x->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_TRUE(clockThen(st.LastExit, {"завершён"})) << st.LastExit;
  EXPECT_EQ(st.PID, 0);
  EXPECT_TRUE(st.Since.IsZero());
  EXPECT_EQ(st.ServerID, "");
  EXPECT_EQ(st.Binary, core);
  EXPECT_FALSE(base::FileExists(cfgPath()));
  EXPECT_FALSE(testsupport::ProcessAlive(pid));
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(waitFor([&] { return changes == 2; }));

  // The stop request, the core's goodbye, then the reaper's line.
  int stopAt = indexOf(base::Sprintf("Остановка xray (pid %d)…", pid));
  int byeAt = indexOf("[Info] Xray-core остановлен");
  int endAt = indexOf("Процесс xray завершён");
  EXPECT_GE(stopAt, 0);
  EXPECT_LT(stopAt, byeAt);
  EXPECT_LT(byeAt, endAt);

  // Stopping an idle runner does nothing.
  size_t n = j.Entries().size();
  EXPECT_TRUE(x->Stop());
  EXPECT_EQ(j.Entries().size(), n);
  EXPECT_EQ(exits, 1);
}

TEST_F(XrayRun, ASecondStartFailsAndLeavesTheFirstChildAlone) {
  install(data.str());
  ASSERT_TRUE(x->Start(server(), {}));
  const auto first = x->Status();
  auto again = x->Start(server(), {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg, "Xray уже запущен, сначала отключитесь");
  auto st = x->Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.PID, first.PID);
  EXPECT_EQ(st.Since, first.Since);
  EXPECT_TRUE(testsupport::ProcessAlive(first.PID));
  EXPECT_TRUE(base::FileExists(cfgPath()));
  ASSERT_TRUE(x->Stop());
  EXPECT_EQ(exits, 1);
}

TEST_F(XrayRun, ACoreThatEndsAtOnceLeavesTheRunnerIdle) {
  struct Case {
    std::string mode;
    std::vector<std::string> lastExit;  // any of these
    std::string errorLine;
  } cases[] = {
      {"exit-error", {"завершён: exit status 23"},
       "[Error] Failed to start: main: failed to create server > app/tun: stand-in told to fail"},
      // abort(): a signal on Linux, exit code 3 on Windows.
      {"crash", {"завершён: signal: aborted", "завершён: exit status 3"}, "[Error] stand-in: crashing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    SetUp();
    changes = exits = 0;
    const std::string core = install(prog.str(), c.mode);
    ASSERT_TRUE(x->Start(server(), {}));
    ASSERT_TRUE(waitFor([&] { return changes == 2; }));  // the start's and the exit's
    auto st = x->Status();
    EXPECT_FALSE(st.Running);
    EXPECT_EQ(st.PID, 0);
    EXPECT_TRUE(clockThen(st.LastExit, c.lastExit)) << st.LastExit;
    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(base::FileExists(cfgPath()));
    auto err = entries(c.errorLine);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].Level, "ERROR");
    bool reaped = false;
    for (auto& e : j.Entries())
      if (e.Level == "INFO" && e.Text == "Процесс xray " + st.LastExit.substr(9)) reaped = true;
    EXPECT_TRUE(reaped);

    // Idle means a new start works.
    setMode(core, "");
    ASSERT_TRUE(x->Start(server(), {}));
    EXPECT_TRUE(x->Status().Running);
    EXPECT_EQ(x->Status().LastExit, "");
    ASSERT_TRUE(x->Stop());
    x.reset();
  }
}

TEST_F(XrayRun, ACoreThatIgnoresTheStopIsKilledAfterTheLimit) {
  x->stopLimit = 300ms;
  install(prog.str(), "ignore-stop");
  ASSERT_TRUE(x->Start(server(), {}));
  ASSERT_TRUE(ready());
  const int pid = x->Status().PID;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(x->Stop());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  auto warn = entries("xray не завершился за 5 с, принудительная остановка");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Level, "WARN");
  EXPECT_TRUE(entries("[Info] Xray-core остановлен").empty());
  auto st = x->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_TRUE(clockThen(st.LastExit, {"завершён: signal: killed", "завершён: exit status 1"})) << st.LastExit;
  EXPECT_FALSE(testsupport::ProcessAlive(pid));
  EXPECT_FALSE(base::FileExists(cfgPath()));
  EXPECT_EQ(exits, 1);
}

TEST_F(XrayRun, LogLinesGetTheirLevelAndConnectionNoiseStaysOut) {
  // "" as the level: the line is dropped.
  struct Case {
    std::string stream, line, level, text;
  } cases[] = {
      {"out", "[Info] core: plain info", "INFO", ""},
      {"out", "[Warning] app/dispatcher: taking detour [proxy] for [tcp:1.1.1.1:443]", "WARN", ""},
      {"out", "[Info] app/dispatcher: taking detour [proxy] for [tcp:1.1.1.2:443]", "", ""},
      {"err", "[Info] proxy/freedom: connection opened to tcp:1.1.1.1:53", "", ""},
      {"out", "[Info] app/dispatcher: sniffed domain example.com", "", ""},
      {"out", "[Info] proxy/tun: processing from 172.19.0.1:5000", "", ""},
      {"out", "[Info] transport/internet/tcp: dialing TCP to tcp:203.0.113.5:443", "", ""},
      {"out", "[Info] proxy/vless/outbound: tunneling request to tcp:1.1.1.1:443", "", ""},
      {"out", "[tun -> 1.1.1.1:443] opened", "", ""},
      // The markers that keep a noise line are exact in case; the level is not.
      {"err", "[Error] transport/internet/tcp: dialing TCP to tcp:203.0.113.9:443", "ERROR", ""},
      {"out", "[error] app/dispatcher: sniffed domain example.org", "", ""},
      {"err", "[Info] app/proxyman/outbound: failed to process outbound traffic", "ERROR", ""},
      {"out", "[Info] proxy/freedom: connection opened, then failed", "ERROR", ""},
      {"out", "[Warning] something failed", "ERROR", ""},
      {"err", "[WARNING] loud warning", "WARN", ""},
      {"out", "[Debug] app/log: verbose", "DEBUG", ""},
      {"err", "a line without a marker", "INFO", ""},
      {"out", "  \t[Info] padded line \t ", "INFO", "[Info] padded line"},
  };
  std::string lines = "out:\nerr:   \n";
  for (const auto& c : cases) lines += c.stream + ":" + c.line + "\n";
  lines += "out:long:300000\n";  // several reads long
  install(prog.str(), "", lines);
  ASSERT_TRUE(x->Start(server(), {}));
  ASSERT_TRUE(ready());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = entries(c.text.empty() ? c.line : c.text);
    if (c.level.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].Level, c.level);
    }
  }
  EXPECT_EQ(entries("[Info] " + std::string(300000, 'x')).size(), 1u);
  EXPECT_TRUE(entries("").empty());
  ASSERT_TRUE(x->Stop());
}

TEST_F(XrayRun, FiveHundredFailuresOfTheRealCoreMakeOneLineAnExplanationAndACount) {
  // What the real core prints for every connection while the server's port
  // is closed: noise around one failure that differs by the connection id.
  auto failure = [](int i) {
    return base::Sprintf(
        "[Info] [%d] app/proxyman/outbound: app/proxyman/outbound: failed to process outbound traffic > "
        "proxy/vless/outbound: failed to find an available destination > common/retry: [dial tcp 203.0.113.5:443: "
        "connect: connection refused] > common/retry: all retry attempts failed",
        1000000 + i * 7);
  };
  std::string lines = "out:[Warning] core: Xray 26.7.28 started\n";
  for (int i = 0; i < 500; i++) {
    lines += base::Sprintf("out:[Info] [%d] app/dispatcher: taking detour [proxy] for [tcp:example.org:443]\n",
                           1000000 + i * 7);
    lines += base::Sprintf("out:from 172.19.0.1:%d accepted tcp:example.org:443 [tun -> proxy]\n", 40000 + i);
    lines += base::Sprintf("out:[Info] app/dns: UDP:1.1.1.1:53 querying DNS for: site%d.example.org.\n", i);
    lines += "out:" + failure(i) + "\n";
  }
  install(prog.str(), "", lines);
  ASSERT_TRUE(x->Start(server(), {}));
  ASSERT_TRUE(ready());
  EXPECT_EQ(entries("[Warning] core: Xray 26.7.28 started").size(), 1u);
  EXPECT_EQ(entries(failure(0)).size(), 1u);
  ASSERT_TRUE(x->Stop());

  // The count comes at the end of the output.
  std::vector<journal::Entry> core;
  for (auto& e : j.Entries())
    if (e.Source == "XRAY" && e.Text.find("stand-in") == std::string::npos && !base::HasPrefix(e.Text, "Запущен ") &&
        !base::HasPrefix(e.Text, "Остановка ") && !base::HasPrefix(e.Text, "Процесс xray") &&
        !base::HasPrefix(e.Text, "Рядом с ") && !base::HasPrefix(e.Text, "мягкая остановка") &&
        e.Text.find("Xray-core остановлен") == std::string::npos && e.Text.find("Reading config") == std::string::npos)
      core.push_back(e);
  std::string seen;
  for (const auto& e : core) seen += e.Level + " " + e.Text + "\n";
  ASSERT_EQ(core.size(), 4u) << seen;
  EXPECT_EQ(core[0].Text, "[Warning] core: Xray 26.7.28 started");
  EXPECT_EQ(core[1].Text, j.Redact(failure(0)));
  EXPECT_EQ(core[1].Level, "ERROR");
  EXPECT_EQ(
      core[2].Text,
      "Сервер отказывает в соединении (connection refused): Xray на сервере не запущен или в профиле неверный порт");
  EXPECT_EQ(core[2].Level, "ERROR");
  // "… (повторилось ещё 499 раз за N с)", N the seconds the lines took.
  const std::string head = j.Redact(failure(0)) + " (повторилось ещё 499 раз за ";
  EXPECT_TRUE(base::HasPrefix(core[3].Text, head) && base::HasSuffix(core[3].Text, " с)")) << core[3].Text;
  EXPECT_EQ(core[3].Level, "ERROR");
  for (auto& e : j.Entries()) EXPECT_EQ(e.Text.find("example.org"), std::string::npos) << e.Text;
}

TEST_F(XrayRun, FailedStartsLeaveNoChildAndNoConfiguration) {
  auto noVless = server();
  noVless.VLESS.reset();
  install(prog.str());
  auto r = x->Start(noVless, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, clientcfg::Xray(noVless).error().msg);

  // The run folder cannot be made.
  {
    std::ofstream(runDir()) << "in the way";
    auto blocked = x->Start(server(), {});
    EXPECT_FALSE(blocked);
    std::filesystem::remove(runDir());
  }

  // A core that cannot be started: the configuration written for it goes.
  const std::string bad = base::JoinPath(prog.str(), xrayExeName());
  std::filesystem::remove(bad);
  std::ofstream(bad) << "not a program";
  auto notRun = x->Start(server(), {});
  ASSERT_FALSE(notRun);
  EXPECT_THAT(notRun.error().msg, ::testing::StartsWith("запуск " + bad + ": "));

  EXPECT_FALSE(base::FileExists(cfgPath()));
  EXPECT_FALSE(x->Status().Running);
  EXPECT_EQ(x->Status().LastExit, "");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(exits, 0);
}

TEST_F(XrayRun, DestroyingTheRunnerStopsItsChildWithoutCallingBack) {
  install(prog.str());
  ASSERT_TRUE(x->Start(server(), {}));
  ASSERT_TRUE(ready());
  const int pid = x->Status().PID;
  x.reset();
  EXPECT_FALSE(testsupport::ProcessAlive(pid));
  EXPECT_FALSE(base::FileExists(cfgPath()));
  EXPECT_EQ(exits, 0);
}

TEST(XrayStatus, JSONLeavesOutEmptyMembersButNotSinceAndBinary) {
  EXPECT_EQ(base::json::Marshal(Status{}), R"({"running":false,"since":"0001-01-01T00:00:00Z","binary":""})");
  Status s{.Running = true,
           .ServerID = "srv-1",
           .Server = "Мой сервер (203.0.113.5)",
           .Protocol = "VLESS + REALITY",
           .PID = 4242,
           .Since = *base::ParseRFC3339("2024-03-05T10:20:30Z"),
           .Binary = "/opt/quarn/xray",
           .LastExit = "10:20:29 завершён"};
  EXPECT_EQ(base::json::Marshal(s),
            R"j({"running":true,"serverId":"srv-1","server":"Мой сервер (203.0.113.5)","protocol":"VLESS + REALITY",)j"
            R"j("pid":4242,"since":"2024-03-05T10:20:30Z","binary":"/opt/quarn/xray","lastExit":"10:20:29 завершён"})j");
  Status back;
  ASSERT_TRUE(base::json::Unmarshal(base::json::Marshal(s), back));
  EXPECT_EQ(back.PID, 4242);
  EXPECT_EQ(back.Since, s.Since);
  EXPECT_EQ(back.LastExit, s.LastExit);
}

TEST(XrayEngine, TheHiddenModeSaysThereIsNoBuiltInCore) {
  ::testing::internal::CaptureStderr();
  int rc = RunXrayEngine("/nonexistent/xray-client.json");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Error] в этой сборке Xray-core не встроен\n");
  EXPECT_EQ(rc, 2);
}
