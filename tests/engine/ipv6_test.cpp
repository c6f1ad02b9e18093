// The IPv6 guard's algorithm against recording fakes of its system
// operations, and the Windows operations against recording fakes of netsh and
// PowerShell.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "engine/ipv6.hpp"
#include "support/support.hpp"

using namespace engine;
using Strings = std::vector<std::string>;

namespace {

// The system as the guard sees it; every call is recorded with its arguments
// and, for the switch-off, the state file as it stood at that moment.
struct FakeSys {
  // The guard's state file, which the disable fake reads at the moment of the switch so a test can
  // see that the file was written first.
  std::string statePath;
  // What listAdapters returns. An error here makes Disable fail before anything is written or
  // switched.
  base::Result<Strings> adapters = Strings{};
  Strings failing;                        // adapters that refuse
  // The status half of waitNetwork's partial answer. Its list half comes from left, or is {"?"}
  // when left holds an error.
  base::Result<void> waitResult = {};
  base::Result<Strings> left = Strings{};  // after the wait or the pause
  base::Result<void> firewall = {};
  base::Result<void> enable = {};
  base::Result<void> delFirewall = {};
  // Each operation appends one "verb args" line, with lists joined by commas. An empty list leaves
  // a trailing space, as in "list ". Tests compare the whole vector, so the order of calls is part
  // of what they check.
  Strings calls;
  std::string stateAtDisable;
  // The static configuration of each adapter; without it the system keeps
  // its own (the operations stay empty).
  std::optional<std::map<std::string, Strings>> statics;
  base::Result<void> restoreStatic = {};

  // Every function captures this, so the FakeSys must outlive any guard built from these ops.
  // Reassigning sys = FakeSys{} keeps the same object, so earlier ops then see the new settings.
  IPv6Ops ops() {
    IPv6Ops o;
    o.listAdapters = [this](const Strings& skip) -> base::Result<Strings> {
      calls.push_back("list " + base::Join(skip, ","));
      return adapters;
    };
    // Splits the names into switched off and refused, keeping their given order. A name listed in
    // failing comes back as "name: access denied".
    o.disable = [this](const Strings& names) {
      calls.push_back("disable " + base::Join(names, ","));
      stateAtDisable = base::ReadFile(statePath).value_or("<none>");
      std::pair<Strings, Strings> r;
      for (const auto& n : names) {
        if (std::find(failing.begin(), failing.end(), n) != failing.end()) {
          r.second.push_back(n + ": access denied");
        } else {
          r.first.push_back(n);
        }
      }
      return r;
    };
    o.enable = [this](const Strings& names) {
      calls.push_back("enable " + base::Join(names, ","));
      return enable;
    };
    o.globalLeft = [this] {
      calls.push_back("left");
      return left;
    };
    o.addFirewall = [this](const Strings& remote) {
      calls.push_back("firewall " + base::Join(remote, ","));
      return firewall;
    };
    o.delFirewall = [this] {
      calls.push_back("delfirewall");
      return delFirewall;
    };
    o.delRoutes = [this](int index, const Strings& prefixes) -> base::Result<void> {
      calls.push_back("delroutes " + std::to_string(index) + " " + base::Join(prefixes, ","));
      return {};
    };
    o.waitNetwork = [this](std::chrono::milliseconds limit) {
      calls.push_back("wait " + std::to_string(limit.count()));
      // Even when the wait fails, the addresses left are handed back with it, so the guard can
      // decide on the firewall without another call.
      return base::Partial<Strings>::With(left.value_or(Strings{"?"}), waitResult);
    };
    o.delRule = [this](const std::string& name) -> base::Result<void> {
      calls.push_back("delrule " + name);
      return {};
    };
    // Without statics, saveStatic and restoreStatic stay unset, and no "save" or "put" call can
    // appear in the recorded calls.
    if (statics) {
      o.saveStatic = [this](const Strings& names) -> base::Result<std::vector<ipv6Static>> {
        calls.push_back("save " + base::Join(names, ","));
        std::vector<ipv6Static> out;
        // operator[] gives an unknown name an empty address list. Only "Ethernet" gets a route;
        // the others get "", which the next line erases. Wi-Fi with {} therefore ends up with
        // neither addresses nor routes.
        for (const auto& n : names) out.push_back({n, (*statics)[n], {n == "Ethernet" ? "::/0 via fe80::1 metric 1024" : ""}});
        for (auto& o : out) std::erase(o.Routes, "");
        return out;
      };
      o.restoreStatic = [this](const std::vector<ipv6Static>& saved) {
        Strings parts;
        // Records each saved entry as "adapter=addr+addr|route+route", entries separated by
        // spaces. For example: "Ethernet=2001:db8::5/64+fd00::5/64|::/0 via fe80::1 metric 1024".
        for (const auto& st : saved) parts.push_back(st.Adapter + "=" + base::Join(st.Addrs, "+") + "|" + base::Join(st.Routes, "+"));
        calls.push_back("put " + base::Join(parts, " "));
        return restoreStatic;
      };
    }
    return o;
  }
};

// Each test gets its own temporary directory, a journal of 1000 entries and a fresh FakeSys.
struct GuardTest : ::testing::Test {
  testsupport::TempDir dir{"ipv6"};
  std::string path = (dir.path() / "ipv6-state.json").string();
  journal::Journal j{1000};
  FakeSys sys;

