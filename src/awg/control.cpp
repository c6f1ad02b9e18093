// The device's control thread: handshake messages from peers, the timers of
// every peer, and the initiations they call for.
#include "awg/device_impl.hpp"
#include "base/format.hpp"

namespace awg {

namespace {

std::chrono::milliseconds jitter(std::chrono::milliseconds max) {
  if (max.count() <= 0) return {};
  uint32_t r;
  RandomBytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
  return std::chrono::milliseconds(r % uint32_t(max.count() + 1));
}

long long secs(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

void Device::Impl::wakeControl() {
  {
    std::lock_guard lk(ctlMu);
    ctlWake = true;
  }
  ctlCv.notify_one();
}

uint32_t Device::Impl::newIndex(const std::shared_ptr<Peer>& p, std::shared_ptr<Session> s) {
  std::lock_guard lk(idxMu);
  for (;;) {
    uint32_t i;
    RandomBytes(reinterpret_cast<uint8_t*>(&i), sizeof i);
    if (i == 0 || index.contains(i)) continue;
    index[i] = IndexEntry{p, std::move(s)};
    return i;
  }
}

void Device::Impl::dropIndex(uint32_t idx) {
  if (idx == 0) return;
  std::lock_guard lk(idxMu);
  index.erase(idx);
}

void Device::Impl::clearSessions(Peer& p) {
  std::vector<uint32_t> gone;
  {
    std::lock_guard lk(p.mu);
    for (auto* s : {&p.current, &p.previous, &p.next}) {
      if (*s) gone.push_back((*s)->kp.localIndex);
      s->reset();
    }
  }
  for (auto i : gone) dropIndex(i);
}

// A new session from a finished handshake. The initiator uses it at once;
// the responder keeps it as the next one until the initiator's first packet
// shows that the initiator has it too.
void Device::Impl::installSession(const std::shared_ptr<Peer>& p, const Keypair& kp, bool asNext) {
  auto s = std::make_shared<Session>();
  s->kp = kp;
  s->id = nextSessionId++;
  s->created = Clock::now();
  {
    std::lock_guard lk(idxMu);
    index[kp.localIndex] = IndexEntry{p, s};
  }
  std::vector<uint32_t> gone;
  {
    std::lock_guard lk(p->mu);
    if (asNext) {
      if (p->next) gone.push_back(p->next->kp.localIndex);
      p->next = s;
    } else {
      if (p->next) gone.push_back(p->next->kp.localIndex), p->next.reset();
      if (p->previous) gone.push_back(p->previous->kp.localIndex);
      p->previous = std::move(p->current);
      p->current = s;
    }
    p->lastHandshake = s->created;
  }
  for (auto i : gone) dropIndex(i);
}

void Device::Impl::sendRaw(const Endpoint& ep, const uint8_t* data, size_t n) {
  Datagram d{const_cast<uint8_t*>(data), n, n, ep};
  bind->Send({&d, 1});
}

void Device::Impl::sendInitiation(const std::shared_ptr<Peer>& p, Clock::time_point now) {
  Endpoint ep;
  {
    std::lock_guard lk(p->mu);
    ep = p->ep;
  }
  if (!ep.Valid()) {
    verbose(p->name + " - no endpoint known, handshake not sent");
    return;
  }
  if (!p->inFlight) p->attemptStart = now;
  dropIndex(p->pendingIndex);
  p->pendingIndex = newIndex(p, nullptr);
  Obfuscation o;
  {
    std::lock_guard lk(cfgMu);
    o = obf;
  }
  std::vector<uint8_t> pkt(o.S1 + kInitiationSize);
  Padding(pkt.data(), o.S1);
  uint8_t* msg = pkt.data() + o.S1;
  if (!p->hs.CreateInitiation(msg, o.H1, p->pendingIndex, Tai64nNow())) {
    error(p->name + " - cannot build a handshake initiation (bad keys)");
    return;
  }
  p->cookies->AddMacs({msg, kInitiationSize});
  for (auto& junk : JunkPackets(o)) {
    sendRaw(ep, junk.data(), junk.size());
    ++stats.junkSent;
  }
  sendRaw(ep, pkt.data(), pkt.size());
  ++stats.handshakesSent;
  p->inFlight = true;
  p->lastInitiation = now;
  p->retryAt = now + t.rekeyTimeout + jitter(t.rekeyJitter);
  {
    std::lock_guard lk(p->mu);
    p->lastSent = now;
  }
  verbose(p->name + " - sending handshake initiation to " + ep.String());
}

void Device::Impl::sendKeepalive(const std::shared_ptr<Peer>& p) {
  if (!sendData(p, nullptr, 0)) return;
  verbose(p->name + " - sending keepalive packet");
}

void Device::Impl::flushStaged(const std::shared_ptr<Peer>& p) {
  std::deque<std::vector<uint8_t>> q;
  {
    std::lock_guard lk(p->mu);
    q.swap(p->staged);
  }
  for (auto& pkt : q)
    if (!sendData(p, pkt.data(), pkt.size())) break;
}

void Device::Impl::handle(HandshakeMsg& m, bool underLoad) {
  uint8_t* msg = m.msg.data();
  auto src = m.from.Bytes();
  if (m.kind == MsgKind::Initiation || m.kind == MsgKind::Response) {
    if (!checker->CheckMac1(m.msg)) {
      ++stats.dropAuth;
      return;
    }
    if (underLoad && !checker->CheckMac2(m.msg, src)) {
      uint8_t reply[kCookieReplySize];
      Obfuscation o;
      {
        std::lock_guard lk(cfgMu);
        o = obf;
      }
      checker->CreateReply(reply, o.H3, m.msg, src);
      sendRaw(m.from, reply, sizeof reply);
      ++stats.cookiesSent;
      return;
    }
  }
  auto now = Clock::now();
  Obfuscation o;
  {
    std::lock_guard lk(cfgMu);
    o = obf;
  }
  switch (m.kind) {
    case MsgKind::Initiation: {
      InitiationState st;
      if (!ConsumeInitiation(id, msg, st)) {
        ++stats.dropAuth;
        return;
      }
      std::shared_ptr<Peer> p;
      for (auto& q : peers)
        if (q->pub == st.remoteStatic) p = q;
      if (!p) {
        ++stats.dropNoPeer;
        return;
      }
      if (!p->hs.AcceptInitiation(st)) {
        ++stats.dropReplay;
        verbose(p->name + " - handshake initiation replayed, ignored");
        return;
      }
      std::vector<uint8_t> pkt(o.S2 + kResponseSize);
      Padding(pkt.data(), o.S2);
      Keypair kp;
      uint32_t idx = newIndex(p, nullptr);
      if (!p->hs.CreateResponse(pkt.data() + o.S2, o.H2, idx, kp)) {
        dropIndex(idx);
        return;
      }
      p->cookies->AddMacs({pkt.data() + o.S2, kResponseSize});
      {
        std::lock_guard lk(p->mu);
        p->ep = m.from;
        p->lastSent = now;
      }
      installSession(p, kp, true);
      sendRaw(m.from, pkt.data(), pkt.size());
      ++stats.handshakesDone;
      verbose(p->name + " - handshake initiation received, response sent to " + m.from.String());
      return;
    }
    case MsgKind::Response: {
      uint32_t receiver = GetU32(msg + 8);
      std::shared_ptr<Peer> p;
      {
        std::lock_guard lk(idxMu);
        auto it = index.find(receiver);
        if (it != index.end() && !it->second.session) p = it->second.peer;
      }
      if (!p || p->pendingIndex != receiver) {
        ++stats.dropNoPeer;
        return;
      }
      Keypair kp;
      if (!p->hs.ConsumeResponse(msg, kp)) {
        ++stats.dropAuth;
        return;
      }
      p->pendingIndex = 0;
      p->inFlight = false;
      {
        std::lock_guard lk(p->mu);
        p->ep = m.from;
        p->lastReceived = now;
      }
      installSession(p, kp, false);
      ++stats.handshakesDone;
      verbose(p->name + " - handshake complete, session keys derived");
      bool staged;
      {
        std::lock_guard lk(p->mu);
        staged = !p->staged.empty();
      }
      if (staged)
        flushStaged(p);
      else
        sendKeepalive(p);  // confirms the session to the responder
      return;
    }
    case MsgKind::CookieReply: {
      uint32_t receiver = GetU32(msg + 4);
      std::shared_ptr<Peer> p;
      {
        std::lock_guard lk(idxMu);
        auto it = index.find(receiver);
        if (it != index.end()) p = it->second.peer;
      }
      if (!p) {
        ++stats.dropNoPeer;
        return;
      }
      if (!p->cookies->ConsumeReply(msg)) {
        ++stats.dropAuth;
        return;
      }
      verbose(p->name + " - cookie reply received; the next handshake carries it");
      return;
    }
    default:
      return;
  }
}

void Device::Impl::tick(Clock::time_point now) {
  for (auto& p : peers) {
    bool want = false, keepalive = false, giveUp = false, expire = false, flush = false;
    {
      std::lock_guard lk(p->mu);
      want = p->wantHandshake;
      p->wantHandshake = false;
      flush = p->wantFlush;
      p->wantFlush = false;
      // Data went out and nothing came back for keep-alive + rekey time-out:
      // the session may be dead, make a new one.
      if (p->sentSinceRecv && now - p->lastDataSent >= t.keepalive + t.rekeyTimeout) {
        p->sentSinceRecv = false;
        want = true;
        verbose(p->name + " - no reply for " + std::to_string(secs(now - p->lastDataSent)) +
                " s after sending data, new handshake");
      }
      // Data came in and nothing went out since: a passive keep-alive.
      if (p->recvSinceSent && now - p->lastDataReceived >= t.keepalive) keepalive = true;
      if (p->persistentKeepalive > 0 && now - p->lastSent >= std::chrono::seconds(p->persistentKeepalive))
        keepalive = true;
      if (p->current && now - p->lastHandshake >= 3 * t.rejectAfter) expire = true;
    }
    if (flush) flushStaged(p);
    if (expire) {
      clearSessions(*p);
      verbose(p->name + " - keys older than three reject times erased");
    }
    if (p->inFlight && now >= p->retryAt) {
      if (now - p->attemptStart >= t.rekeyAttempts) {
        giveUp = true;
      } else {
        verbose(p->name + " - handshake did not complete after " + std::to_string(secs(now - p->lastInitiation)) +
                " s, retrying");
        sendInitiation(p, now);
      }
    }
    if (giveUp) {
      p->inFlight = false;
      dropIndex(p->pendingIndex);
      p->pendingIndex = 0;
      {
        std::lock_guard lk(p->mu);
        p->staged.clear();
      }
      error(p->name + " - handshake did not complete after " + std::to_string(secs(t.rekeyAttempts)) +
            " s, giving up");
      continue;
    }
    if (want && !p->inFlight) {
      // At most one initiation per rekey time-out.
      if (p->lastInitiation == Clock::time_point{} || now - p->lastInitiation >= t.rekeyTimeout)
        sendInitiation(p, now);
      else {
        std::lock_guard lk(p->mu);
        p->wantHandshake = true;  // later
      }
    }
    if (keepalive) {
      bool have;
      {
        std::lock_guard lk(p->mu);
        have = p->current != nullptr;
        if (!have && !p->inFlight) p->wantHandshake = true;
      }
      if (have) sendKeepalive(p);
    }
  }
}

void Device::Impl::control() {
  auto step = std::max(std::chrono::milliseconds(5), std::min(t.rekeyTimeout, t.keepalive) / 20);
  step = std::min(step, std::chrono::milliseconds(100));
  auto nextTick = Clock::now();
  while (!stop) {
    std::deque<HandshakeMsg> batch;
    {
      std::unique_lock lk(ctlMu);
      ctlCv.wait_until(lk, nextTick, [&] { return stop || ctlWake || !hsQueue.empty(); });
      ctlWake = false;
      if (stop) break;
      // A few at a time, so that timers keep their pace under a flood.
      for (int i = 0; i < 16 && !hsQueue.empty(); ++i) {
        batch.push_back(std::move(hsQueue.front()));
        hsQueue.pop_front();
      }
    }
    for (auto& m : batch) {
      size_t waiting;
      {
        std::lock_guard lk(ctlMu);
        waiting = hsQueue.size();
      }
      handle(m, waiting + batch.size() > t.underLoadQueue);
    }
    auto now = Clock::now();
    if (now >= nextTick || batch.empty()) {
      tick(now);
      nextTick = now + step;
    }
  }
}

}  // namespace awg
