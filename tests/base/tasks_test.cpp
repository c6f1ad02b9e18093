#include "base/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/queue.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Stop cancels the tasks' context and returns only after every one has
// ended, also those that take a while after the cancel; a second Stop is a
// no-op and a task offered after it is not run.
TEST(TaskGroup, StopCancelsAndWaitsForAll) {
  base::TaskGroup g;
  std::atomic<int> ended{0};
  base::Queue<int> started(8);
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(g.Go([&](const base::Context& ctx) {
      started.TrySend(1);
      ctx.Wait();
      std::this_thread::sleep_for(100ms);  // work after the cancel
      ended++;
    }));
  }
  for (int i = 0; i < 4; i++) ASSERT_TRUE(started.RecvFor(5s));
  EXPECT_FALSE(g.Ctx().Done());
  EXPECT_EQ(ended, 0);
  g.Stop();
  EXPECT_TRUE(g.Ctx().Done());
  EXPECT_EQ(ended, 4);
  EXPECT_EQ(g.Pending(), 0u);
  g.Stop();
  std::atomic<bool> ran{false};
  EXPECT_FALSE(g.Go([&](const base::Context&) { ran = true; }));
  EXPECT_FALSE(g.After(0ms, [&] { ran = true; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran);
}

// A delayed task runs after its delay; one still waiting when the group stops
// (or its parent is cancelled) ends at once without running.
TEST(TaskGroup, DelayedTasks) {
  {
    base::TaskGroup g;
    base::Signal ran;
    auto t0 = Clock::now();
    ASSERT_TRUE(g.After(150ms, [&] { ran.Close(); }));
    ASSERT_TRUE(ran.WaitFor(5s));
    EXPECT_GE(Clock::now() - t0, 150ms);
  }
  struct Case {
    const char* name;
    bool byParent;
  };
  for (const Case c : {Case{"stopped", false}, Case{"parent cancelled", true}}) {
    SCOPED_TRACE(c.name);
    auto [parent, cancelParent] = base::WithCancel(base::Context::Background());
    base::TaskGroup g(parent);
    std::atomic<bool> ran{false};
    ASSERT_TRUE(g.After(1h, [&] { ran = true; }));
    auto t0 = Clock::now();
    if (c.byParent) {
      cancelParent();
      EXPECT_TRUE(g.Ctx().Done());
    }
    g.Stop();
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_FALSE(ran);
  }
}

// The destructor stops the group: a task that outlived its scope would touch
// what the owner has already freed.
TEST(TaskGroup, DestructorJoins) {
  std::atomic<bool> cancelled{false}, ended{false};
  base::Signal started;
  {
    base::TaskGroup g;
    g.Go([&](const base::Context& ctx) {
      started.Close();
      ctx.Wait();
      cancelled = ctx.Done();
      std::this_thread::sleep_for(50ms);
      ended = true;
    });
    ASSERT_TRUE(started.WaitFor(5s));
  }
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(ended);
}

// Threads that have ended are joined when new tasks start: a long run of
// short tasks keeps only the few still running.
TEST(TaskGroup, EndedTasksAreReaped) {
  base::TaskGroup g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; i++) ASSERT_TRUE(g.Go([&](const base::Context&) { ran++; }));
  auto deadline = Clock::now() + 5s;
  while (ran < 50 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(ran, 50);
  // Each start reaps those that have ended; the last one started may still
  // be running.
  size_t pending = 0;
  do {
    ASSERT_TRUE(g.Go([](const base::Context&) {}));
    pending = g.Pending();
    if (pending <= 2) break;
    std::this_thread::sleep_for(5ms);
  } while (Clock::now() < deadline);
  EXPECT_LE(pending, 2u);
}

}  // namespace
