// The freezer on Linux against real processes: copies of the helper program
// (freezer_child.cpp) under other names stand for a protected program and the
// processes it starts; they are stopped with SIGSTOP and resumed with SIGCONT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "winsys/freezer.hpp"
#include "winsys/freezer_procs.hpp"

using freezertest::CopyHelper;
using freezertest::Procs;
using freezertest::State;
using freezertest::WaitStopped;

namespace {

std::set<uint32_t> pidSet(const std::vector<winsys::Proc>& l) {
  std::set<uint32_t> out;
  for (const auto& p : l) out.insert(p.PID);
  return out;
}

std::set<uint32_t> pidSet(const std::vector<pid_t>& l) { return {l.begin(), l.end()}; }

const winsys::Proc* find(const std::vector<winsys::Proc>& l, pid_t pid) {
  auto it = std::find_if(l.begin(), l.end(), [&](const auto& p) { return p.PID == static_cast<uint32_t>(pid); });
  return it == l.end() ? nullptr : &*it;
}

// A protected program and two helpers of other names in a temporary folder.
struct Tree {
  testsupport::TempDir dir{"freezer"};
  std::string app = CopyHelper(dir.path(), "protected-app");
  std::string one = CopyHelper(dir.path(), "helper-one");
  std::string two = CopyHelper(dir.path(), "helper-two");
};

TEST(FreezerLinux, ListsProcessesWithParentsAndPaths) {
  testsupport::TempDir dir("freezer");
  // A command name with blanks and parentheses: the parent is read after the last ')'.
  std::string odd = CopyHelper(dir.path(), "a) b (c) d");
  Procs procs;
  auto tree = procs.StartTree(odd, {odd});
  ASSERT_EQ(tree.size(), 2u);
  auto lst = winsys::listProcs();
  const auto* self = find(lst, getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->Parent, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(self->Path, std::filesystem::read_symlink("/proc/self/exe").string());
  const auto* parent = find(lst, tree[0]);
  const auto* child = find(lst, tree[1]);
  ASSERT_NE(parent, nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(parent->Parent, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(parent->Path, odd);
  EXPECT_EQ(child->Parent, static_cast<uint32_t>(tree[0]));
  EXPECT_EQ(child->Path, odd);
  // No PID 0, no threads: every entry is a process of its own.
  for (const auto& p : lst) {
    EXPECT_NE(p.PID, 0u);
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(p.PID) + "/task/" + std::to_string(p.PID)) ||
                !std::filesystem::exists("/proc/" + std::to_string(p.PID)));
  }
}

TEST(FreezerLinux, DeletedProgramKeepsItsPath) {
  testsupport::TempDir dir("freezer");
  std::string app = CopyHelper(dir.path(), "updated-app");
  Procs procs;
  auto tree = procs.StartTree(app, {});
  ASSERT_EQ(tree.size(), 1u);
  // An update replaces the file while the program runs.
  std::filesystem::remove(app);
  auto lst = winsys::listProcs();
  const auto* p = find(lst, tree[0]);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Path, app);
  EXPECT_EQ(pidSet(winsys::matchTree(lst, {app}, getpid())), pidSet(tree));
}

TEST(FreezerLinux, FreezeStopsTreeAndResumeAllContinuesIt) {
  Tree t;
  Procs procs;
  auto tree = procs.StartTree(t.app, {t.one, t.two});
  ASSERT_EQ(tree.size(), 3u);
  // An unrelated process of another copy stays running.
  auto other = procs.StartTree(CopyHelper(t.dir.path(), "unrelated"), {});
  ASSERT_EQ(other.size(), 1u);

  winsys::Freezer f;
  auto r = f.Freeze({t.app});
  EXPECT_EQ(pidSet(r.added), pidSet(tree));
  EXPECT_EQ(r.table, (std::map<std::string, int>{{"protected-app", 1}, {"helper-one", 1}, {"helper-two", 1}}));
  EXPECT_EQ(f.Count(), 3);
  for (pid_t p : tree) EXPECT_TRUE(WaitStopped(p, true)) << p << " state " << State(p);
  EXPECT_NE(State(other[0]), 'T');

  // Nothing new the second time.
  auto again = f.Freeze({t.app});
  EXPECT_TRUE(again.added.empty());
  EXPECT_EQ(again.table, r.table);

  EXPECT_EQ(f.ResumeAll(), 3);
  EXPECT_EQ(f.Count(), 0);
  for (pid_t p : tree) EXPECT_TRUE(WaitStopped(p, false)) << p << " state " << State(p);
}

TEST(FreezerLinux, OwnProcessIsNeverStopped) {
  // This test program's own path: found by its path, left out as the own process.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto lst = winsys::listProcs();
  EXPECT_TRUE(pidSet(winsys::matchTree(lst, {self}, 0)).contains(static_cast<uint32_t>(getpid())));
  EXPECT_FALSE(pidSet(winsys::matchTree(lst, {self}, getpid())).contains(static_cast<uint32_t>(getpid())));

  // A freezer in a program of its own (a copy, so that no other test program
  // is touched) freezes its own path and a protected tree: only the tree stops.
  Tree t;
  std::string driver = CopyHelper(t.dir.path(), "driver-app");
  Procs procs;
  auto tree = procs.StartTree(t.app, {t.one, t.two});
  ASSERT_EQ(tree.size(), 3u);
  std::string line;
  pid_t d = procs.Start({driver, "freeze", driver, t.app}, line);
  ASSERT_GT(d, 0);
  EXPECT_EQ(line, "frozen 3");
  for (pid_t p : tree) EXPECT_TRUE(WaitStopped(p, true)) << p;
  EXPECT_FALSE(WaitStopped(d, true, 200)) << "the freezer stopped itself";
}

TEST(FreezerLinux, ResumeLeftoversAfterFreezerWasKilled) {
  Tree t;
  Procs procs;
  auto tree = procs.StartTree(t.app, {t.one, t.two});
  ASSERT_EQ(tree.size(), 3u);
  std::string line;
  pid_t d = procs.Start({QUARN_FREEZER_CHILD, "freeze", t.app}, line);
  ASSERT_GT(d, 0);
  ASSERT_EQ(line, "frozen 3");
  for (pid_t p : tree) ASSERT_TRUE(WaitStopped(p, true)) << p;
  // The run that froze them ends without resuming anything.
  procs.Kill(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (pid_t p : tree) EXPECT_EQ(State(p), 'T') << p;

  winsys::Freezer f;
  EXPECT_EQ(f.ResumeLeftovers({t.app}), 3);
  EXPECT_EQ(f.Count(), 0);
  for (pid_t p : tree) EXPECT_TRUE(WaitStopped(p, false)) << p << " state " << State(p);
  // Resuming running processes does no harm.
  EXPECT_EQ(f.ResumeLeftovers({t.app}), 3);
}

// A protected program reached through a symbolic link (as Debian's
// /usr/bin/firefox-esr is): its processes run the real file.
TEST(FreezerLinux, ProgramBehindASymbolicLinkIsFrozenAndResumed) {
  Tree t;
  std::string link = (t.dir.path() / "app-link").string();
  std::filesystem::create_symlink(t.app, link);
  Procs procs;
  auto tree = procs.StartTree(link, {t.one});
  ASSERT_EQ(tree.size(), 2u);
  winsys::Freezer f;
  auto r = f.Freeze({link});
  EXPECT_EQ(pidSet(r.added), pidSet(tree));
  for (pid_t p : tree) EXPECT_TRUE(WaitStopped(p, true)) << p << " state " << State(p);
  EXPECT_EQ(f.ResumeAll(), 2);
  for (pid_t p : tree) EXPECT_TRUE(WaitStopped(p, false)) << p << " state " << State(p);
}

// A protected program that is a shell script (a wrapper such as Debian's
// /usr/bin/chromium), already running when the freezer comes: the shell that
// runs it and what it started are frozen, and resumed; listed through a link
// to the script as well.
TEST(FreezerLinux, ScriptWrapperIsFrozenAndResumed) {
  Tree t;
  std::string script = (t.dir.path() / "wrapper").string();
  {
    std::ofstream out(script);
    // The helper as a child (not exec'd), its identifier on the first line.
    out << "#!/bin/sh\n\"" << t.one << "\" sleep &\necho $!\nwait\necho done\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::string link = (t.dir.path() / "x-browser").string();
  std::filesystem::create_symlink(script, link);
  // Another shell that runs something else stays running.
  Procs procs;
  auto tree = procs.StartTree(script, {"x"});
  ASSERT_EQ(tree.size(), 2u);
  std::string unrelatedLine;
  pid_t unrelated = procs.Start({"/bin/sh", "-c", "echo; sleep 30 & wait"}, unrelatedLine);
  ASSERT_GT(unrelated, 0);
  for (const auto& protect : {script, link}) {
    SCOPED_TRACE(protect);
    winsys::Freezer f;
    auto r = f.Freeze({protect});
    EXPECT_EQ(pidSet(r.added), pidSet(tree));
    EXPECT_EQ(r.table, (std::map<std::string, int>{{"wrapper", 1}, {"helper-one", 1}}));
    for (pid_t p : tree) EXPECT_TRUE(WaitStopped(p, true)) << p << " state " << State(p);
    EXPECT_NE(State(unrelated), 'T');
    EXPECT_EQ(f.ResumeAll(), 2);
    for (pid_t p : tree) EXPECT_TRUE(WaitStopped(p, false)) << p << " state " << State(p);
    // An earlier run's leftovers are found the same way.
    winsys::Freezer other;
    EXPECT_EQ(other.ResumeLeftovers({protect}), 2);
  }
}

// A wrapper that hands over to the real program with "exec" (Debian's
// /usr/bin/chromium ends in "exec $LIBDIR/$APPNAME ..."): once it has, its
// process runs that program, which is frozen as the wrapper's.
TEST(FreezerLinux, WrapperThatExecsItsProgramIsFrozenAndResumed) {
  Tree t;
  std::string script = (t.dir.path() / "launcher").string();
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n# a launcher\nAPPNAME=helper-two\nLIBDIR=" << t.dir.path().string()
        << "\nif [ -n \"$DEBUG\" ]; then\n  exec /bin/false\nelse\n  exec $LIBDIR/$APPNAME \"$@\"\nfi\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto prog = winsys::resolveProgram(script);
  EXPECT_THAT(prog.files, ::testing::Contains(t.two));
  EXPECT_THAT(prog.interpreters, ::testing::SizeIs(1));
  Procs procs;
  auto tree = procs.StartTree(script, {t.one});
  ASSERT_EQ(tree.size(), 2u);
  ASSERT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(tree[0]) + "/exe").string(), t.two);
  winsys::Freezer f;
  auto r = f.Freeze({script});
  EXPECT_EQ(pidSet(r.added), pidSet(tree));
  for (pid_t p : tree) EXPECT_TRUE(WaitStopped(p, true)) << p << " state " << State(p);
  EXPECT_EQ(f.ResumeAll(), 2);
  for (pid_t p : tree) EXPECT_TRUE(WaitStopped(p, false)) << p << " state " << State(p);
}

TEST(FreezerLinux, SuspendRefusesDangerousIdentifiers) {
  // kill(0) would stop this process group, a negative pid_t every process.
  EXPECT_FALSE(winsys::suspend(0, true));
  EXPECT_FALSE(winsys::suspend(0xFFFFFFFFu, true));
  EXPECT_FALSE(winsys::suspend(0x80000000u, false));
}

}  // namespace
