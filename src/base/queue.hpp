#pragma once
// A bounded queue whose send never waits, and a close-once signal.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace base {

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity) {}

  // Offers v without waiting; false when the queue is full or closed.
  bool TrySend(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for an element; nullopt once the queue is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || closed_; });
    return popLocked();
  }

  // Waits at most d; nullopt on time-out or when closed and drained.
  template <class R, class P>
  std::optional<T> RecvFor(std::chrono::duration<R, P> d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return !items_.empty() || closed_; });
    return popLocked();
  }

  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    return popLocked();
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A signal that can be closed once and waited for by any number of threads.
class Signal {
 public:
  // True for the call that actually closed it.
  bool Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      closed_ = true;
    }
    cv_.notify_all();
    return true;
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  void Wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
  }
  // True when closed within d.
  template <class R, class P>
  bool WaitFor(std::chrono::duration<R, P> d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace base
