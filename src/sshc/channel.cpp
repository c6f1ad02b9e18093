/*
 * Implements one SSH session channel on a transport. write sends data as far as the server's
 * window allows and queues the rest in pending_. flush drains that queue whenever a window
 * adjustment arrives and sends EOF once eof was asked for and the queue is empty. next reads
 * messages, drops those of other channels and passes the rest to handle, which returns only caller
 * events. Each next call first tops up the receive window, because the data it returned last time
 * has been consumed.
 */
#include "sshc/channel.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "sshc/messages.hpp"
#include "sshc/wire.hpp"

namespace sshc {

// pending_ may hold unsent secret input, so it is wiped rather than just freed.
channel::~channel() { cleanse(pending_); }

// Every channel message after opening starts with its type and the server's channel number.
std::string channel::header(uint8_t type) const {
  std::string m;
  appendByte(m, type);
  appendU32(m, remote_);
  return m;
}

// Offers kChannelWindow bytes of receive window and kChannelMaxPacket as the largest packet.
base::Result<void> channel::open() {
  std::string m;
  appendByte(m, msgChannelOpen);
  appendString(m, "session");
  appendU32(m, local_);
  appendU32(m, kChannelWindow);
  appendU32(m, kChannelMaxPacket);
  return t_.writePacket(m);
}

base::Result<void> channel::request(std::string_view type, bool wantReply, std::string_view extra) {
  std::string m = header(msgChannelRequest);
  appendString(m, type);
  appendBool(m, wantReply);
  m.append(extra);
  return t_.writePacket(m);
}

base::Result<void> channel::write(std::string_view data) {
  // A fully sent buffer is reset here so direct sends become possible again.
  if (pendingPos_ == pending_.size()) {
    pending_.clear();
    pendingPos_ = 0;
  }
  // Whatever the window takes now goes out without a copy.
  std::string m;
  // Direct sends happen only while nothing is queued, so new data never overtakes older queued
  // data.
  while (pending_.empty() && !data.empty() && remoteWindow_ > 0) {
    // Window 10000, 50000 bytes of data, remoteMax_ 32768: n = 10000 goes out, the window hits 0
    // and 40000 bytes are queued.
    size_t n = std::min<uint64_t>({remoteWindow_, data.size(), remoteMax_, kChunk});
    m = header(msgChannelData);
    appendString(m, data.substr(0, n));
    if (auto w = t_.writePacket(m); !w) return w;
    remoteWindow_ -= n;
    data.remove_prefix(n);
  }
  pending_.append(data);
  return flush();
}

base::Result<void> channel::eof() {
  eofWanted_ = true;
  return flush();
}

base::Result<void> channel::flush() {
  std::string m;
  while (pendingPos_ < pending_.size() && remoteWindow_ > 0) {
    size_t n = std::min<uint64_t>({remoteWindow_, pending_.size() - pendingPos_, remoteMax_, kChunk});
    m = header(msgChannelData);
    appendString(m, std::string_view(pending_).substr(pendingPos_, n));
    if (auto w = t_.writePacket(m); !w) return w;
    remoteWindow_ -= n;
    pendingPos_ += n;
  }
  // EOF goes out once, only after eof() and only when the queue is empty.
  if (pendingPos_ < pending_.size() || !eofWanted_ || eofSent_) return {};
  eofSent_ = true;
  return t_.writePacket(header(msgChannelEOF));
}

base::Result<void> channel::close() {
  // A channel the server never confirmed has no remote number to close.
  if (!opened_ || closeSent_) return {};
  closeSent_ = true;
  return t_.writePacket(header(msgChannelClose));
}

base::Result<void> channel::topUp() {
  // With a window of 2097152 and a slack of 98304, using 100000 bytes sends one adjustment of
  // 100000 and restores the full window.
  if (kChannelWindow - myWindow_ <= kWindowSlack) return {};
  std::string m = header(msgChannelWindowAdjust);
  appendU32(m, kChannelWindow - myWindow_);
  if (auto w = t_.writePacket(m); !w) return w;
  myWindow_ = kChannelWindow;
  return {};
}

base::Result<void> channel::serverRequest(std::string_view body) {
  reader r(body);
  std::string kind = r.string();
  bool want = r.boolean();
  if (kind == "exit-status") {
    // The exit status arrives unsigned and is stored as an int.
    exitCode_ = static_cast<int>(r.uint32());
    exitReceived_ = true;
  } else if (kind == "exit-signal") {
    exitSignal_ = r.string();
    // A signal death has no exit status; -1 marks that.
    exitCode_ = -1;
    exitReceived_ = true;
  }
  if (r.failed()) return truncated();
  if (!want) return {};
  // Any request that wants a reply is refused, including exit-status and exit-signal.
  return t_.writePacket(header(msgChannelFailure));
}

base::Result<channel::event> channel::next() {
  // The data handed out last time has been taken.
  if (auto w = topUp(); !w) return base::Unexpected(w.error());
  for (;;) {
    // The message stays in the transport's buffer until the next read.
    auto m = readMessage(t_);
    if (!m) return base::Unexpected(m.error());
    reader r(*m);
    uint8_t type = r.byte();
    // Only channel message types carry a recipient field; everything else is ignored here.
    if (type < msgChannelOpenConfirmation || type > msgChannelFailure) continue;
    uint32_t recipient = r.uint32();
    if (r.failed()) return truncated();
    if (recipient != local_) continue;
    event ev{};
    // The 5 bytes skipped are the type byte and the 4-byte recipient.
    auto done = handle(type, m->substr(5), ev);
    if (!done) return base::Unexpected(done.error());
    if (*done) return ev;
  }
}

// One message for this channel (body: what follows the recipient); true when
// it is an event for the caller.
base::Result<bool> channel::handle(uint8_t type, std::string_view body, event& ev) {
  reader r(body);
  switch (type) {
    case msgChannelOpenConfirmation:
      remote_ = r.uint32();
      remoteWindow_ = r.uint32();
      remoteMax_ = r.uint32();
      if (r.failed()) return truncated();
      // A zero maximum packet size from the server would make every send loop stall at n = 0.
      if (remoteMax_ == 0) remoteMax_ = kChunk;
      opened_ = true;
      ev.type = event::kind::opened;
      return true;
    case msgChannelOpenFailure:
      ev.code = r.uint32();
      ev.text = r.string();
      if (r.failed()) return truncated();
      ev.type = event::kind::openFailed;
      return true;
    case msgChannelWindowAdjust: {
      uint32_t add = r.uint32();
      if (r.failed()) return truncated();
      // Clamped to UINT32_MAX so repeated adjustments cannot grow the window without bound.
      remoteWindow_ = std::min<uint64_t>(remoteWindow_ + add, UINT32_MAX);
      // Queued data and a pending EOF go out as soon as the window grows.
      if (auto f = flush(); !f) return base::Unexpected(f.error());
      return false;
    }
    case msgChannelData:
    case msgChannelExtendedData:
      ev.dataType = type == msgChannelExtendedData ? r.uint32() : 0;
      ev.data = r.stringView();
      if (r.failed()) return truncated();
      // Data beyond the advertised window, or beyond maxData_ in total, ends the channel with an
      // error rather than being delivered.
      if (ev.data.size() > myWindow_) return base::Fail("сервер превысил окно канала");
      if (received_ + ev.data.size() > maxData_) return base::Unexpected(overLimit_);
      received_ += ev.data.size();
      myWindow_ -= static_cast<uint32_t>(ev.data.size());
      ev.type = event::kind::data;
      return true;
    case msgChannelRequest:
      if (auto s = serverRequest(body); !s) return base::Unexpected(s.error());
      return false;
    case msgChannelSuccess:
      ev.type = event::kind::success;
      return true;
    case msgChannelFailure:
      ev.type = event::kind::failure;
      return true;
    case msgChannelClose:
      ev.type = event::kind::closed;
      return true;
    default:  // EOF: the close follows
      return false;
  }
}

}  // namespace sshc
