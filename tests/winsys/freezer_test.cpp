// The process freezer's logic against fake system operations, on every
// platform (under Wine too): which processes belong to a protected program
// and what Freeze, ResumeAll, Count and ResumeLeftovers do with them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "winsys/freezer.hpp"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using winsys::Proc;

namespace {

constexpr uint32_t kOwn = 500;
const std::string kChrome = R"(C:\Program Files\Google\Chrome\Application\chrome.exe)";

// A system of processes: a fixed list, suspend calls recorded, and processes
// that refuse to be suspended or resumed a given number of times.
struct FakeSystem {
  std::vector<Proc> procs;
  std::map<uint32_t, int> suspendFailures;  // pid -> failures left
  std::set<uint32_t> resumeFails;
  std::set<uint32_t> suspended;
  std::vector<std::string> calls;  // "+pid" suspend, "-pid" resume

  winsys::FreezerOps Ops() {
    return {
        .listProcs = [this] { return procs; },
        .suspend =
            [this](uint32_t pid, bool on) {
              calls.push_back((on ? "+" : "-") + std::to_string(pid));
              if (on) {
                if (auto it = suspendFailures.find(pid); it != suspendFailures.end() && it->second > 0) {
                  --it->second;
                  return false;
                }
                suspended.insert(pid);
                return true;
              }
              if (resumeFails.contains(pid)) return false;
              suspended.erase(pid);
              return true;
            },
        .ownPID = kOwn,
    };
  }
};

std::vector<uint32_t> pids(const std::vector<Proc>& l) {
  std::vector<uint32_t> out;
  for (const auto& p : l) out.push_back(p.PID);
  return out;
}

// Chrome (10) started a crash handler (11) and a renderer of another name (12)
// that started one more (13); unrelated processes around them.
std::vector<Proc> browserTree() {
  return {
      {4, 0, "System"},
      {12, 10, R"(C:\Program Files\Google\Chrome\Application\renderer.exe)"},
      {10, 1, kChrome},
      {20, 1, R"(C:\Windows\explorer.exe)"},
      {11, 10, R"(C:\Program Files\Google\Chrome\Application\crashpad_handler.exe)"},
      {13, 12, ""},
      {21, 20, R"(C:\Windows\notepad.exe)"},
  };
}

struct MatchCase {
  const char* name;
  std::vector<Proc> procs;
  std::vector<std::string> paths;
  std::vector<uint32_t> want;
};

class FreezerMatchTree : public ::testing::TestWithParam<MatchCase> {};

TEST_P(FreezerMatchTree, Matches) {
  const auto& c = GetParam();
  EXPECT_EQ(pids(winsys::matchTree(c.procs, c.paths, kOwn)), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreezerMatchTree,
    ::testing::Values(
        // The whole tree, in the order of the list, children of children too.
        MatchCase{"tree", browserTree(), {kChrome}, {12, 10, 11, 13}},
        MatchCase{"letter_case",
                  browserTree(),
                  {R"(c:\PROGRAM FILES\google\chrome\APPLICATION\Chrome.EXE)"},
                  {12, 10, 11, 13}},
        MatchCase{"no_match", browserTree(), {R"(C:\Other\app.exe)"}, {}},
        MatchCase{"no_paths", browserTree(), {}, {}},
        // An empty entry names no program: processes whose path could not
        // be read are not taken for it.
        MatchCase{"empty_path_entry", browserTree(), {""}, {}},
        MatchCase{"two_programs", browserTree(), {kChrome, R"(C:\Windows\Notepad.exe)"}, {12, 10, 11, 13, 21}},
        // A process listed as its own parent is a root only by its path.
        MatchCase{"own_parent",
                  {{7, 7, R"(C:\x\other.exe)"}, {8, 8, R"(C:\x\app.exe)"}, {9, 8, R"(C:\x\child.exe)"}},
                  {R"(C:\x\app.exe)"},
                  {8, 9}},
        MatchCase{"own_parent_not_child", {{7, 7, R"(C:\x\app.exe)"}}, {R"(C:\x\app.exe)"}, {7}},
        // PID 0 (the idle process) has parent 0 and is never taken.
        MatchCase{"pid_zero",
                  {{0, 0, R"(C:\x\app.exe)"}, {3, 0, R"(C:\x\child.exe)"}},
                  {R"(C:\x\app.exe)"},
                  {}},
        // The own process: not taken by its path, nor as a child, and what it
        // started is not taken through it.
        MatchCase{"own_process",
                  {{kOwn, 1, R"(C:\x\app.exe)"}, {600, kOwn, R"(C:\x\helper.exe)"}},
                  {R"(C:\x\app.exe)"},
                  {}},
        MatchCase{"own_process_as_child",
                  {{1, 0, R"(C:\x\app.exe)"}, {kOwn, 1, R"(C:\x\quarn-vpn.exe)"}, {601, 1, R"(C:\x\b.exe)"}},
                  {R"(C:\x\app.exe)"},
                  {1, 601}},
        // Forward slashes and a Cyrillic folder in another case.
        MatchCase{"cyrillic_case",
                  {{30, 1, "C:/Пользователи/Иван/app.exe"}},
                  {"c:/пользователи/ИВАН/APP.exe"},
                  {30}},
        // A child listed before its parent, three levels deep.
        MatchCase{"deep_reverse_order",
                  {{43, 42, "d"}, {42, 41, "c"}, {41, 40, "b"}, {40, 1, R"(C:\a.exe)"}},
                  {R"(C:\a.exe)"},
                  {43, 42, 41, 40}}),
    [](const auto& info) { return std::string(info.param.name); });

// A script's processes are its interpreter's processes that run it: by the
// script argument (after the interpreter's options, never a "-c" command),
// as given or as the file it names.
TEST(FreezerMatchScripts, InterpreterThatRunsTheScript) {
  winsys::Program wrapper{{"/usr/bin/chromium"}, {"/usr/bin/dash"}};
  std::vector<Proc> lst{
      {30, 1, "/usr/bin/dash", {"/bin/sh", "/usr/bin/chromium", "--incognito"}},
      {31, 30, "/usr/lib/chromium/chromium", {"/usr/lib/chromium/chromium"}},
      {32, 1, "/usr/bin/dash", {"/bin/sh", "-e", "/usr/bin/x-www-browser"}},   // through a link
      {33, 1, "/usr/bin/dash", {"sh", "-c", "/usr/bin/chromium"}},              // a command, not the script
      {34, 1, "/usr/bin/vim.basic", {"vim", "/usr/bin/chromium"}},              // not the interpreter
      {35, 1, "/usr/bin/dash", {"/bin/sh", "/usr/bin/other"}},
      {36, 1, "/usr/bin/dash", {"/bin/sh", "chromium"}},                         // relative, in /usr/bin
  };
  auto argFile = [](uint32_t pid, const std::string& arg) -> std::string {
    if (arg == "/usr/bin/x-www-browser") return "/usr/bin/chromium";
    if (pid == 36 && arg == "chromium") return "/usr/bin/chromium";
    return arg;
  };
  auto got = winsys::matchTree(lst, std::vector<winsys::Program>{wrapper}, kOwn, argFile);
  EXPECT_THAT(pids(got), ElementsAre(30, 31, 32, 36));
  EXPECT_EQ(got[0].Script, "/usr/bin/chromium");
  EXPECT_EQ(got[1].Script, "");
  EXPECT_EQ(winsys::scriptArg({"/bin/sh"}), "");
  EXPECT_EQ(winsys::scriptArg({"/bin/bash", "-e", "-x", "s.sh", "a"}), "s.sh");

  // Frozen under the script's name.
  FakeSystem sys;
  sys.procs = lst;
  auto ops = sys.Ops();
  ops.resolve = [&](const std::string&) { return wrapper; };
  ops.argFile = argFile;
  winsys::Freezer f(ops);
  auto r = f.Freeze({"/usr/bin/chromium"});
  EXPECT_EQ(r.table, (std::map<std::string, int>{{"chromium", 3}, {"x-www-browser", 1}}));
}

TEST(FreezerBaseName, AfterLastSlashOfEitherKind) {
  EXPECT_EQ(winsys::baseName(R"(C:\Program Files\app.exe)"), "app.exe");
  EXPECT_EQ(winsys::baseName("/usr/bin/app"), "app");
  EXPECT_EQ(winsys::baseName(R"(C:\dir/sub\x.exe)"), "x.exe");
  EXPECT_EQ(winsys::baseName("plain"), "plain");
  EXPECT_EQ(winsys::baseName(""), "");
  EXPECT_EQ(winsys::baseName("dir/"), "");
}

TEST(Freezer, FreezesTreeAndCountsByBaseName) {
  FakeSystem sys;
  sys.procs = browserTree();
  sys.procs.push_back({14, 10, R"(C:\Program Files\Google\Chrome\Application\chrome.exe)"});
  winsys::Freezer f(sys.Ops());
  auto r = f.Freeze({kChrome});
  EXPECT_EQ(pids(r.added), (std::vector<uint32_t>{12, 10, 11, 13, 14}));
  EXPECT_EQ(r.table, (std::map<std::string, int>{
                         {"chrome.exe", 2}, {"crashpad_handler.exe", 1}, {"renderer.exe", 1}, {"", 1}}));
  EXPECT_EQ(sys.suspended, (std::set<uint32_t>{10, 11, 12, 13, 14}));
  EXPECT_EQ(f.Count(), 5);
}

TEST(Freezer, LetterCaseOfPathDoesNotMatter) {
  FakeSystem sys;
  sys.procs = browserTree();
  winsys::Freezer f(sys.Ops());
  auto r = f.Freeze({R"(C:\PROGRAM FILES\GOOGLE\CHROME\APPLICATION\CHROME.EXE)"});
  EXPECT_EQ(pids(r.added), (std::vector<uint32_t>{12, 10, 11, 13}));
  // The table keeps the running executable's own spelling.
  EXPECT_EQ(r.table.count("chrome.exe"), 1u);
}

TEST(Freezer, SecondFreezeAddsNothingAndKeepsCounts) {
  FakeSystem sys;
  sys.procs = browserTree();
  winsys::Freezer f(sys.Ops());
  auto first = f.Freeze({kChrome});
  sys.calls.clear();
  auto second = f.Freeze({kChrome});
  EXPECT_THAT(second.added, IsEmpty());
  EXPECT_EQ(second.table, first.table);
  // Recorded processes are not suspended again.
  EXPECT_THAT(sys.calls, IsEmpty());
  EXPECT_EQ(f.Count(), 4);
}

TEST(Freezer, LaterProcessesAreCaughtByNextFreeze) {
  FakeSystem sys;
  sys.procs = browserTree();
  winsys::Freezer f(sys.Ops());
  f.Freeze({kChrome});
  sys.procs.push_back({15, 11, R"(C:\x\updater.exe)"});
  auto r = f.Freeze({kChrome});
  EXPECT_EQ(pids(r.added), (std::vector<uint32_t>{15}));
  EXPECT_EQ(r.table.at("updater.exe"), 1);
  EXPECT_EQ(f.Count(), 5);
}

TEST(Freezer, ResumeAllWithNothingFrozen) {
  FakeSystem sys;
  sys.procs = browserTree();
  winsys::Freezer f(sys.Ops());
  EXPECT_EQ(f.ResumeAll(), 0);
  EXPECT_EQ(f.Count(), 0);
  EXPECT_THAT(sys.calls, IsEmpty());
  // Nothing matches: nothing frozen, an empty table.
  auto r = f.Freeze({R"(C:\none.exe)"});
  EXPECT_THAT(r.added, IsEmpty());
  EXPECT_THAT(r.table, IsEmpty());
  EXPECT_EQ(f.ResumeAll(), 0);
}

TEST(Freezer, OwnProcessNeverFrozen) {
  FakeSystem sys;
  const std::string self = R"(C:\QUARN VPN\quarn-vpn.exe)";
  sys.procs = {{kOwn, 1, self}, {501, 1, self}, {502, kOwn, R"(C:\x\core.exe)"}};
  winsys::Freezer f(sys.Ops());
  auto r = f.Freeze({self});
  // Another instance of the same program is frozen; this one is not, nor its child.
  EXPECT_EQ(pids(r.added), (std::vector<uint32_t>{501}));
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"+501"}));
  EXPECT_EQ(f.ResumeLeftovers({self}), 1);
}

