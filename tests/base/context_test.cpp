#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.hpp"
#include "base/queue.hpp"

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
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  base::CancelGuard g(cancel);
  auto [child, cancelChild] = base::WithCancel(ctx);
  base::CancelGuard g2(cancelChild);
  ASSERT_TRUE(child.Deadline());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(child.WaitFor(5s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s);
  EXPECT_GE(took, 40ms);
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
