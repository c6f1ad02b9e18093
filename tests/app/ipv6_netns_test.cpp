// The program repairs hidden IPv6 at start, restores it on request and in the
// clean-up mode, against the real kernel inside network namespaces made by the
// test (root only; skipped without).
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "process_fixture.hpp"
#include "support/netlab.hpp"

using testsupport::NetLab;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

// Each test gets a fresh lab with two uplinks, hw0 and hw1, and a data folder named after the
// test, so state files from one test never reach another.
struct ProgramLab : ::testing::Test {
  std::unique_ptr<NetLab> lab;
  std::string data;

  void SetUp() override {
    std::string why;
    // Skips when no lab can be built, as without root.
    if (!testsupport::NetLabAvailable(&why)) GTEST_SKIP() << why;
    lab = std::make_unique<NetLab>();
    ASSERT_TRUE(lab->Ok());
    ASSERT_TRUE(lab->AddUplink("hw0", 1, 100));
    ASSERT_TRUE(lab->AddUplink("hw1", 2));
    data = TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // The driver writes this file when it hides IPv6 and the program removes it after restoring; the
  // tests take its presence as a pending restore.
  std::string statePath() const { return data + "/ipv6-state.json"; }
  // Reads the kernel's flag inside the lab: "1" means IPv6 is off on that link, "0" on.
  std::string sysctl(const std::string& ifname) const {
    return std::string(base::TrimSpace(lab->Exec("cat /proc/sys/net/ipv6/conf/" + ifname + "/disable_ipv6").out));
  }
  std::unique_ptr<Program> start() {
    return Program::Start({"-nowindow", "-data", data, "-port", "0"}, 10s, lab->Wrap({}));
  }
  // The driver hides IPv6 for the data folder, as a connection would.
  testsupport::LabRun hide() const { return lab->Exec(std::string(QUARN_IPV6_DRIVER) + " disable " + statePath()); }

  // The journal as "LEVEL [SOURCE] text" lines, read inside the lab.
  Strings journal(Program& p) const {
    // The request is made from inside the lab, where the program listens. A failed request or a
    // body that is not an array gives an empty list, so callers see "not found" rather than an
    // error.
    NetLab::Inside in(*lab);
    auto c = p.client();
    auto res = c.Get(p.q("/api/log").c_str());
    Strings out;
    if (!res) return out;
    auto list = base::json::Parse(res->body);
    if (!list || !list->is_array()) return out;
    for (const auto& e : *list)
      out.push_back(e["level"].get<std::string>() + " [" + e["source"].get<std::string>() + "] " +
                    e["text"].get<std::string>());
    return out;
  }
  // Polls the whole journal every 50 ms and matches substrings, so a fragment of a line is enough.
  bool waitFor(Program& p, const std::string& line, std::chrono::milliseconds limit = 10s) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& l : journal(p))
        if (l.find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Static IPv6 configuration beyond the uplinks' addresses: a route.
  void addStaticRoute() const { lab->Must("ip -6 route add 2001:db8:77::/48 via " + lab->PeerIPv6(1) + " dev hw0"); }
  // The uplinks' static addresses and that route are there.
  void expectStaticIPv6() const {
    // Checks that the restore brought back the static configuration, not just the flag.
    for (const auto& [dev, want] : {std::pair{"hw0", "2001:db8:1::2/64"}, std::pair{"hw0", "fd00:1::2/64"},
                                    std::pair{"hw1", "2001:db8:2::2/64"}}) {
      EXPECT_NE(lab->Exec(std::string("ip -6 addr show dev ") + dev).out.find(want), std::string::npos) << dev << " " << want;
    }
    EXPECT_NE(lab->Exec("ip -6 route show 2001:db8:77::/48").out.find("via 2001:db8:1::1 dev hw0"), std::string::npos);
  }
  // Null when the request fails or the body does not parse.
  base::json::J state(Program& p) const {
    NetLab::Inside in(*lab);
    auto res = p.client().Get(p.q("/api/state").c_str());
    if (!res) return nullptr;
    return base::json::Parse(res->body).value_or(nullptr);
  }
  int quit(Program& p) const {
    {
      // The inner scope leaves the lab before the wait, so only the request is made inside it;
      // returns the exit code.
      NetLab::Inside in(*lab);
      p.client().Post(p.q("/api/quit").c_str(), p.tokenHeader(), "{}", "application/json");
    }
    return p.wait();
  }
};

bool has(const Strings& lines, const std::string& want) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(want) != std::string::npos; });
}

}  // namespace

