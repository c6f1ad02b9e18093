// Linux-only cases: signals and process groups as seen through sh.
#include <gtest/gtest.h>

#include <csignal>

#include "base/process.hpp"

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
