// The device's data path: packets from the adapter are sealed and sent to
// their peer, datagrams from peers are sorted, opened, checked and written to
// the adapter. Each direction has a thread of its own and a helper thread
// that seals or opens half of every large batch, so both cores work.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "awg/device_impl.hpp"

namespace awg {

namespace {

// A second thread for one loop: For() hands it the first half of the work.
class Helper {
 public:
  Helper() : th_([this] { run(); }) {}
  ~Helper() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    th_.join();
  }

  template <typename F>
  void For(size_t n, F& f) {
    if (n < 8) {
      for (size_t i = 0; i < n; ++i) f(i);
      return;
    }
    size_t half = n / 2;
    {
      std::lock_guard lk(mu_);
      fn_ = [](void* ctx, size_t i) { (*static_cast<F*>(ctx))(i); };
      ctx_ = &f;
      n_ = half;
      busy_ = true;
    }
    cv_.notify_all();
    for (size_t i = half; i < n; ++i) f(i);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !busy_; });
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return quit_ || (busy_ && n_ > 0); });
      if (quit_) return;
      auto fn = fn_;
      void* ctx = ctx_;
      size_t n = n_;
      n_ = 0;
      lk.unlock();
      for (size_t i = 0; i < n; ++i) fn(ctx, i);
      lk.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  void (*fn_)(void*, size_t) = nullptr;
  void* ctx_ = nullptr;
  size_t n_ = 0;
  bool busy_ = false, quit_ = false;
  std::thread th_;
};

struct Cipher {
  uint64_t id = 0;
  Aead a;
};
thread_local Cipher tlsSeal, tlsOpen;

Aead& sealer(const Session& s) {
  if (tlsSeal.id != s.id) tlsSeal.a.SetKey(s.kp.send), tlsSeal.id = s.id;
  return tlsSeal.a;
}
Aead& opener(const Session& s) {
  if (tlsOpen.id != s.id) tlsOpen.a.SetKey(s.kp.recv), tlsOpen.id = s.id;
  return tlsOpen.a;
}

// A packet bound for a peer: its session and counter, or none (staged).
struct Outgoing {
  std::shared_ptr<Session> s;
  uint64_t counter = 0;
  Endpoint ep;
  size_t len = 0;  // plaintext
};

// Transport data of a datagram at buf + kHeadroom, sealed in place; the
// size of the datagram.
size_t seal(const Session& s, uint64_t counter, uint32_t type, uint8_t* buf, size_t len, int mtu) {
  size_t padded = (len + 15) & ~size_t(15);
  if (mtu > 0 && padded > size_t(mtu)) padded = std::max(len, size_t(mtu));
  std::memset(buf + kHeadroom + len, 0, padded - len);
  PutU32(buf, type);
  PutU32(buf + 4, s.kp.remoteIndex);
  PutU64(buf + 8, counter);
  sealer(s).Seal(buf + kHeadroom, counter, {buf + kHeadroom, padded});
  return kHeadroom + padded + kTagLen;
}

bool isIPv4(const uint8_t* p, size_t n) { return n >= 20 && (p[0] >> 4) == 4; }
bool isIPv6(const uint8_t* p, size_t n) { return n >= 40 && (p[0] >> 4) == 6; }

}  // namespace

std::shared_ptr<Peer> Device::Impl::peerFor(const uint8_t* pkt, size_t n) {
  const uint8_t* dst;
  bool v6;
  if (isIPv4(pkt, n))
    dst = pkt + 16, v6 = false;
  else if (isIPv6(pkt, n))
    dst = pkt + 24, v6 = true;
  else
    return nullptr;
  std::shared_ptr<Peer> best;
  int bestBits = -1;
  for (auto& p : peers)
    for (auto& a : p->allowed)
      if (a.bits > bestBits && a.Contains(v6, dst)) best = p, bestBits = a.bits;
  return best;
}