  // The disable fake needs the path to read the file at the moment of the switch.
  void SetUp() override { sys.statePath = path; }
  // Each call builds a new guard with fresh ops on the same file, as a new program start would.
  IPv6Guard guard() { return IPv6Guard(path, &j, sys.ops()); }
  std::string state() { return base::ReadFile(path).value_or("<none>"); }
  // Journal entries as "LEVEL text", in the order they were added.
  Strings journal() {
    Strings out;
    for (const auto& e : j.Entries()) out.push_back(e.Level + " " + e.Text);
    return out;
  }
};

}  // namespace

TEST_F(GuardTest, AdaptersOffNoAddressLeftThenRestored) {
  sys.adapters = Strings{"Ethernet", "Wi-Fi"};
  auto g = guard();
  // The skip list reaches listAdapters unchanged, which is where "list quarn0,quarnawg" comes
  // from.
  auto disabled = g.Disable({"quarn0", "quarnawg"});
  auto& res = disabled.value;
  ASSERT_TRUE(disabled.ok()) << disabled.err->msg;
  EXPECT_EQ(res.off, (Strings{"Ethernet", "Wi-Fi"}));
  EXPECT_TRUE(res.noGlobalLeft);
  EXPECT_FALSE(res.firewall);
  EXPECT_FALSE(g.FirewallFallback());
  // With nothing refused and left empty, the calls stop after the 20000 ms wait. There is no
  // separate "left" call and no firewall call, because the wait already returned the empty address
  // list.
  EXPECT_EQ(sys.calls, (Strings{"list quarn0,quarnawg", "disable Ethernet,Wi-Fi", "wait 20000"}));
  // The file listed both adapters before anything was switched off.
  EXPECT_EQ(sys.stateAtDisable, "{\n  \"method\": \"adapter\",\n  \"adapters\": [\n    \"Ethernet\",\n    \"Wi-Fi\"\n  ]\n}");
  // Active while the guard holds a state file.
  EXPECT_TRUE(g.Active());
  auto lines = journal();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "INFO Отключаю IPv6 на адаптерах: Ethernet, Wi-Fi");
  // The time the network took varies, so only the prefix is checked.
  EXPECT_TRUE(base::HasPrefix(lines[1], "INFO Сеть после отключения IPv6 готова через ")) << lines[1];
  EXPECT_EQ(lines[2], "INFO IPv6 отключён: глобальных IPv6-адресов в системе нет");

  // Hidden already: a second Disable changes nothing.
  sys.calls.clear();
  // While the guard holds, Disable returns at once without even listing adapters.
  auto disabled2 = g.Disable({});
  auto& again = disabled2.value;
  EXPECT_TRUE(disabled2.ok());
  EXPECT_TRUE(again.off.empty());
  EXPECT_TRUE(sys.calls.empty());

  // Restore switches on exactly the adapters named in the file and then drops the hold. A second
  // Restore has nothing to do and calls nothing.
  ASSERT_TRUE(g.Restore());
  EXPECT_EQ(sys.calls, (Strings{"enable Ethernet,Wi-Fi"}));
  EXPECT_FALSE(g.Active());
  EXPECT_EQ(journal().back(), "INFO IPv6 возвращён на адаптеры: Ethernet, Wi-Fi");
  // Shown already: nothing to do.
  sys.calls.clear();
  EXPECT_TRUE(g.Restore());
  EXPECT_TRUE(sys.calls.empty());
}

// With no adapters to switch, Disable skips disable and wait and asks for the remaining addresses
// directly. It still writes a file holding only the method, so Restore has something to undo.
TEST_F(GuardTest, NoHardwareAdapterStillWritesTheFile) {
  auto g = guard();
  auto disabled = g.Disable({});
  auto& res = disabled.value;
  ASSERT_TRUE(disabled.ok());
  EXPECT_EQ(sys.calls, (Strings{"list ", "left"}));
  EXPECT_EQ(state(), "{\n  \"method\": \"adapter\"\n}");
  EXPECT_EQ(journal()[0], "INFO IPv6 уже не включён ни на одном адаптере");
  ASSERT_TRUE(g.Restore());
  EXPECT_FALSE(g.Active());
  EXPECT_EQ(journal().back(), "INFO IPv6 возвращён");
}

// One adapter refuses and an address stays on it, so Disable still succeeds, but through the
// firewall rule.
TEST_F(GuardTest, RefusingAdapterIsCoveredByTheFirewallRule) {
  sys.adapters = Strings{"Ethernet", "Wi-Fi"};
  sys.failing = {"Wi-Fi"};
  sys.left = Strings{"2001:db8::2 (Wi-Fi)"};
  auto g = guard();
  auto disabled = g.Disable({});
  auto& res = disabled.value;
  ASSERT_TRUE(disabled.ok()) << disabled.err->msg;
  EXPECT_EQ(res.off, Strings{"Ethernet"});
  EXPECT_EQ(res.failed, Strings{"Wi-Fi: access denied"});
  EXPECT_TRUE(res.firewall);
  EXPECT_TRUE(g.FirewallFallback());
  // The rule is added last, with four prefixes in this fixed order. The IPv6Rule test below checks
  // the same prefixes.
  EXPECT_EQ(sys.calls.back(), "firewall 2000::/3,fc00::/7,64:ff9b::/96,64:ff9b:1::/48");
  // The file keeps only the adapter that really went off, plus firewall: true so Restore knows to
  // remove the rule.
  EXPECT_EQ(state(), "{\n  \"method\": \"adapter\",\n  \"adapters\": [\n    \"Ethernet\"\n  ],\n  \"firewall\": true\n}");
  auto lines = journal();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WARN Не удалось отключить IPv6: Wi-Fi: access denied"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN В системе остались IPv6-адреса (2001:db8::2 (Wi-Fi)) — включаю страховку брандмауэром"),
            lines.end());
  EXPECT_EQ(lines.back(),
            "INFO Страховка включена: IPv6 к адресам 2000::/3, fc00::/7, 64:ff9b::/96, 64:ff9b:1::/48 запрещён брандмауэром");

  sys.calls.clear();
  ASSERT_TRUE(g.Restore());
  // Restore removes the rule before it switches the adapter back on.
  EXPECT_EQ(sys.calls, (Strings{"delfirewall", "enable Ethernet"}));
  EXPECT_FALSE(g.FirewallFallback());
}