// A process killed at any moment while IPv6 is hidden leaves the state file,
// and the next start of the program puts IPv6 back.
TEST_F(ProgramLab, KilledWhileHiddenIsRepairedByTheNextStart) {
  // Each point kills the driver at a different moment: right after the line, 400 ms after it, or
  // after the driver has finished.
  struct Point {
    const char* name;
    const char* afterLine;  // kill once the driver printed this; empty: let it finish
    std::chrono::milliseconds extra;
  } points[] = {
      {"while switching off", "Отключаю IPv6 на адаптерах", 0ms},
      {"while the network settles", "Отключаю IPv6 на адаптерах", 400ms},
      {"hidden, never restored", "", 0ms},
  };
  // Added once; it must survive every repair below.
  addStaticRoute();
  for (const auto& pt : points) {
    SCOPED_TRACE(pt.name);
    base::ProcessOptions o;
    o.argv = lab->Wrap({QUARN_IPV6_DRIVER, "disable", statePath(), "quarn0", "quarnawg"});
    o.pipeStdout = true;
    auto driver = base::Process::Start(o);
    ASSERT_TRUE(driver);
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      // An empty afterLine never breaks here, so the driver is read until it exits or 20 s pass.
      if (*pt.afterLine && out.find(pt.afterLine) != std::string::npos) break;
      pollfd pf{(*driver)->stdoutFd(), POLLIN, 0};
      // The 50 ms poll lets the deadline be checked while the driver is silent.
      if (::poll(&pf, 1, 50) <= 0) continue;
      char buf[512];
      auto n = (*driver)->ReadStdout(buf, sizeof buf);
      // A failed read or end of file means the driver exited.
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    std::this_thread::sleep_for(pt.extra);
    (*driver)->Kill();  // SIGKILL
    (void)(*driver)->Wait();
    // Every kill point must leave the state file, or the next start would have nothing to repair.
    ASSERT_TRUE(base::FileExists(statePath())) << out;

    auto p = start();
    ASSERT_TRUE(p && !p->url.empty());
    // Waits for the repair to finish before anything is checked.
    ASSERT_TRUE(waitFor(*p, "[IPV6] Восстановление после прошлого запуска заняло")) << base::Join(journal(*p), "\n");
    auto lines = journal(*p);
    EXPECT_TRUE(has(lines, "WARN [IPV6] Прошлый запуск завершился, не вернув IPv6 — восстанавливаю"));
    EXPECT_TRUE(has(lines, "INFO [IPV6] IPv6 возвращён на адаптеры: hw0, hw1")) << base::Join(lines, "\n");
    EXPECT_EQ(sysctl("hw0"), "0");
    EXPECT_EQ(sysctl("hw1"), "0");
    expectStaticIPv6();
    EXPECT_FALSE(base::FileExists(statePath()));
    // The state view agrees with the kernel that IPv6 is back.
    EXPECT_EQ(state(*p)["ipv6Off"], false);
    EXPECT_EQ(quit(*p), 0);
  }
}

// The program itself killed during that repair: the start after it finishes
// the job.
TEST_F(ProgramLab, KilledDuringTheRepairIsRepairedAgain) {
  addStaticRoute();
  // The program is killed at several moments after start, so its repair is cut at different steps.
  for (auto delay : {0ms, 3ms, 15ms, 60ms}) {
    SCOPED_TRACE(delay.count());
    // Hidden again each round, since the round before restored it.
    auto hidden = hide();
    ASSERT_EQ(hidden.code, 0) << hidden.out;
    ASSERT_EQ(sysctl("hw0"), "1");
    base::ProcessOptions o;
    // Started directly, not through start(), so it can be killed before it is ready.
    o.argv = lab->Wrap({QUARN_EXE, "-nowindow", "-data", data, "-port", "0"});
    o.env = ProgramEnv();
    auto first = base::Process::Start(o);
    ASSERT_TRUE(first);
    std::this_thread::sleep_for(delay);
    (*first)->Kill();
    (void)(*first)->Wait();

    auto p = start();
    ASSERT_TRUE(p && !p->url.empty());
    // Either run repaired it; after the second no trace is left.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (base::FileExists(statePath()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(base::FileExists(statePath()));
    EXPECT_EQ(sysctl("hw0"), "0");
    EXPECT_EQ(sysctl("hw1"), "0");
    expectStaticIPv6();
    EXPECT_EQ(quit(*p), 0);
  }
}

