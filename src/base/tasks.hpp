#pragma once
// A group of background tasks with one owner. Every task runs on a thread of
// the group and gets the group's context, derived from the parent given at
// construction; stopping the group (or cancelling the parent) cancels that
// context, and Stop waits for every thread. Threads that have ended are
// joined as new tasks start, so a long run does not collect them.
#include <chrono>
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.hpp"

namespace base {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  // Stops the group.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs f on a thread of its own with the group's context. False (and f is
  // not run) once the group has stopped, or when no thread could be made.
  bool Go(std::function<void(const Context&)> f);
  // Runs f after d, unless the group is stopped (or its parent cancelled)
  // before; such a task ends at once.
  bool After(std::chrono::nanoseconds d, std::function<void()> f);

  // Cancels the group's context, refuses further tasks and waits for every
  // thread of the group. Idempotent. Must not be called from one of the
  // group's own tasks (it would wait for itself).
  void Stop();

  // Done once the group stops or its parent is cancelled.
  const Context& Ctx() const { return ctx_; }
  // Tasks started and not yet joined (the ones that have ended but were not
  // reaped yet count too).
  size_t Pending();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Takes the tasks that have ended out of the list; lock held.
  std::list<Task> takeEnded();

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  bool stopped_ = false;
  std::list<Task> tasks_;
  std::mutex stopMu_;  // one Stop at a time; the second waits for the first
};

}  // namespace base
