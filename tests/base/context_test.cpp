#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/context.hpp"
#include "base/net.hpp"
#include "base/queue.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;

TEST(Context, CancelRunsCallbacksAndReachesChildren) {
  auto [parent, cancelParent] = base::WithCancel(base::Context::Background());
  auto [child, cancelChild] = base::WithCancel(parent);
  std::atomic<int> calls{0};
  child.OnDone([&] { calls++; });
  uint64_t removed = child.OnDone([&] { calls += 100; });
  child.RemoveOnDone(removed);
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Err());
  cancelParent();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(base::kErrCanceled));
  EXPECT_EQ(child.Err()->msg, "context canceled");
  // Registering after the end runs at once.
  child.OnDone([&] { calls++; });
  EXPECT_EQ(calls, 2);
  cancelChild();
  EXPECT_EQ(calls, 2);
}

TEST(Context, DeadlineFiresAndIsInherited) {
  // Timed from before the context exists: on a busy machine the set-up alone
  // may take a good part of the 50 ms.
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  base::CancelGuard g(cancel);
  auto [child, cancelChild] = base::WithCancel(ctx);
  base::CancelGuard g2(cancelChild);
  ASSERT_TRUE(child.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  auto end = std::chrono::steady_clock::now();
  EXPECT_LT(end - start, 2s);
  EXPECT_GE(end - start, 50ms);
  EXPECT_GE(end, *child.Deadline()) << "ended before its deadline";
  EXPECT_TRUE(child.Err()->Is(base::kErrDeadline));
  EXPECT_EQ(child.Err()->msg, "context deadline exceeded");
  // A later deadline than the parent's keeps the parent's.
  auto [late, cancelLate] = base::WithTimeout(ctx, 1h);
  base::CancelGuard g3(cancelLate);
  EXPECT_TRUE(late.Done());
  auto [past, cancelPast] = base::WithTimeout(base::Context::Background(), -1s);
  base::CancelGuard g4(cancelPast);
  EXPECT_TRUE(past.Err()->Is(base::kErrDeadline));
}

// The timer thread runs deadline callbacks one after the other; while it is
// held up (here by a slow callback, on a busy machine by the scheduler) a
// context whose deadline has passed still counts as done, with the deadline's
// error, for itself, its waiters and its children, and a dial with it fails
// with that error rather than a plain time-out.
TEST(Context, PassedDeadlineCountsBeforeTheTimerFires) {
  auto [blocker, cancelBlocker] = base::WithTimeout(base::Context::Background(), 1ms);
  base::CancelGuard gb(cancelBlocker);
  // Shared with the timer thread, which may look at them after the test.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto inCallback = std::make_shared<std::atomic<bool>>(false);
  blocker.OnDone([release, inCallback] {
    *inCallback = true;
    while (!*release) std::this_thread::sleep_for(1ms);
  });
  struct Release {
    std::shared_ptr<std::atomic<bool>> r;
    ~Release() { *r = true; }
  } rel{release};
  while (!*inCallback) std::this_thread::sleep_for(1ms);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20ms);
  base::CancelGuard g(cancel);
  auto [child, cancelChild] = base::WithCancel(ctx);
  base::CancelGuard g2(cancelChild);
  EXPECT_FALSE(ctx.Done());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(base::kErrDeadline));
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(base::kErrDeadline));
  child.Wait();

  testsupport::Listener l;
  ASSERT_TRUE(l.Ok());
  auto conn = base::DialTCP(child, "127.0.0.1:" + std::to_string(l.Port()), {});
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(base::kErrDeadline)) << conn.error().msg;

  // Cancelled before the timer got to it: the deadline it reported stays.
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(base::kErrDeadline));
}

TEST(Context, BackgroundIsNeverDone) {
  auto bg = base::Context::Background();
  EXPECT_FALSE(bg.WaitFor(10ms));
  EXPECT_FALSE(bg.Deadline());
}

TEST(Queue, SendNeverWaitsAndDropsWhenFull) {
  base::Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_EQ(*q.Recv(), 1);
  EXPECT_TRUE(q.TrySend(4));
  EXPECT_EQ(*q.Recv(), 2);
  EXPECT_EQ(*q.Recv(), 4);
  EXPECT_FALSE(q.RecvFor(10ms));
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    q.Close();
  });
  EXPECT_FALSE(q.Recv());  // woken by Close
  t.join();
  EXPECT_FALSE(q.TrySend(5));
}

TEST(Signal, ClosesOnce) {
  base::Signal s;
  EXPECT_FALSE(s.WaitFor(1ms));
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  EXPECT_TRUE(s.Closed());
  s.Wait();
}