// Each case starts from a new FakeSys and no state file, then checks the calls Disable made and
// one warning in the journal.
TEST_F(GuardTest, FailuresOnTheWayToTheRule) {
  struct Case {
    const char* name;
    void (*setup)(FakeSys&);
    Strings calls;
    const char* warn;  // a journal line that must be there
  } cases[] = {
      {"wait fails: the addresses are read after the pause",
       [](FakeSys& s) {
         // The wait fails, so the remaining addresses are asked for separately. They come back
         // empty, so no rule is added.
         s.adapters = Strings{"Ethernet"};
         s.waitResult = base::Fail("нет маршрута в интернет через подключённый адаптер");
         s.left = Strings{};
       },
       {"list ", "disable Ethernet", "wait 20000", "left"},
       "WARN Сеть после отключения IPv6 не восстановилась за 20s: нет маршрута в интернет через подключённый адаптер"},
      {"nothing switched off: no wait",
       [](FakeSys& s) {
         // Nothing went off, so there is nothing to wait for, and the guard goes straight to the
         // remaining addresses.
         s.adapters = Strings{"Ethernet"};
         s.failing = {"Ethernet"};
       },
       {"list ", "disable Ethernet", "left"}, "WARN Не удалось отключить IPv6: Ethernet: access denied"},
      {"addresses cannot be read: the rule goes on",
       [](FakeSys& s) { s.left = base::Fail("таблица недоступна"); },
       {"list ", "left", "firewall 2000::/3,fc00::/7,64:ff9b::/96,64:ff9b:1::/48"},
       "WARN Не удалось проверить оставшиеся IPv6-адреса: таблица недоступна — включаю страховку"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveFile(path);
    // The fixture's file was removed above, so this Disable cannot find a held state from the
    // previous case.
    sys = FakeSys{};
    sys.statePath = path;
    c.setup(sys);
    auto g = guard();
    (void)g.Disable({});
    EXPECT_EQ(sys.calls, c.calls);
    auto lines = journal();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.warn), lines.end()) << c.warn;
  }
}

// The firewall fails after the adapter is already off. Disable reports an error, but its value
// still lists the adapter as off.
TEST_F(GuardTest, RuleThatCannotBeAddedFailsDisableAndKeepsTheAdapters) {
  sys.adapters = Strings{"Ethernet"};
  sys.left = Strings{"2001:db8::2 (Ethernet)"};
  sys.firewall = base::Fail("брандмауэр Windows выключен для текущей сети — правило не будет действовать");
  auto g = guard();
  auto disabled = g.Disable({});
  auto& res = disabled.value;
  // The error message is the journal's reason with a prefix saying the switch-off was incomplete.
  ASSERT_FALSE(disabled.ok());
  EXPECT_EQ(disabled.err->msg,
            "IPv6 отключён не полностью и страховка не включилась: брандмауэр Windows выключен для текущей сети — "
            "правило не будет действовать");
  EXPECT_EQ(res.off, Strings{"Ethernet"});
  EXPECT_FALSE(res.firewall);
  EXPECT_FALSE(g.FirewallFallback());
  // Only the adapters are recorded; Restore switches them on again.
  EXPECT_EQ(state(), "{\n  \"method\": \"adapter\",\n  \"adapters\": [\n    \"Ethernet\"\n  ]\n}");
  EXPECT_EQ(journal().back(),
            "ERROR Страховка брандмауэром не включилась: брандмауэр Windows выключен для текущей сети — правило не будет "
            "действовать");
}

// A failing adapter list is returned with the prefix "список адаптеров: ", and no file is written.
TEST_F(GuardTest, NothingChangesWhenTheListOrTheFileFails) {
  sys.adapters = base::Fail("Get-NetAdapter: отказано");
  auto disabled = guard().Disable({});
  auto& res = disabled.value;
  ASSERT_FALSE(disabled.ok());
  EXPECT_EQ(disabled.err->msg, "список адаптеров: Get-NetAdapter: отказано");
  EXPECT_EQ(state(), "<none>");

  // A state file that cannot be written stops Disable before any change.
  sys = FakeSys{};
  sys.adapters = Strings{"Ethernet"};
  // The parent directory "missing" does not exist, so writing the file fails. The single "list "
  // call shows the file is written after listing and before any switch.
  std::string blocked = (dir.path() / "missing" / "ipv6-state.json").string();
  IPv6Guard g(blocked, &j, sys.ops());
  auto disabled2 = g.Disable({});
  auto& res2 = disabled2.value;
  EXPECT_FALSE(disabled2.ok());
  EXPECT_EQ(sys.calls, Strings{"list "});
}

