#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

namespace {
Error canceledError() { return Error("context canceled", kErrCanceled); }
Error deadlineError() { return Error("context deadline exceeded", kErrDeadline); }
}  // namespace

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool never = false;  // the background context
  bool done = false;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;

  // With mu held: the deadline has passed though the timer thread, which
  // runs the callbacks, has not got to it yet (on a busy machine it can be
  // late by many milliseconds). The context counts as done from its deadline
  // on, so that a caller who compares the clock with Deadline itself never
  // sees a passed deadline on a context that is not done.
  bool expired() const { return !done && deadline && std::chrono::steady_clock::now() >= *deadline; }

  void cancel(Error e) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (done) return;
      // Once the deadline has passed, Err has been reporting it: it stays.
      if (expired()) e = deadlineError();
      done = true;
      err = std::move(e);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }
};

namespace {

// One thread fires every deadline.
class Timer {
 public:
  static Timer& Get() {
    static Timer* t = new Timer();  // lives for the whole process
    return *t;
  }

  uint64_t Add(SteadyTime when, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    uint64_t id = next_++;
    items_.emplace(std::make_pair(when, id), std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_one();
    return id;
  }

  void Remove(SteadyTime when, uint64_t id) {
    std::lock_guard lk(mu_);
    items_.erase(std::make_pair(when, id));
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (items_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = items_.begin();
      auto when = first->first.first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto s = first->second.lock();
      items_.erase(first);
      lk.unlock();
      if (s) s->cancel(deadlineError());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SteadyTime, uint64_t>, std::weak_ptr<Context::State>> items_;
  uint64_t next_ = 1;
  bool started_ = false;
};

}  // namespace

Context Context::Background() {
  static auto bg = [] {
    auto s = std::make_shared<State>();
    s->never = true;
    return s;
  }();
  return Context(bg);
}

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->done || s_->expired();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(s_->mu);
  if (s_->expired()) return deadlineError();
  return s_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*d - std::chrono::steady_clock::now());
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (s_->never) return 0;
    if (!s_->done) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lk(s_->mu);
  auto until = std::chrono::steady_clock::now() + d;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  s_->cv.wait_until(lk, until, [&] { return s_->done; });
  return s_->done || s_->expired();
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  if (s_->deadline) {
    s_->cv.wait_until(lk, *s_->deadline, [&] { return s_->done; });
    return;
  }
  s_->cv.wait(lk, [&] { return s_->done; });
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->deadline = parent.Deadline();
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> weakParent = parent.s_;
  uint64_t reg = parent.OnDone([weak, weakParent] {
    auto c = weak.lock();
    if (!c) return;
    std::optional<Error> err;
    if (auto p = weakParent.lock()) {
      std::lock_guard lk(p->mu);
      err = p->err;
    }
    c->cancel(err.value_or(canceledError()));
  });
  Context child(s);
  CancelFunc cancel = [weak, parent, reg] {
    if (auto c = weak.lock()) c->cancel(canceledError());
    parent.RemoveOnDone(reg);
  };
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto pd = parent.Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(ctx.s_->mu);
    ctx.s_->deadline = deadline;
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    ctx.s_->cancel(deadlineError());
    return {ctx, cancel};
  }
  uint64_t tid = Timer::Get().Add(deadline, ctx.s_);
  CancelFunc both = [cancel, deadline, tid] {
    cancel();
    Timer::Get().Remove(deadline, tid);
  };
  return {ctx, both};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
}

}  // namespace base
