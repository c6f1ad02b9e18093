// The freezer on Windows against real processes: a copy of the test child
// program under another name stands for a protected program; it starts the
// test child program of its own (the "tree" mode). Suspension is seen in the
// threads' suspend counts.
#include "base/win_windows.hpp"
// After windows.h.
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "support/support.hpp"
#include "winsys/freezer.hpp"

namespace {

// The suspend count of the process's threads: -1 when none could be read,
// otherwise the smallest count (above 0 when every thread is suspended).
int suspendCount(DWORD pid) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  int least = -1;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID != pid) continue;
    HANDLE t = OpenThread(THREAD_SUSPEND_RESUME, FALSE, e.th32ThreadID);
    if (!t) continue;
    DWORD before = SuspendThread(t);
    if (before != static_cast<DWORD>(-1)) {
      ResumeThread(t);
      int n = static_cast<int>(before);
      least = least < 0 ? n : std::min(least, n);
    }
    CloseHandle(t);
  }
  CloseHandle(snap);
  return least;
}

// Ends the started process (its job: the grandchild too) and, to be sure, the
// grandchild by its identifier.
struct Cleanup {
  std::unique_ptr<base::Process>* p;
  DWORD grandchild = 0;
  ~Cleanup() {
    if (grandchild) {
      if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, grandchild)) {
        TerminateProcess(h, 1);
        WaitForSingleObject(h, 5000);
        CloseHandle(h);
      }
    }
    if (*p) {
      (*p)->Kill();
      (void)(*p)->Wait();
    }
  }
};

TEST(FreezerWindows, FreezesCopyAndItsChildThenResumes) {
  testsupport::TempDir dir("freezer");
  auto copy = dir.path() / "protected-app.exe";
  std::filesystem::copy_file(testsupport::ChildPath(), copy);
  base::ProcessOptions o;
  o.argv = {copy.string(), "tree"};
  o.pipeStdout = true;
  auto started = base::Process::Start(o);
  ASSERT_TRUE(started) << started.error().msg;
  std::unique_ptr<base::Process> proc = std::move(*started);
  Cleanup cleanup{&proc};
  std::string line;
  char c;
  while (line.size() < 32) {
    auto n = proc->ReadStdout(&c, 1);
    if (!n || *n == 0 || c == '\n') break;
    if (c != '\r') line.push_back(c);
  }
  DWORD grandchild = static_cast<DWORD>(std::atoi(line.c_str()));
  ASSERT_NE(grandchild, 0u) << "no child identifier: " << line;
  cleanup.grandchild = grandchild;
  DWORD pid = static_cast<DWORD>(proc->Pid());

  // The listing knows the own process, the copy and its child with parents and paths.
  auto lst = winsys::listProcs();
  std::map<uint32_t, winsys::Proc> byPid;
  for (const auto& p : lst) byPid[p.PID] = p;
  ASSERT_TRUE(byPid.contains(GetCurrentProcessId()));
  ASSERT_TRUE(byPid.contains(pid));
  ASSERT_TRUE(byPid.contains(grandchild));
  EXPECT_EQ(byPid[pid].Parent, GetCurrentProcessId());
  EXPECT_EQ(byPid[grandchild].Parent, pid);
  EXPECT_TRUE(base::EqualFold(byPid[pid].Path, copy.string())) << byPid[pid].Path;
  EXPECT_EQ(winsys::baseName(byPid[grandchild].Path), winsys::baseName(testsupport::ChildPath()));

  // Besides the two, the system may have given them console hosts (conhost.exe,
  // their children): those belong to the tree as well.
  auto inTree = [&](const winsys::Proc& p) {
    return p.PID == pid || p.PID == grandchild || p.Parent == pid || p.Parent == grandchild;
  };
  winsys::Freezer f;
  auto r = f.Freeze({base::ToLower(copy.string())});
  std::set<uint32_t> added;
  for (const auto& p : r.added) {
    added.insert(p.PID);
    EXPECT_TRUE(inTree(p)) << p.PID << " " << p.Path;
  }
  EXPECT_TRUE(added.contains(pid));
  EXPECT_TRUE(added.contains(grandchild));
  EXPECT_EQ(r.table["protected-app.exe"], 1);
  EXPECT_EQ(r.table[winsys::baseName(byPid[grandchild].Path)], 1);
  EXPECT_EQ(f.Count(), static_cast<int>(added.size()));
  EXPECT_GT(suspendCount(pid), 0);
  EXPECT_GT(suspendCount(grandchild), 0);

  EXPECT_EQ(f.ResumeAll(), static_cast<int>(added.size()));
  EXPECT_EQ(suspendCount(pid), 0);
  EXPECT_EQ(suspendCount(grandchild), 0);

  // Left suspended by a freezer that is gone: ResumeLeftovers resumes them.
  size_t left = 0;
  {
    winsys::Freezer gone;
    left = gone.Freeze({copy.string()}).added.size();
    EXPECT_GE(left, 2u);
  }
  EXPECT_GT(suspendCount(pid), 0);
  EXPECT_GE(winsys::Freezer().ResumeLeftovers({copy.string()}), static_cast<int>(left));
  EXPECT_EQ(suspendCount(pid), 0);
  EXPECT_EQ(suspendCount(grandchild), 0);
}

TEST(FreezerWindows, SuspendOfMissingProcessFails) {
  // Identifiers are multiples of 4; this one is never used.
  EXPECT_FALSE(winsys::suspend(0xFFFFFFF1u, true));
  EXPECT_FALSE(winsys::suspend(0xFFFFFFF1u, false));
}

}  // namespace