// The file asks for both the rule removal and the adapter switch-on, and both operations fail.
TEST_F(GuardTest, RestoreProblemsKeepTheFileForTheNextAttempt) {
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"method":"adapter","adapters":["Ethernet"],"firewall":true})"));
  sys.enable = base::Fail("exit status 1: Access is denied");
  sys.delFirewall = base::Fail("netsh: отказано");
  auto g = guard();
  auto r = g.Restore();
  ASSERT_FALSE(r);
  // Both failures are joined with "; ", the firewall first, matching the order the operations run.
  EXPECT_EQ(r.error().msg, "правило брандмауэра: netsh: отказано; адаптеры: exit status 1: Access is denied");
  // The file stays and the guard still counts as active, so the next Restore tries again.
  EXPECT_TRUE(g.Active());
  EXPECT_EQ(journal().back(),
            "ERROR Не удалось полностью вернуть IPv6: правило брандмауэра: netsh: отказано; адаптеры: exit status 1: "
            "Access is denied (повторю при следующем запуске)");
  // Next time it works and the file goes.
  sys.enable = {};
  sys.delFirewall = {};
  // With both operations working again, the same guard finishes and the file is gone.
  EXPECT_TRUE(g.Restore());
  EXPECT_FALSE(g.Active());
}

// Each file form leads to its own undo call. Keys match regardless of case, as the
// "Method"/"ADAPTERS" form shows.
TEST_F(GuardTest, StateFilesOfEveryForm) {
  struct Case {
    const char* file;
    Strings calls;
    bool ok;
    bool remains;
  } cases[] = {
      {R"({"method":"routes","index":14,"routes":["2000::/4","3000::/4"]})", {"delroutes 14 2000::/4,3000::/4"}, true, false},
      {R"({"method":"firewall"})", {"delfirewall"}, true, false},
      {R"({"Method":"adapter","ADAPTERS":["Ethernet"]})", {"enable Ethernet"}, true, false},
      // Not JSON: deleted, and the parse error is the answer.
      {"{\"method\":\"adapter\",\"adapt", {}, false, false},
      // A member of the wrong type: what could be read is still undone.
      {R"({"method":"adapter","adapters":["Ethernet"],"firewall":"yes"})", {"enable Ethernet"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case rewrites the file, and a new guard reads it on Restore.
    ASSERT_TRUE(base::WriteFileAtomic(path, c.file));
    sys.calls.clear();
    auto r = guard().Restore();
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(sys.calls, c.calls);
    // The file is deleted even when it could not be parsed, so a broken file is not retried
    // forever.
    EXPECT_EQ(base::FileExists(path), c.remains);
  }
  // A broken file shows up in the journal as an error line with this prefix.
  auto lines = journal();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return base::HasPrefix(l, "ERROR Файл состояния IPv6 повреждён и удалён: "); }),
            lines.end());
}

// The older file is a plain JSON array of names. Whitespace around it is ignored and the empty
// name is dropped, so the enable call lists two names.
TEST_F(GuardTest, LegacyAdapterList) {
  std::string legacy = (dir.path() / "ipv6-disabled.json").string();
  ASSERT_TRUE(base::WriteFileAtomic(legacy, " [ \"Ethernet\" , \"Беспроводная сеть\",\"\" ]\n"));
  sys.enable = base::Fail("script failed");
  // A failed enable keeps the older file, so a later start can try again.
  EXPECT_FALSE(RestoreLegacyIPv6(legacy, sys.ops()));
  EXPECT_TRUE(base::FileExists(legacy));
  sys.enable = {};
  EXPECT_TRUE(RestoreLegacyIPv6(legacy, sys.ops()));
  EXPECT_FALSE(base::FileExists(legacy));
  EXPECT_EQ(sys.calls.back(), "enable Ethernet,Беспроводная сеть");
  // No file: nothing happens.
  sys.calls.clear();
  // A missing file counts as success and touches nothing.
  EXPECT_TRUE(RestoreLegacyIPv6(legacy, sys.ops()));
  EXPECT_TRUE(sys.calls.empty());
}

// RemoveFirewallRules asks delRule for five fixed names in this order, whatever each call returns.
TEST_F(GuardTest, CleanUpDeletesEveryRuleName) {
  RemoveFirewallRules(sys.ops());
  EXPECT_EQ(sys.calls, (Strings{"delrule QUARN VPN AmneziaWG", "delrule QUARN VPN IPv6", "delrule QUARN_VPN AmneziaWG",
                                "delrule QUARN_VPN IPv6", "delrule QUARN_VPN: hide IPv6"}));
}

