#pragma once
// TCP client connections with connect time-out, keep-alive, deadlines and
// closing from another thread.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace base {

inline constexpr const char* kErrTimeout = "net.Timeout";
inline constexpr const char* kErrEOF = "io.EOF";
inline constexpr const char* kErrClosed = "net.Closed";

// "host:port" with brackets around IPv6 literals.
std::string JoinHostPort(std::string_view host, uint16_t port);
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr);

struct DialOptions {
  std::chrono::nanoseconds timeout{0};           // 0: only the context limits it
  std::chrono::nanoseconds keepAlive{std::chrono::seconds(15)};  // 0 switches keep-alive off
  int family = 0;                                // 0 any, 4 or 6
  std::string localAddr;                         // bind to this IP before connecting
};

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads up to n bytes; fails with kErrEOF at end of stream, kErrTimeout
  // after the read deadline, kErrClosed after Close.
  Result<size_t> Read(void* buf, size_t n);
  Result<void> ReadFull(void* buf, size_t n);
  Result<void> WriteAll(const void* buf, size_t n);
  Result<void> WriteAll(std::string_view s) { return WriteAll(s.data(), s.size()); }

  void SetDeadline(std::optional<SteadyTime> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  void SetReadDeadline(std::optional<SteadyTime> t);
  void SetWriteDeadline(std::optional<SteadyTime> t);

  // Safe from any thread; wakes blocked reads and writes.
  void Close();
  bool Closed() const { return closed_; }
  void CloseWrite();

  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  std::string LocalIP() const;
  uint16_t LocalPort() const;

  int fd() const { return fd_; }

 private:
  friend Result<std::unique_ptr<Conn>> DialTCP(const Context&, std::string_view, const DialOptions&);
  explicit Conn(int fd) : fd_(fd) {}
  Result<void> waitReady(bool write);
  // Platform part of waitReady: one wait of at most 250 ms, so that Close
  // from another thread is noticed; true when the socket is ready.
  Result<bool> waitSlice(bool write, std::optional<SteadyTime> deadline);

  int fd_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::optional<SteadyTime> readDeadline_, writeDeadline_;
};

// Connects to "host:port" (names resolved by the system). Cancelling ctx
// during the connect aborts it.
Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view addr, const DialOptions& opts = {});

}  // namespace base
