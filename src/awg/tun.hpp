#pragma once
// The adapter the tunnel moves IP packets through: a TUN device from
// /dev/net/tun on Linux, a Wintun adapter on Windows (wintun.dll beside the
// program, loaded at run time).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace awg {

class Tun {
 public:
  virtual ~Tun() = default;
  virtual const std::string& Name() const = 0;
  // The system's interface index of the adapter.
  virtual int IfIndex() const = 0;
  // Waits for one packet and copies it to buf: its length; 0 when a wait
  // ended without a packet (call again); -1 once the adapter is closed or
  // broken.
  virtual int Read(uint8_t* buf, size_t cap) = 0;
  // One packet when one is ready at once, without waiting: its length; 0
  // when none is; -1 once closed. Lets the device gather a batch.
  virtual int TryRead(uint8_t* buf, size_t cap) {
    (void)buf, (void)cap;
    return 0;
  }
  // The MTU the adapter was made with; 0 when unknown.
  virtual int Mtu() const { return 0; }
  // Queues one packet for the system; false when it was dropped.
  virtual bool Write(const uint8_t* p, size_t n) = 0;
  // Wakes every reader, then removes the adapter; a second call does nothing.
  virtual void Close() = 0;
};

// Creates the adapter with this name and MTU, without addresses, and sets it
// up (tun_<platform>.cpp).
base::Result<std::unique_ptr<Tun>> CreateTun(const std::string& name, int mtu);

}  // namespace awg