// The adapters' static addresses and routes are saved with the file, before the switch, and put
// back on Restore.
TEST_F(GuardTest, StaticConfigurationIsRecordedBeforeTheSwitchAndPutBackAfter) {
  sys.adapters = Strings{"Ethernet", "Wi-Fi"};
  sys.statics = std::map<std::string, Strings>{{"Ethernet", {"2001:db8::5/64", "fd00::5/64"}}, {"Wi-Fi", {}}};
  {
    auto g = guard();
    auto disabled = g.Disable({});
    auto& res = disabled.value;
    ASSERT_TRUE(disabled.ok()) << disabled.err->msg;
    // save comes before disable, so a crash between the two still leaves the static configuration
    // in the file.
    EXPECT_EQ(sys.calls, (Strings{"list ", "save Ethernet,Wi-Fi", "disable Ethernet,Wi-Fi", "wait 20000"}));
    // In the file before the switch; an adapter without any is not listed.
    EXPECT_NE(sys.stateAtDisable.find("\"static\": [\n    {\n      \"adapter\": \"Ethernet\",\n      \"addrs\": [\n"
                                      "        \"2001:db8::5/64\",\n        \"fd00::5/64\"\n      ],\n      \"routes\": [\n"
                                      "        \"::/0 via fe80::1 metric 1024\"\n      ]\n    }\n  ]"),
              std::string::npos)
        << sys.stateAtDisable;

    // Putting it back fails: the file stays for the next start.
    sys.calls.clear();
    // The put-back fails on the first guard, so Restore must report it and keep the file.
    sys.restoreStatic = base::Fail("Ethernet: адрес 2001:db8::5/64: File exists");
    auto r = g.Restore();
    ASSERT_FALSE(r);
    // The error gets the prefix "статические адреса и маршруты: ".
    EXPECT_EQ(r.error().msg, "статические адреса и маршруты: Ethernet: адрес 2001:db8::5/64: File exists");
    // Still active with the file kept; a new guard then finishes the job.
    EXPECT_TRUE(g.Active());
  }
  // The next start (a new guard on the same file) puts it back after the
  // adapters are on again.
  sys.calls.clear();
  sys.restoreStatic = {};
  // A new guard reads the kept file. Only Ethernet is put back, since Wi-Fi had nothing to save
  // and was never written.
  auto g = guard();
  ASSERT_TRUE(g.Restore());
  // The adapters are switched on first, then the static entries are put back.
  EXPECT_EQ(sys.calls, (Strings{"enable Ethernet,Wi-Fi", "put Ethernet=2001:db8::5/64+fd00::5/64|::/0 via fe80::1 metric 1024"}));
  EXPECT_FALSE(g.Active());
  // 3 counts Ethernet's two addresses plus its one route.
  EXPECT_EQ(journal().back(), "INFO Статические IPv6-адреса и маршруты возвращены: 3");
}

