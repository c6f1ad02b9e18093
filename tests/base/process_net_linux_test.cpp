// Linux-only cases: signals, process groups and inherited descriptors as
// seen through sh.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "base/process.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;

TEST(ProcessLinux, SignalAndGroupCancel) {
  base::ProcessOptions o;
  o.argv = {"sh", "-c", "kill -TERM $$"};
  auto r = base::Run(base::Context::Background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.signal, SIGTERM);

  // Cancelling kills the whole group: the background sleep holds the output
  // pipe, so Run returns soon only if it died too.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  base::CancelGuard g(cancel);
  o.argv = {"sh", "-c", "sleep 30 & sleep 30; wait"};
  auto start = std::chrono::steady_clock::now();
  auto c = base::Run(ctx, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::kErrDeadline));
}

TEST(ProcessLinux, InterruptStopsTheGroup) {
  base::ProcessOptions o;
  o.argv = {"sh", "-c", "sleep 30"};
  auto p = base::Process::Start(o);
  ASSERT_TRUE(p);
  (*p)->Interrupt();
  auto st = (*p)->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
}

TEST(ProcessLinux, LookPathSearchesPath) {
  auto sh = base::LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->back(), 'h');
  EXPECT_EQ((*sh)[0], '/');
}

// The descriptors a process holds once the program is at rest in its sleep:
// right after the exec the dynamic loader briefly holds the files it maps
// (and the kernel switches the executable before it closes close-on-exec
// descriptors), so the executable's name alone is not enough.
std::vector<int> fdsOf(int pid, const std::string& program) {
  std::string proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink(proc + "/exe", ec).filename() == program) {
      std::ifstream sc(proc + "/syscall");
      long nr = -1;
      sc >> nr;
      if (nr == SYS_nanosleep || nr == SYS_clock_nanosleep) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) out.push_back(std::stoi(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

// A child gets its three standard streams and nothing else of ours: not a
// descriptor opened without close-on-exec (as libraries do), nor the pipes of
// another child.
TEST(ProcessLinux, ChildGetsOnlyItsStandardStreams) {
  int plain = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(plain, 3);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  base::ProcessOptions piped;
  piped.argv = {"sleep", "30"};
  piped.pipeStdin = piped.pipeStdout = piped.pipeStderr = true;
  auto first = base::Process::Start(piped);
  ASSERT_TRUE(first);
  base::ProcessOptions bare;
  bare.argv = {"sleep", "30"};
  auto second = base::Process::Start(bare);
  ASSERT_TRUE(second);

  EXPECT_EQ(fdsOf((*first)->Pid(), "sleep"), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(fdsOf((*second)->Pid(), "sleep"), (std::vector<int>{0, 1, 2}));
  for (auto* p : {first->get(), second->get()}) {
    p->Kill();
    (void)p->Wait();
  }
  ::close(plain);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(ProcessLinux, FailuresToStartAreReported) {
  testsupport::TempDir dir("process-start");
  std::string text = (dir.path() / "not-a-program").string();
  ASSERT_TRUE(base::WriteFileAtomic(text, "plain text"));
  struct Case {
    std::vector<std::string> argv;
    std::string folder;
    std::string want;
  } cases[] = {
      {{"quarn-no-such-program"}, "", "запуск quarn-no-such-program: No such file or directory"},
      {{text}, "", "запуск " + text + ": Permission denied"},
      {{"true"}, (dir.path() / "gone").string(), "запуск true: No such file or directory"},
  };
  for (const auto& c : cases) {
    base::ProcessOptions o;
    o.argv = c.argv;
    o.dir = c.folder;
    auto p = base::Process::Start(o);
    ASSERT_FALSE(p) << c.argv[0];
    EXPECT_EQ(p.error().msg, c.want);
  }
}