TEST_F(ProgramLab, StateViewAndTheRestoreButton) {
  auto p = start();
  ASSERT_TRUE(p && !p->url.empty());
  EXPECT_EQ(state(*p)["ipv6Off"], false);
  // Hidden by the driver behind the program's back; the state view must show it at once.
  auto hidden = hide();
  ASSERT_EQ(hidden.code, 0) << hidden.out;
  EXPECT_EQ(state(*p)["ipv6Off"], true);
  {
    NetLab::Inside in(*lab);
    // The restore endpoint needs the token header and answers 200 with an ok body.
    auto res = p->client().Post(p->q("/api/ipv6/restore").c_str(), p->tokenHeader(), "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"ok\":true}\n");
  }
  EXPECT_EQ(state(*p)["ipv6Off"], false);
  EXPECT_EQ(sysctl("hw0"), "0");
  EXPECT_EQ(sysctl("hw1"), "0");
  auto lines = journal(*p);
  EXPECT_TRUE(has(lines, "INFO [USER] Нажата кнопка «Вернуть IPv6»"));
  EXPECT_TRUE(has(lines, "INFO [IPV6] IPv6 возвращён на адаптеры: hw0, hw1"));

  // Hidden again and the program quits: it puts IPv6 back on its way out.
  ASSERT_EQ(hide().code, 0);
  // Quitting restores IPv6 on the way out: the flag is 0 again and no state file is left.
  EXPECT_EQ(quit(*p), 0);
  EXPECT_EQ(sysctl("hw0"), "0");
  EXPECT_FALSE(base::FileExists(statePath()));
}

TEST_F(ProgramLab, FilesOfOlderVersionsAtStart) {
  int hw0 = lab->IfIndex("hw0");
  // Kernel changes matching the files below, so the repair has something to undo.
  lab->Must("ip -6 route add 2000::/4 dev hw0 && echo 1 > /proc/sys/net/ipv6/conf/hw1/disable_ipv6");
  // Files in the older layout: a route list tied to hw0's index, and a list of disabled links.
  ASSERT_TRUE(base::WriteFileAtomic(data + "/ipv6-routes.json",
                                    R"({"method":"routes","index":)" + std::to_string(hw0) + R"(,"routes":["2000::/4"]})"));
  ASSERT_TRUE(base::WriteFileAtomic(data + "/ipv6-disabled.json", R"(["hw1"])"));
  auto p = start();
  ASSERT_TRUE(p && !p->url.empty());
  ASSERT_TRUE(waitFor(*p, "[IPV6] Восстановление после прошлого запуска заняло"));
  EXPECT_TRUE(has(journal(*p), "WARN [IPV6] Найдено незавершённое скрытие IPv6 от прошлой версии — восстанавливаю"));
  // The route is gone, hw1 is on again, and both old files are deleted.
  EXPECT_EQ(lab->Exec("ip -6 route show 2000::/4").out, "");
  EXPECT_EQ(sysctl("hw1"), "0");
  EXPECT_FALSE(base::FileExists(data + "/ipv6-routes.json"));
  EXPECT_FALSE(base::FileExists(data + "/ipv6-disabled.json"));
  EXPECT_EQ(quit(*p), 0);
}

TEST_F(ProgramLab, CleanUpRemovesEveryTrace) {
  // IPv6 hidden behind the firewall table (hw0 refuses), plus the tables of
  // the AmneziaWG rule and an older name.
  std::string conf = "/proc/sys/net/ipv6/conf/hw0";
  // hw0's sysctl folder is bind-mounted read-only, so the driver cannot switch it and falls back
  // to a firewall table, which it must report as firewall=1.
  auto hidden = lab->Exec("mount --bind " + conf + " " + conf + " && mount -o remount,bind,ro " + conf + " && exec " +
                          QUARN_IPV6_DRIVER + " disable " + statePath());
  ASSERT_NE(hidden.out.find("firewall=1"), std::string::npos) << hidden.out;
  // Extra tables whose names contain "quarn", which the clean-up must also remove.
  lab->Must("nft add table inet quarn_vpn_amneziawg && nft add table inet quarn_vpn__hide_ipv6");
  // A separate config folder holds the autostart entry the clean-up must delete.
  std::string config = TempDir("cleanup-config");
  std::filesystem::create_directories(config + "/autostart");
  ASSERT_TRUE(base::WriteFileAtomic(config + "/autostart/quarn-vpn.desktop", "[Desktop Entry]\n"));

  base::ProcessOptions o;
  o.argv = lab->Wrap({QUARN_EXE, "-cleanup", "-data", data});
  o.env = ProgramEnv();
  o.env->push_back("XDG_CONFIG_HOME=" + config);
  // The clean-up mode runs to completion and must exit with 0.
  auto r = base::Run(base::Context::Background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 0) << r->out << r->err;
  // Only hw1 is checked, since hw0's flag stays read-only and IPv6 was hidden there by the table.
  EXPECT_EQ(sysctl("hw1"), "0");
  EXPECT_FALSE(base::FileExists(statePath()));
  auto tables = lab->Exec("nft list tables");
  // No table with "quarn" in its name may remain.
  EXPECT_EQ(tables.out.find("quarn"), std::string::npos) << tables.out;
  EXPECT_FALSE(base::FileExists(config + "/autostart/quarn-vpn.desktop"));
  // The data folder stays.
  EXPECT_TRUE(std::filesystem::exists(data));
}
