#pragma once
// The device's UDP socket (IPv4), with batched receive and send where the
// system offers them (recvmmsg/sendmmsg on Linux).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/format.hpp"

namespace awg {

// An IPv4 address and port; the address in network order.
struct Endpoint {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
  bool Valid() const { return port != 0; }
  std::string String() const;
  // The bytes the cookie of a source is made over.
  std::array<uint8_t, 6> Bytes() const;
};
// "a.b.c.d:port"; false for anything else.
bool ParseEndpoint(std::string_view text, Endpoint& out);

// One datagram of a batch: the buffer, its capacity, the length received or
// to send, and the peer's address.
struct Datagram {
  uint8_t* data = nullptr;
  size_t cap = 0;
  size_t len = 0;
  Endpoint ep;
};

class Bind {
 public:
  virtual ~Bind() = default;
  virtual uint16_t Port() const = 0;
  // Waits for datagrams and fills up to out.size() of them: their number;
  // 0 when a wait ended without any; -1 once closed.
  virtual int Receive(std::span<Datagram> out) = 0;
  // Sends the datagrams in order; the number sent (failures are skipped).
  virtual int Send(std::span<const Datagram> in) = 0;
  // Wakes a waiting receiver and closes the socket; idempotent.
  virtual void Close() = 0;
};

// A socket bound to 0.0.0.0 and the port (0: any free port)
// (bind_<platform>.cpp).
base::Result<std::unique_ptr<Bind>> OpenBind(uint16_t port);

}  // namespace awg
