// The receive counter window: a table of steps through its edges, then a long
// random walk checked against a plain model of the rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>

#include "awg/replay.hpp"

namespace awg {
namespace {

constexpr uint64_t W = ReplayFilter::kWindow;

TEST(AwgReplay, Steps) {
  struct Step {
    uint64_t counter;
    bool accepted;
  } steps[] = {
      {0, true}, {0, false}, {1, true}, {5, true}, {3, true}, {3, false}, {2, true}, {5, false},
      // A jump up; the window reaches exactly W below the highest counter.
      {3000, true}, {3000 - W, true}, {3000 - W - 1, false}, {3000 - W, false}, {2999, true}, {3000, false},
      {3001, true},
      // 1000 was never taken; its bit's slot in the ring is reused when the
      // top moves to 3120 (word 48 shares the slot of word 15): 3112, the
      // same bit in that slot, is new.
      {1000, true}, {3120, true}, {3112, true}, {3112, false}, {1000, false},
      // Far ahead: everything before the window is gone, nothing is
      // remembered by mistake.
      {1'000'000, true}, {1'000'000 - W, true}, {1'000'000 - W - 1, false}, {3120, false},
      {999'999, true}, {999'999 - 64 * 30, true},
      // The top of the counter space.
      {kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}, {UINT64_MAX, false},
      {kRejectAfterMessages - 2, true}, {kRejectAfterMessages - 1 - W, true}, {kRejectAfterMessages - 2 - W, false},
  };
  ReplayFilter f;
  for (size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(f.Accept(steps[i].counter), steps[i].accepted) << "step " << i << ": " << steps[i].counter;

  f.Reset();
  EXPECT_TRUE(f.Accept(0));
  EXPECT_TRUE(f.Accept(7));
  EXPECT_FALSE(f.Accept(7));
}

TEST(AwgReplay, RandomWalkAgainstModel) {
  // Counters around a front that moves on, with repeats, reordering and the
  // odd jump, as a lossy reordering network delivers them.
  std::mt19937_64 rng(20240607);
  ReplayFilter f;
  std::set<uint64_t> seen;
  uint64_t last = 0;
  bool any = false;
  uint64_t front = 0;
  for (int i = 0; i < 200'000; ++i) {
    uint64_t r = rng() % 100;
    uint64_t c;
    if (r < 70)
      c = front + rng() % 64;
    else if (r < 95)
      c = front > 2200 ? front - rng() % 2200 : rng() % 2200;
    else
      c = front + rng() % 10'000;
    front += rng() % 3;
    if (r == 99 && rng() % 50 == 0) front += 1'000'000;

    bool want = !seen.count(c) && (!any || c > last || last - c <= W);
    if (want) {
      seen.insert(c);
      if (!any || c > last) last = c;
      any = true;
    }
    ASSERT_EQ(f.Accept(c), want) << "step " << i << " counter " << c << " highest " << last;
  }
}

}  // namespace
}  // namespace awg
