#include "awg/replay.hpp"

namespace awg {

// The window is a ring of 64-bit words, one word more than the window needs,
// so that the word of the highest counter can be cleared for new counters
// while the oldest word of the window is still kept. A counter's bit lives at
// (counter / 64) mod words, bit counter mod 64 (RFC 6479).

namespace {
constexpr uint64_t kWords = ReplayFilter::kWindow / 64 + 1;
}  // namespace

void ReplayFilter::Reset() {
  last_ = 0;
  bits_.fill(0);
  any_ = false;
}

bool ReplayFilter::Accept(uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  uint64_t index = counter / 64;
  if (!any_ || counter > last_) {
    // Moving up: the words between the old top and the new one start empty.
    uint64_t top = any_ ? last_ / 64 : 0;
    uint64_t diff = any_ ? index - top : kWords;
    if (diff > kWords) diff = kWords;
    for (uint64_t i = 1; i <= diff; ++i) bits_[(top + i) % kWords] = 0;
    last_ = counter;
    any_ = true;
  } else if (last_ - counter > kWindow) {
    return false;
  }
  uint64_t& word = bits_[index % kWords];
  uint64_t bit = uint64_t(1) << (counter % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace awg