TEST(Freezer, ProcessThatIsItsOwnParentIsNotItsOwnChild) {
  FakeSystem sys;
  sys.procs = {{8, 8, R"(C:\x\app.exe)"}, {9, 8, R"(C:\x\child.exe)"}};
  winsys::Freezer f(sys.Ops());
  auto r = f.Freeze({R"(C:\x\app.exe)"});
  EXPECT_EQ(pids(r.added), (std::vector<uint32_t>{8, 9}));
  // Suspended once each.
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"+8", "+9"}));
}

TEST(Freezer, FailedSuspendIsNotRecordedAndRetried) {
  FakeSystem sys;
  sys.procs = browserTree();
  sys.suspendFailures[11] = 1;
  winsys::Freezer f(sys.Ops());
  auto r = f.Freeze({kChrome});
  EXPECT_EQ(pids(r.added), (std::vector<uint32_t>{12, 10, 13}));
  EXPECT_EQ(r.table.count("crashpad_handler.exe"), 0u);
  EXPECT_EQ(f.Count(), 3);
  sys.calls.clear();
  r = f.Freeze({kChrome});
  EXPECT_EQ(pids(r.added), (std::vector<uint32_t>{11}));
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"+11"}));
  EXPECT_EQ(r.table.at("crashpad_handler.exe"), 1);
  EXPECT_EQ(f.Count(), 4);
}

