#pragma once
// The receive counter filter: a counter is accepted once, and only while it
// is no older than the window below the highest counter seen.
#include <array>
#include <cstdint>

namespace awg {

// Counters at or beyond this value are never accepted (the sender rekeys
// long before).
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (1ull << 13);

class ReplayFilter {
 public:
  static constexpr uint64_t kWindow = 2048;

  // Forgets every counter seen.
  void Reset();
  // True, and the counter is marked seen, when it is new and inside the
  // window (or above it); false for a repeat, a counter too old, or one at or
  // beyond kRejectAfterMessages.
  bool Accept(uint64_t counter);

 private:
  uint64_t last_ = 0;                         // highest counter seen
  std::array<uint64_t, kWindow / 64 + 1> bits_{};  // ring of seen bits
  bool any_ = false;
};

}  // namespace awg
