#pragma once
// One session channel on an authenticated connection: opening, requests,
// flow control in both directions, the exit status, EOF and close. The
// command execution and the terminal password dialogue both run on it.
// Internal to the client.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sshc/client.hpp"
#include "sshc/transport.hpp"

namespace sshc {

// The server's window is topped up as soon as more than three full packets of
// it are used. A server at the end of its window stops sending until the
// top-up arrives; on a busy machine this side waits for the CPU now and then
// while data piles up unread, and a window kept near full lets the server go
// on meanwhile. The top-ups cost one small packet per four of data.
inline constexpr uint32_t kWindowSlack = 3 * kChannelMaxPacket;
// Largest data packet this side sends.
inline constexpr uint32_t kChunk = 32768;

class channel {
 public:
  // What next() hands to the caller.
  struct event {
    enum class kind { opened, openFailed, data, success, failure, closed } type;
    std::string_view data;  // data: valid until the next call of next()
    uint32_t dataType = 0;  // data: 0 for CHANNEL_DATA, else the extended data type (1: standard error)
    uint32_t code = 0;      // openFailed: the reason code
    std::string text;       // openFailed: the server's description
  };

  // local is this side's channel number; more than maxData bytes of data
  // (extended data included) end the channel with overLimit.
  channel(transport& t, uint32_t local, size_t maxData, base::Error overLimit)
      : t_(t), local_(local), maxData_(maxData), overLimit_(std::move(overLimit)) {}
  // Data that never went out (a password among it, perhaps) is overwritten.
  ~channel();
  channel(const channel&) = delete;
  channel& operator=(const channel&) = delete;

  // Asks for a "session" channel; its answer comes as opened or openFailed.
  base::Result<void> open();
  // A channel request; with wantReply its answer comes as success or failure.
  // extra is appended after the want-reply flag as it is.
  base::Result<void> request(std::string_view type, bool wantReply, std::string_view extra = {});
  // Sends data as far as the server's window allows; the rest waits in a
  // buffer and goes out as the window grows.
  base::Result<void> write(std::string_view data);
  // Sends EOF once everything written has gone out.
  base::Result<void> eof();
  // Sends CHANNEL_CLOSE (once, and only on an open channel). Called on the
  // closed event to let the server free the channel, or to end it.
  base::Result<void> close();

  // The next event of this channel. Messages of other channels are skipped;
  // window adjustments, requests from the server (the exit status and signal
  // are kept, a wanted reply is a refusal) and EOF are handled here, and the
  // server's window is topped up as data is taken.
  base::Result<event> next();

  bool exitReceived() const { return exitReceived_; }
  int exitCode() const { return exitCode_; }
  const std::string& exitSignal() const { return exitSignal_; }
  // Bytes of the server's window this side may still use.
  uint64_t sendWindow() const { return remoteWindow_; }

 private:
  std::string header(uint8_t type) const;
  base::Result<void> flush();
  base::Result<void> topUp();
  base::Result<void> serverRequest(std::string_view body);
  base::Result<bool> handle(uint8_t type, std::string_view body, event& ev);

  transport& t_;
  const uint32_t local_;
  uint32_t remote_ = 0;
  bool opened_ = false, closeSent_ = false;
  // Sending: the server's window and largest packet, data waiting for room.
  uint64_t remoteWindow_ = 0;
  uint32_t remoteMax_ = kChunk;
  std::string pending_;
  size_t pendingPos_ = 0;
  bool eofWanted_ = false, eofSent_ = false;
  // Receiving: what is left of the window offered to the server.
  uint32_t myWindow_ = kChannelWindow;
  size_t received_ = 0;
  const size_t maxData_;
  const base::Error overLimit_;
  bool exitReceived_ = false;
  int exitCode_ = -1;
  std::string exitSignal_;
};

}  // namespace sshc
