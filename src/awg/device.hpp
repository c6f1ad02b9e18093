#pragma once
// The tunnel device: one local identity, its peers, the adapter and one UDP
// socket. It is configured with WireGuard's text configuration lines, comes
// up, moves packets between the adapter and its peers on threads of its own,
// and on Close stops them and removes the adapter.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "awg/tun.hpp"
#include "awg/wire.hpp"
#include "base/error.hpp"

namespace awg {

// The device's two log functions: verbose and error, one finished line each.
struct Logger {
  std::function<void(const std::string&)> verbose;
  std::function<void(const std::string&)> error;
};

// The protocol's timers. Tests shorten them.
struct Timers {
  std::chrono::milliseconds rekeyAfter{120'000};
  std::chrono::milliseconds rejectAfter{180'000};
  std::chrono::milliseconds rekeyTimeout{5'000};   // retry of an unanswered initiation
  std::chrono::milliseconds rekeyJitter{333};      // at most, added to each retry
  std::chrono::milliseconds rekeyAttempts{90'000}; // give up after this long
  std::chrono::milliseconds keepalive{10'000};     // passive keep-alive
  uint64_t rekeyAfterMessages = 1ull << 60;
  // Handshake messages waiting beyond this number count as load: each then
  // needs a valid cookie MAC, or it gets a cookie reply instead of work.
  size_t underLoadQueue = 64;
};

// Counters of the device, for tests and diagnostics.
struct Stats {
  std::atomic<uint64_t> rxPackets{0}, txPackets{0}, rxBytes{0}, txBytes{0};
  std::atomic<uint64_t> handshakesSent{0}, handshakesDone{0}, cookiesSent{0}, junkSent{0};
  std::atomic<uint64_t> dropAuth{0}, dropReplay{0}, dropType{0}, dropSize{0}, dropNoPeer{0};
};

class Device {
 public:
  Device(std::unique_ptr<Tun> tun, Logger log, Timers timers = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies "key=value" lines: private_key, listen_port, jc, jmin, jmax, s1,
  // s2, h1..h4, replace_peers, then per peer public_key, preshared_key,
  // endpoint, persistent_keepalive_interval, replace_allowed_ips,
  // allowed_ip. Keys are 64 hex digits. The error names the line.
  base::Result<void> IpcSet(std::string_view text);
  // Opens the UDP socket and starts the threads.
  base::Result<void> Up();
  // Stops the threads, closes the socket and the adapter; a second call does
  // nothing.
  void Close();

  const Stats& stats() const;
  // The UDP port the socket is bound to (0 before Up).
  int Port() const;

  struct Impl;

 private:
  friend struct testAccess;  // tests look at the inner state after Close
  std::unique_ptr<Impl> d_;
};

}  // namespace awg