// Takes a session and a counter for one packet to p. Without a session fit
// for sending the packet is staged (when given) and a handshake is asked for.
static bool reserve(Device::Impl& d, Peer& p, Outgoing& o, const uint8_t* pkt, size_t n, Clock::time_point now,
                    bool& wake) {
  std::lock_guard lk(p.mu);
  auto& s = p.current;
  if (s && p.ep.Valid() && now - s->created < d.t.rejectAfter) {
    uint64_t c = s->sendCounter.fetch_add(1);
    if (c < kRejectAfterMessages) {
      if (s->kp.initiator && (now - s->created >= d.t.rekeyAfter || c >= d.t.rekeyAfterMessages) &&
          !p.wantHandshake)
        p.wantHandshake = wake = true;
      o.s = s;
      o.counter = c;
      o.ep = p.ep;
      o.len = n;
      p.lastSent = now;
      p.recvSinceSent = false;
      if (n > 0 && !p.sentSinceRecv) p.sentSinceRecv = true, p.lastDataSent = now;
      return true;
    }
  }
  if (pkt && n > 0) {
    if (p.staged.size() >= kMaxStaged) p.staged.pop_front();
    p.staged.emplace_back(pkt, pkt + n);
  }
  // A responder whose new session waits for the initiator's first packet
  // keeps the packet for then instead of starting a handshake of its own.
  if (!s && p.next) return false;
  if (!p.wantHandshake) p.wantHandshake = wake = true;
  return false;
}

bool Device::Impl::sendData(const std::shared_ptr<Peer>& p, const uint8_t* pkt, size_t n) {
  static thread_local std::vector<uint8_t> buf(kMaxPacket + kHeadroom + 32);
  Outgoing o;
  bool wake = false;
  bool ok = reserve(*this, *p, o, pkt, n, Clock::now(), wake);
  if (wake) wakeControl();
  if (!ok) return false;
  if (n) std::memcpy(buf.data() + kHeadroom, pkt, n);
  uint32_t h4;
  {
    std::lock_guard lk(cfgMu);
    h4 = obf.H4;
  }
  size_t len = seal(*o.s, o.counter, h4, buf.data(), n, tun->Mtu());
  sendRaw(o.ep, buf.data(), len);
  ++stats.txPackets;
  stats.txBytes += n;
  return true;
}

size_t SlotSize(int mtu) {
  size_t need = kHeadroom + size_t(std::max(mtu, 0)) + 16 + kTagLen;
  return std::max(kBufSize, (need + 15) & ~size_t(15));
}

void Device::Impl::tunLoop() {
  const size_t size = slot;  // one slot of the batch
  std::vector<uint8_t> mem(kBatch * size);
  Datagram out[kBatch];
  Outgoing og[kBatch];
  Helper helper;
  uint32_t h4;
  {
    std::lock_guard lk(cfgMu);
    h4 = obf.H4;
  }
  const int mtu = tun->Mtu();
  const size_t room = size - kHeadroom - kTagLen - 16;
  while (!stop) {
    size_t n = 0;
    int r = tun->Read(mem.data() + kHeadroom, room);
    if (r < 0) break;
    if (r == 0) continue;
    og[n++].len = size_t(r);
    while (n < kBatch) {
      r = tun->TryRead(mem.data() + n * size + kHeadroom, room);
      if (r <= 0) break;
      og[n++].len = size_t(r);
    }
    auto now = Clock::now();
    bool wake = false;
    for (size_t i = 0; i < n; ++i) {
      uint8_t* pkt = mem.data() + i * size + kHeadroom;
      size_t len = og[i].len;
      og[i] = Outgoing{};
      auto p = peerFor(pkt, len);
      if (!p) {
        ++stats.dropNoPeer;
        continue;
      }
      reserve(*this, *p, og[i], pkt, len, now, wake);
    }
    if (wake) wakeControl();
    auto work = [&](size_t i) {
      if (og[i].s) og[i].len = seal(*og[i].s, og[i].counter, h4, mem.data() + i * size, og[i].len, mtu);
    };
    helper.For(n, work);
    size_t k = 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!og[i].s) continue;
      bytes += og[i].len - kHeadroom - kTagLen;
      out[k++] = Datagram{mem.data() + i * size, size, og[i].len, og[i].ep};
      og[i].s.reset();
    }
    if (k) {
      bind->Send({out, k});
      stats.txPackets += k;
      stats.txBytes += bytes;
    }
  }
}

