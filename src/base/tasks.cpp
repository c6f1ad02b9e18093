/*
 * Runs each task on its own thread, kept in tasks_ with a shared done flag the thread sets after
 * its function returns. Go reaps finished threads under mu_ and joins them after releasing it;
 * Stop marks the group stopped, cancels the context, then takes the whole list and joins it
 * outside the lock.
 */
#include "base/tasks.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <tuple>

namespace base {

// ctx_ holds the background context only until the body replaces it with the child of parent.
TaskGroup::TaskGroup(const Context& parent) : ctx_(Context::Background()) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

TaskGroup::~TaskGroup() { Stop(); }

std::list<TaskGroup::Task> TaskGroup::takeEnded() {
  std::list<Task> ended;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // next is saved first because splice moves the node, iterator and all, into ended.
    auto next = std::next(it);
    if (it->done->load()) ended.splice(ended.end(), tasks_, it);
    it = next;
  }
  return ended;
}

bool TaskGroup::Go(std::function<void(const Context&)> f) {
  std::list<Task> ended;
  bool started = false;
  {
    std::lock_guard lk(mu_);
    if (!stopped_) {
      ended = takeEnded();
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        // The thread gets its own copy of the context and its own share of the done flag.
        tasks_.push_back(Task{std::thread([f = std::move(f), ctx = ctx_, done] {
                                f(ctx);
                                done->store(true);
                              }),
                              done});
        started = true;
      } catch (const std::system_error&) {
        // No thread could be made: the task is not run.
      }
    }
  }
  // The ended threads are past their last touch of anything; joining them
  // only takes back their stacks.
  for (auto& t : ended) t.thread.join();
  return started;
}

bool TaskGroup::After(std::chrono::nanoseconds d, std::function<void()> f) {
  return Go([d, f = std::move(f)](const Context& ctx) {
    // f runs only when the wait ends without the context being done.
    if (!ctx.WaitFor(d)) f();
  });
}

void TaskGroup::Stop() {
  std::lock_guard stopLk(stopMu_);
  {
    std::lock_guard lk(mu_);
    for (const auto& t : tasks_) {
      if (t.thread.get_id() == std::this_thread::get_id()) {
        std::fprintf(stderr, "base::TaskGroup::Stop called from one of its own tasks\n");
        std::abort();
      }
    }
    stopped_ = true;
  }
  if (cancel_) cancel_();
  std::list<Task> all;
  {
    std::lock_guard lk(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all) t.thread.join();
}

size_t TaskGroup::Pending() {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

}  // namespace base
