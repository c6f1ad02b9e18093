#pragma once
// Cancellation contexts with deadlines. Cancelling a context (or reaching its
// deadline) runs the callbacks registered with OnDone, which close sockets and
// stop child processes, and cancels every context derived from it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"

namespace base {

inline constexpr const char* kErrCanceled = "context.Canceled";
inline constexpr const char* kErrDeadline = "context.DeadlineExceeded";

using SteadyTime = std::chrono::steady_clock::time_point;
using CancelFunc = std::function<void()>;

class Context {
 public:
  struct State;

  // A context that is never done.
  static Context Background();

  bool Done() const;
  // nullopt while not done; "context canceled" or "context deadline exceeded".
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const;
  // Time left before the deadline (nullopt without one).
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Runs fn once when the context is done (at once if it is already). Returns a
  // number for RemoveOnDone; 0 when fn already ran.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  // Waits until done or d has passed; true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  void Wait() const;

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

// Registers fn with ctx for the lifetime of the guard.
class OnDoneGuard {
 public:
  OnDoneGuard(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.OnDone(std::move(fn))) {}
  ~OnDoneGuard() {
    if (id_) ctx_.RemoveOnDone(id_);
  }
  OnDoneGuard(const OnDoneGuard&) = delete;
  OnDoneGuard& operator=(const OnDoneGuard&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

// Cancels the context when it goes out of scope.
class CancelGuard {
 public:
  explicit CancelGuard(CancelFunc f) : f_(std::move(f)) {}
  ~CancelGuard() {
    if (f_) f_();
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace base