void Device::Impl::udpLoop() {
  const size_t size = slot;  // one slot of the batch
  std::vector<uint8_t> mem(kBatch * size);
  Datagram in[kBatch];
  struct Job {
    std::shared_ptr<Peer> p;
    std::shared_ptr<Session> s;
    uint64_t counter = 0;
    bool ok = false;
  } jobs[kBatch];
  for (size_t i = 0; i < kBatch; ++i) in[i] = Datagram{mem.data() + i * size, size, 0, {}};
  Helper helper;
  Obfuscation o;
  {
    std::lock_guard lk(cfgMu);
    o = obf;
  }
  while (!stop) {
    int got = bind->Receive({in, kBatch});
    if (got < 0) break;
    if (got == 0) continue;
    auto now = Clock::now();
    bool wake = false;
    for (int i = 0; i < got; ++i) {
      auto& j = jobs[i];
      j = Job{};
      auto c = Classify(o, {in[i].data, in[i].len});
      switch (c.kind) {
        case MsgKind::Invalid:
          if (in[i].len < kTransportMinSize)
            ++stats.dropSize;
          else
            ++stats.dropType;
          break;
        case MsgKind::Initiation:
        case MsgKind::Response:
        case MsgKind::CookieReply: {
          std::lock_guard lk(ctlMu);
          if (hsQueue.size() >= kMaxHandshakeQueue) break;
          hsQueue.push_back(HandshakeMsg{c.kind, std::vector<uint8_t>(in[i].data + c.offset,
                                                                      in[i].data + c.offset + c.size),
                                         in[i].ep});
          wake = true;
          break;
        }
        case MsgKind::Transport: {
          uint32_t receiver = GetU32(in[i].data + 4);
          {
            std::lock_guard lk(idxMu);
            auto it = index.find(receiver);
            if (it != index.end() && it->second.session) j.p = it->second.peer, j.s = it->second.session;
          }
          if (!j.s) {
            ++stats.dropNoPeer;
            break;
          }
          if (now - j.s->created >= t.rejectAfter) {
            ++stats.dropAuth;
            j.s.reset();
            break;
          }
          j.counter = GetU64(in[i].data + 8);
          break;
        }
      }
    }
    if (wake) wakeControl();
    auto work = [&](size_t i) {
      auto& j = jobs[i];
      if (!j.s) return;
      j.ok = opener(*j.s).Open(in[i].data + kHeadroom, j.counter, {in[i].data + kHeadroom, in[i].len - kHeadroom});
    };
    helper.For(size_t(got), work);
    for (int i = 0; i < got; ++i) {
      auto& j = jobs[i];
      if (!j.s) continue;
      auto p = std::move(j.p);
      auto s = std::move(j.s);
      if (!j.ok) {
        ++stats.dropAuth;
        continue;
      }
      if (!s->replay.Accept(j.counter)) {
        ++stats.dropReplay;
        continue;
      }
      size_t len = in[i].len - kHeadroom - kTagLen;
      const uint8_t* pkt = in[i].data + kHeadroom;
      uint32_t dropIdx = 0;
      {
        std::lock_guard lk(p->mu);
        if (p->next == s) {
          // The initiator uses the new session: it becomes the current one.
          if (p->previous) dropIdx = p->previous->kp.localIndex;
          p->previous = std::move(p->current);
          p->current = std::move(p->next);
          if (!p->staged.empty()) p->wantFlush = wake = true;
        }
        p->ep = in[i].ep;
        p->lastReceived = now;
        p->sentSinceRecv = false;
        if (len > 0 && !p->recvSinceSent) p->recvSinceSent = true, p->lastDataReceived = now;
        if (s->kp.initiator && now - s->created >= t.rejectAfter - t.keepalive - t.rekeyTimeout &&
            !p->wantHandshake)
          p->wantHandshake = wake = true;
      }
      dropIndex(dropIdx);
      if (len == 0) continue;  // keep-alive
      size_t ipLen;
      const uint8_t* src;
      bool v6;
      if (isIPv4(pkt, len)) {
        ipLen = size_t(pkt[2]) << 8 | pkt[3];
        src = pkt + 12, v6 = false;
      } else if (isIPv6(pkt, len)) {
        ipLen = 40 + (size_t(pkt[4]) << 8 | pkt[5]);
        src = pkt + 8, v6 = true;
      } else {
        ++stats.dropType;
        continue;
      }
      if (ipLen > len || ipLen < 20) {
        ++stats.dropSize;
        continue;
      }
      bool allowed = false;
      for (auto& a : p->allowed) allowed = allowed || a.Contains(v6, src);
      if (!allowed) {
        ++stats.dropNoPeer;
        continue;
      }
      tun->Write(pkt, ipLen);
      ++stats.rxPackets;
      stats.rxBytes += ipLen;
    }
    if (wake) wakeControl();
  }
}

}  // namespace awg