TEST(Freezer, ResumeAllCountsSuccessesAndForgetsAll) {
  FakeSystem sys;
  sys.procs = browserTree();
  winsys::Freezer f(sys.Ops());
  ASSERT_EQ(f.Freeze({kChrome}).added.size(), 4u);
  // 13 ended while frozen (its resume fails), 12 refuses.
  sys.resumeFails = {12, 13};
  sys.calls.clear();
  EXPECT_EQ(f.ResumeAll(), 2);
  EXPECT_EQ(f.Count(), 0);
  std::multiset<std::string> calls(sys.calls.begin(), sys.calls.end());
  EXPECT_EQ(calls, (std::multiset<std::string>{"-10", "-11", "-12", "-13"}));
  // Forgotten: the next ResumeAll resumes nothing, the next Freeze suspends all again.
  sys.calls.clear();
  EXPECT_EQ(f.ResumeAll(), 0);
  EXPECT_THAT(sys.calls, IsEmpty());
  EXPECT_EQ(f.Freeze({kChrome}).added.size(), 4u);
}

TEST(Freezer, ResumeLeftoversLeavesTableAlone) {
  FakeSystem sys;
  sys.procs = browserTree();
  sys.resumeFails = {13};
  winsys::Freezer f(sys.Ops());
  // Nothing frozen by this freezer: the programs' processes are resumed anyway.
  EXPECT_EQ(f.ResumeLeftovers({kChrome}), 3);
  EXPECT_THAT(sys.calls, ElementsAre("-12", "-10", "-11", "-13"));
  EXPECT_EQ(f.Count(), 0);
  // What this freezer froze stays recorded.
  f.Freeze({kChrome});
  EXPECT_EQ(f.ResumeLeftovers({kChrome}), 3);
  EXPECT_EQ(f.Count(), 4);
  EXPECT_EQ(f.ResumeLeftovers({}), 0);
}

}  // namespace