// The tunnel watch calls Keep on every tick; what the system shows between
// the calls decides what Keep does.
TEST_F(GuardTest, KeepSwitchesOffWhatComesBackOrAppears) {
  // Keep does nothing before Disable.
  auto g = guard();
  // Nothing held yet: nothing asked.
  EXPECT_TRUE(g.Keep().empty());
  EXPECT_TRUE(sys.calls.empty());

  sys.adapters = Strings{"Ethernet"};
  // Disable's skip list is kept, and every Keep passes it again, as "list quarn0" shows.
  ASSERT_TRUE(g.Disable({"quarn0"}).ok());
  struct Step {
    const char* name;
    Strings on;       // adapters with IPv6 on at this tick
    Strings failing;  // adapters that refuse the switch
    Strings off;      // what Keep switched off
    Strings calls;
    const char* file;  // the state file afterwards
    bool fallback;     // the firewall rule holds afterwards
  } steps[] = {
      {"all off: only the list", {}, {}, {}, {"list quarn0"}, R"({"method":"adapter","adapters":["Ethernet"]})", false},
      {"the network manager switched it on again",
       {"Ethernet"}, {}, {"Ethernet"}, {"list quarn0", "disable Ethernet"},
       R"({"method":"adapter","adapters":["Ethernet"]})", false},
      {"an adapter plugged in", {"USB"}, {}, {"USB"}, {"list quarn0", "disable USB"},
       R"({"method":"adapter","adapters":["Ethernet","USB"]})", false},
      {"one that refuses: the rule", {"WWAN"}, {"WWAN"}, {},
       {"list quarn0", "disable WWAN", "firewall 2000::/3,fc00::/7,64:ff9b::/96,64:ff9b:1::/48"},
       R"({"method":"adapter","adapters":["Ethernet","USB"],"firewall":true})", true},
      {"it is not asked again", {"WWAN"}, {"WWAN"}, {}, {"list quarn0"},
       R"({"method":"adapter","adapters":["Ethernet","USB"],"firewall":true})", true},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    // sys.adapters is what listAdapters returns, meaning the adapters that have IPv6 on at this
    // tick.
    sys.adapters = st.on;
    sys.failing = st.failing;
    sys.calls.clear();
    sys.stateAtDisable.clear();
    // Keep returns only the adapters it switched off at this tick.
    EXPECT_EQ(g.Keep(), st.off);
    EXPECT_EQ(sys.calls, st.calls);
    // Compared as text in one form (printing JSON values through the test
    // framework's streams breaks the mingw link).
    auto canon = [](const std::string& text) { return base::json::Dump(base::json::Parse(text).value_or(nullptr)); };
    EXPECT_EQ(canon(state()), canon(st.file));
    EXPECT_EQ(g.FirewallFallback(), st.fallback);
    // Recorded before the switch, so that a crash in between is repaired.
    if (sys.calls.size() > 1) {
      for (const auto& n : st.on) EXPECT_NE(sys.stateAtDisable.find("\"" + n + "\""), std::string::npos) << n;
    }
  }
  auto lines = journal();
  for (const char* want : {"WARN IPv6 снова включён на адаптерах: Ethernet — отключаю",
                           "INFO IPv6 снова отключён на адаптерах: USB", "WARN Не удалось отключить IPv6: WWAN: access denied",
                           "WARN IPv6 остался включён на адаптере — включаю страховку брандмауэром"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;

  sys.calls.clear();
  // Restore switches on USB as well, because Keep added it to the file.
  ASSERT_TRUE(g.Restore());
  EXPECT_EQ(sys.calls, (Strings{"delfirewall", "enable Ethernet,USB"}));
  EXPECT_FALSE(g.FirewallFallback());
  // Released: the watch leaves IPv6 alone.
  sys.calls.clear();
  // After Restore, Keep calls nothing, even though the fake still reports WWAN.
  EXPECT_TRUE(g.Keep().empty());
  EXPECT_TRUE(sys.calls.empty());
}

// A rule that cannot be added in Keep is not reported as holding; the state
// file of an earlier run (a restore that failed) says whether the rule stands
// once the guard holds again.
TEST_F(GuardTest, FallbackFollowsTheRuleThatWasReallyAdded) {
  {
    // The first guard holds Ethernet, then WWAN appears, refuses the switch, and the firewall will
    // not take the rule.
    sys.adapters = Strings{"Ethernet"};
    auto g = guard();
    ASSERT_TRUE(g.Disable({}).ok());
    sys.adapters = Strings{"WWAN"};
    sys.failing = {"WWAN"};
    sys.firewall = base::Fail("брандмауэр выключен");
    // Keep switched nothing off, so it returns empty even though it tried the rule.
    EXPECT_TRUE(g.Keep().empty());
    EXPECT_EQ(sys.calls.back(), "firewall 2000::/3,fc00::/7,64:ff9b::/96,64:ff9b:1::/48");
    // The rule that failed is not reported as holding.
    EXPECT_FALSE(g.FirewallFallback());
  }
  struct Case {
    const char* file;
    bool fallback;
  } cases[] = {
      {R"({"method":"adapter","adapters":["Ethernet"],"firewall":true})", true},
      {R"({"method":"adapter","adapters":["Ethernet"]})", false},
  };
  // Each case has a file left from an earlier run and a new guard with a fresh FakeSys.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(base::WriteFileAtomic(path, c.file));
    sys = FakeSys{};
    sys.statePath = path;
    auto g = guard();
    EXPECT_FALSE(g.FirewallFallback());  // not held until Disable
    // A file already exists, so Disable takes over its state without any call, including its
    // firewall flag.
    ASSERT_TRUE(g.Disable({}).ok());
    EXPECT_TRUE(sys.calls.empty());
    EXPECT_EQ(g.FirewallFallback(), c.fallback);
    // After Restore the fallback is released in both cases.
    ASSERT_TRUE(g.Restore());
    EXPECT_FALSE(g.FirewallFallback());
  }
}

// Where the cheap watch names adapters the full list does not take (a
// virtual switch's adapter on Windows), the full list is asked once per new
// name, not on every tick.
TEST_F(GuardTest, KeepAsksTheFullListOnlyForNewNames) {
  // The cheap watch's answer, changed per step. The full list still comes from sys.adapters.
  Strings cheap;
  auto ops = sys.ops();
  // These ops also have watchAdapters, so Keep asks it first on every tick, with the same skip
  // list.
  ops.watchAdapters = [&](const Strings& skip) -> base::Result<Strings> {
    sys.calls.push_back("watch " + base::Join(skip, ","));
    return cheap;
  };
  IPv6Guard g(path, &j, ops);
  // No adapters at Disable, so everything after this comes from Keep.
  ASSERT_TRUE(g.Disable({}).ok());
  struct Step {
    Strings cheap, full, off, calls;
  } steps[] = {
      {{}, {}, {}, {"watch "}},
      {{"vEthernet"}, {}, {}, {"watch ", "list "}},
      {{"vEthernet"}, {}, {}, {"watch "}},
      {{"vEthernet", "Ethernet"}, {"Ethernet"}, {"Ethernet"}, {"watch ", "list ", "disable Ethernet"}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    cheap = steps[i].cheap;
    sys.adapters = steps[i].full;
    sys.calls.clear();
    EXPECT_EQ(g.Keep(), steps[i].off);
    EXPECT_EQ(sys.calls, steps[i].calls);
  }
}

namespace {

// The 16 bytes of an IPv6 address in text (groups, at most one "::").
std::array<uint8_t, 16> bytes6(const std::string& text) {
  // Hex groups between colons; empty groups, as around "::", are dropped.
  auto groups = [](std::string_view part) {
    std::vector<unsigned> out;
    for (const auto& g : base::Split(part, ":"))
      if (!g.empty()) out.push_back(static_cast<unsigned>(std::stoul(std::string(g), nullptr, 16)));
    return out;
  };
  // The text before and after "::" gives head and tail groups, and zeros fill the gap. Example:
  // "fe80::1" gives head {fe80} and tail {1}; the resize to 7 adds six zeros, and 1 is appended.
  auto gap = text.find("::");
  auto head = groups(gap == std::string::npos ? text : text.substr(0, gap));
  auto tail = gap == std::string::npos ? std::vector<unsigned>{} : groups(text.substr(gap + 2));
  std::vector<unsigned> all = head;
  // Without "::", the tail is empty and the resize to 8 keeps all eight groups.
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  std::array<uint8_t, 16> a{};
  // Each 16-bit group goes in as two bytes, high byte first.
  for (size_t i = 0; i < 8; ++i) a[2 * i] = static_cast<uint8_t>(all[i] >> 8), a[2 * i + 1] = static_cast<uint8_t>(all[i]);
  return a;
}

}  // namespace

// The rule's destinations: a table of addresses, each inside or outside.
TEST(IPv6Rule, CoversGlobalUniqueLocalAndNAT64) {
  // An address is inside if its first len bits equal those of any rule prefix.
  auto inside = [](const std::string& addr) {
    auto a = bytes6(addr);
    for (const auto& p : ipv6RulePrefixes()) {
      auto slash = p.find('/');
      auto net = bytes6(p.substr(0, slash));
      int len = std::stoi(p.substr(slash + 1));
      bool match = true;
      for (int bit = 0; bit < len && match; ++bit) {
        // The bit within its byte, counted from the top. For bit 9: byte 1, mask 0x80 >> 1 = 0x40.
        int mask = 0x80 >> (bit % 8);
        match = (a[bit / 8] & mask) == (net[bit / 8] & mask);
      }
      if (match) return true;
    }
    return false;
  };
  struct Case {
    const char* addr;
    bool blocked;
  } cases[] = {
      {"2a00:1450:4001::200e", true},  // global unicast
      {"3fff:ffff::1", true},
      {"fd12:3456::1", true},          // unique-local
      {"64:ff9b::808:808", true},      // well-known NAT64: 8.8.8.8
      {"64:ff9b:1:ffff::1", true},     // local-use NAT64
      {"fe80::1", false},              // the link stays usable
      {"::1", false},
      {"ff02::1", false},
      {"64:ff9c::1", false},
  };
  // 64:ff9c::1 differs from 64:ff9b::/96 within the second group, so it stays outside.
  for (const auto& c : cases) EXPECT_EQ(inside(c.addr), c.blocked) << c.addr;
}

namespace {

// netsh and PowerShell as the Windows operations call them; the answers are
// given per call.
struct FakeTools {
  // The default answers are "Ok." from netsh and empty output from PowerShell. Each call is
  // recorded as "tool|args".
  Strings calls;
  std::function<CmdResult(const Strings&)> netshAnswer = [](const Strings&) { return CmdResult("Ok."); };
  std::function<CmdResult(const std::string&, const Strings&)> psAnswer = [](const std::string&, const Strings&) {
    return CmdResult("");
  };
  Tools tools() {
    Tools t;
    t.netsh = [this](const Strings& a) {
      calls.push_back("netsh|" + base::Join(a, "|"));
      return netshAnswer(a);
    };
    t.ps = [this](const std::string& s, const Strings& n) {
      calls.push_back("ps|" + s + "|" + base::Join(n, ","));
      return psAnswer(s, n);
    };
    t.runCmd = [this](const std::string& p, const Strings& a) {
      calls.push_back("run|" + p + "|" + base::Join(a, "|"));
      return CmdResult("");
    };
    return t;
  }
};

}  // namespace

TEST(WindowsIPv6Ops, ScriptsAndTheirAnswers) {
  FakeTools f;
  f.psAnswer = [](const std::string& script, const Strings& names) -> CmdResult {
    // The answer's leading bytes, CR characters and trailing blank line do not reach the list. The
    // skip "QUARNAWG" still removes "quarnawg", so the skip match ignores case.
    if (base::HasPrefix(script, "$hw=")) return {"\xEF\xBB\xBF" "Ethernet\r\nWi-Fi\r\nquarnawg\r\n\r\n"};
    if (base::HasPrefix(script, "foreach($n in $names){ try"))
      return {"OK\tEthernet\r\nFAIL\tWi-Fi\tAccess is denied.\tmore\r\nFAIL\tvEthernet\r\n"};
    return {""};
  };
  auto ops = toolIPv6Ops(f.tools());
  auto list = ops.listAdapters({"QUARNAWG"});
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (Strings{"Ethernet", "Wi-Fi"}));
  auto [off, failed] = ops.disable({"Ethernet", "Wi-Fi", "vEthernet"});
  EXPECT_EQ(off, Strings{"Ethernet"});
  EXPECT_EQ(failed, (Strings{"Wi-Fi: Access is denied.\tmore", "vEthernet: "}));
  EXPECT_TRUE(ops.enable({"Ethernet"}));
  // The scripts are fixed text, and the names travel as a separate argument.
  EXPECT_EQ(f.calls,
            (Strings{
                "ps|$hw=@(Get-NetAdapter | Where-Object { $_.HardwareInterface } | ForEach-Object { $_.Name }); "
                "Get-NetAdapterBinding -ComponentID ms_tcpip6 | Where-Object { $_.Enabled -and ($hw -contains $_.Name) } | "
                "ForEach-Object { $_.Name }|",
                "ps|foreach($n in $names){ try { Disable-NetAdapterBinding -Name $n -ComponentID ms_tcpip6 -Confirm:$false "
                "-ErrorAction Stop; if ((Get-NetAdapterBinding -Name $n -ComponentID ms_tcpip6).Enabled) { "
                "'FAIL'+$T+$n+$T+'still enabled' } else { 'OK'+$T+$n } } catch { 'FAIL'+$T+$n+$T+$_.Exception.Message } }"
                "|Ethernet,Wi-Fi,vEthernet",
                "ps|foreach($n in $names){ Enable-NetAdapterBinding -Name $n -ComponentID ms_tcpip6 -Confirm:$false "
                "-ErrorAction SilentlyContinue }|Ethernet",
            }));

  // A script that fails fails every name with its error.
  f.psAnswer = [](const std::string&, const Strings&) { return CmdResult("", base::Errorf("exit status 1: нет доступа")); };
  // When the script itself fails, every name fails with that script's error text.
  auto [off2, failed2] = ops.disable({"Ethernet", "Wi-Fi"});
  EXPECT_TRUE(off2.empty());
  EXPECT_EQ(failed2, (Strings{"Ethernet: exit status 1: нет доступа", "Wi-Fi: exit status 1: нет доступа"}));
  // enable and listAdapters both fail on a failing script.
  EXPECT_FALSE(ops.enable({"Ethernet"}));
  EXPECT_FALSE(ops.listAdapters({}));
}

// delFirewall tries three names. Only the last delete's output decides success: a "no rules"
// answer in either language counts as success despite the failed exit. addFirewall then adds the
// rule and reads the profile state, and a state of off makes it fail.
TEST(WindowsIPv6Ops, FirewallRule) {
  struct Case {
    const char* name;
    const char* deleteOut;  // of the last delete
    bool deleteFails;
    const char* stateOut;   // of "show currentprofile state"
    bool delOK, addOK;
  } cases[] = {
      {"on", "Deleted 1 rule(s).\r\nOk.", false, "Domain Profile Settings:\r\nState                                 ON", true, true},
      {"no rule to delete", "No rules match the specified criteria.", true, "State ON", true, true},
      {"no rule, Russian", "Нет правил, соответствующих указанным критериям.", true, "Состояние ВКЛЮЧИТЬ", true, true},
      {"delete refused", "The requested operation requires elevation.", true, "State ON", false, true},
      {"firewall off", "Ok.", false, "State                                 OFF", true, false},
      {"firewall off, Russian", "Ok.", false, "Состояние                             ВЫКЛЮЧИТЬ", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools f;
    f.netshAnswer = [&](const Strings& a) -> CmdResult {
      // Only the delete of the last name gets the case's answer; every other call gets "Ok.".
      if (a.size() == 5 && a[4] == "name=QUARN VPN IPv6")
        return CmdResult::With(c.deleteOut, c.deleteFails ? base::Result<void>(base::Fail("netsh …: exit status 1")) : base::Ok());
      // "show currentprofile state" has four arguments after "advfirewall".
      if (a.size() == 4 && a[1] == "show") return CmdResult(c.stateOut);
      return {"Ok."};
    };
    auto ops = toolIPv6Ops(f.tools());
    EXPECT_EQ(ops.delFirewall().has_value(), c.delOK);
    f.calls.clear();
    auto add = ops.addFirewall({"2000::/3", "fc00::/7"});
    EXPECT_EQ(add.has_value(), c.addOK);
    if (!c.addOK) {
      EXPECT_EQ(add.error().msg, "брандмауэр Windows выключен для текущей сети — правило не будет действовать");
    }
    // addFirewall first deletes all three names, then adds the rule, then checks the state. The
    // rule is added even when the firewall turns out to be off.
    EXPECT_EQ(f.calls, (Strings{
                           "netsh|advfirewall|firewall|delete|rule|name=QUARN_VPN: hide IPv6",
                           "netsh|advfirewall|firewall|delete|rule|name=QUARN_VPN IPv6",
                           "netsh|advfirewall|firewall|delete|rule|name=QUARN VPN IPv6",
                           "netsh|advfirewall|firewall|add|rule|name=QUARN VPN IPv6|dir=out|action=block|profile=any|"
                           "remoteip=2000::/3,fc00::/7",
                           "netsh|advfirewall|show|currentprofile|state",
                       }));
  }
  FakeTools f;
  // Through the real operations, each of the five names becomes one netsh delete.
  RemoveFirewallRules(toolIPv6Ops(f.tools()));
  EXPECT_EQ(f.calls, (Strings{"netsh|advfirewall|firewall|delete|rule|name=QUARN VPN AmneziaWG",
                              "netsh|advfirewall|firewall|delete|rule|name=QUARN VPN IPv6",
                              "netsh|advfirewall|firewall|delete|rule|name=QUARN_VPN AmneziaWG",
                              "netsh|advfirewall|firewall|delete|rule|name=QUARN_VPN IPv6",
                              "netsh|advfirewall|firewall|delete|rule|name=QUARN_VPN: hide IPv6"}));
}

// The routes are deleted one by one on interface 14. After a failed delete, the route table is
// shown, and only a route still listed on that interface counts as failed. 3000::/4 is listed on
// 15, not 14, so it counts as gone.
TEST(WindowsIPv6Ops, RoutesOfTheOlderMethod) {
  FakeTools f;
  // 2000::/4 is deleted; 3000::/4 fails but is gone anyway; 4000::/4 fails and stays.
  f.netshAnswer = [](const Strings& a) -> CmdResult {
    if (a[1] == "ipv6" && a[2] == "delete") {
      if (a[4] == "2000::/4") return {"Ok."};
      return {"Element not found.", base::Fail("netsh interface ipv6 delete route %s: exit status 1", a[4])};
    }
    return {"Publish  Type      Met  Prefix                    Idx  Gateway/Interface Name\r\n"
            "-------  --------  ---  ------------------------  ---  ------------------------\r\n"
            "No       Manual    256  4000::/4                   14  Ethernet\r\n"
            "No       Manual    256  3000::/4                   15  Wi-Fi\r\n"};
  };
  auto ops = toolIPv6Ops(f.tools());
  auto r = ops.delRoutes(14, {"2000::/4", "3000::/4", "4000::/4"});
  ASSERT_FALSE(r);
  // The error is the failing delete's own message.
  EXPECT_EQ(r.error().msg, "netsh interface ipv6 delete route 4000::/4: exit status 1");
  EXPECT_EQ(f.calls, (Strings{"netsh|interface|ipv6|delete|route|2000::/4|interface=14",
                              "netsh|interface|ipv6|delete|route|3000::/4|interface=14",
                              "netsh|interface|ipv6|show|route",
                              "netsh|interface|ipv6|delete|route|4000::/4|interface=14",
                              "netsh|interface|ipv6|show|route"}));
}
