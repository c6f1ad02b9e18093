#pragma once
// While a connection is being made the program's own checks (visible IP,
// server locations) wait: until the tunnel carries the traffic they would
// leave over the uplink in the clear, names included. Hold cancels the checks
// under way and refuses new ones until Release.
#include <cstdint>
#include <map>
#include <mutex>

#include "base/context.hpp"

namespace app {

class NetHold {
 public:
  void Hold() {
    std::map<uint64_t, base::CancelFunc> running;
    {
      std::lock_guard lk(mu_);
      ++held_;
      running.swap(running_);
      for (auto& [id, c] : running) cancelled_[id] = true;
    }
    for (auto& [id, c] : running) c();
  }
  void Release() {
    std::lock_guard lk(mu_);
    if (held_ > 0) --held_;
  }
  bool Held() {
    std::lock_guard lk(mu_);
    return held_ > 0;
  }

  // One check's pass: false when the checks are held; Cancelled when a hold
  // came during the check (its result is then void).
  class Pass {
   public:
    Pass(NetHold& h, base::CancelFunc cancel) : h_(h) {
      std::lock_guard lk(h_.mu_);
      if (h_.held_ > 0) return;
      id_ = ++h_.seq_;
      h_.running_[id_] = std::move(cancel);
    }
    ~Pass() {
      if (!id_) return;
      std::lock_guard lk(h_.mu_);
      h_.running_.erase(id_);
      h_.cancelled_.erase(id_);
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return id_ != 0; }
    bool Cancelled() const {
      std::lock_guard lk(h_.mu_);
      return h_.cancelled_.contains(id_);
    }

   private:
    NetHold& h_;
    uint64_t id_ = 0;
  };

  // Holds for the life of the object.
  class Scope {
   public:
    explicit Scope(NetHold& h) : h_(h) { h_.Hold(); }
    ~Scope() { h_.Release(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    NetHold& h_;
  };

 private:
  std::mutex mu_;
  int held_ = 0;
  uint64_t seq_ = 0;
  std::map<uint64_t, base::CancelFunc> running_;
  std::map<uint64_t, bool> cancelled_;
};

}  // namespace app
