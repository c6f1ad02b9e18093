// libFuzzer target: a received datagram through the classifier and the
// reader of its kind, under plain WireGuard or an obfuscation set (the first
// input byte chooses): initiations through mac1/mac2 checks and
// ConsumeInitiation with a fixed identity, responses through
// Handshake::ConsumeResponse after a real initiation, cookie replies through
// CookieGenerator::ConsumeReply, transport data through Aead::Open and the
// replay filter. The replay filter also runs against a plain model of its
// rule on counters taken from the bytes of transport data.
//
// With AWG_FUZZ_SEEDS=<folder> in the environment the target writes a valid
// message of each kind there (the handshake is fixed: fixed keys, ephemerals
// and timestamp) and exits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "awg/cookie.hpp"
#include "awg/crypto.hpp"
#include "awg/noise.hpp"
#include "awg/replay.hpp"
#include "awg/wire.hpp"

namespace {

using namespace awg;

Key fixedKey(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed * 31 + i * 7);
  return k;
}

// Everything the inputs are read against, made once.
struct World {
  Identity ini = Identity::FromPrivate(fixedKey(1));
  Identity res = Identity::FromPrivate(fixedKey(2));
  Key psk = fixedKey(3), eIni = fixedKey(4), eRes = fixedKey(5);
  Tai64n ts{0x40, 0, 0, 0, 0x66, 0x66, 0x66, 0x66, 0, 0, 0, 1};
  Obfuscation plain{};
  Obfuscation obf{.Jc = 3, .Jmin = 10, .Jmax = 50, .S1 = 15, .S2 = 20,
                  .H1 = 0x5a3e1b27, .H2 = 0x7c10d4e9, .H3 = 0x1f2e3d4c, .H4 = 0x6b5a4938};
  uint8_t init[kInitiationSize], resp[kResponseSize];
  Keypair kpIni, kpRes;
  CookieChecker resChecker{res.pub}, iniChecker{ini.pub};
  Aead resRecv;

  World() {
    Handshake a(ini, res.pub, psk), b(res, ini.pub, psk);
    a.FixEphemeralForTest(eIni);
    b.FixEphemeralForTest(eRes);
    InitiationState st;
    if (!a.CreateInitiation(init, 1, 0x1111, ts)) std::abort();
    CookieGenerator(res.pub).AddMacs(init);
    if (!ConsumeInitiation(res, init, st) || !b.AcceptInitiation(st) || !b.CreateResponse(resp, 2, 0x2222, kpRes))
      std::abort();
    CookieGenerator(ini.pub).AddMacs(resp);
    if (!a.ConsumeResponse(resp, kpIni)) std::abort();
    resRecv.SetKey(kpRes.recv);
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

const uint8_t kSource[] = {192, 0, 2, 7, 0xca, 0x6c};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The replay filter against its rule, on counters read from the bytes.
void replayModel(const uint8_t* p, size_t n) {
  ReplayFilter f;
  std::set<uint64_t> seen;
  uint64_t last = 0;
  bool any = false;
  for (size_t i = 0; i + 3 <= n; i += 3) {
    // A step from the highest counter seen, back or forward, in a range that
    // crosses the window's edge often; a marker byte jumps far.
    uint64_t step = uint64_t(p[i + 1]) << 8 | p[i + 2];
    uint64_t c;
    switch (p[i] % 4) {
      case 0: c = last + step % 100; break;
      case 1: c = last >= step % 2200 ? last - step % 2200 : step % 2200; break;
      case 2: c = last + step * 64; break;
      default: c = kRejectAfterMessages - 3000 + step % 6000; break;
    }
    bool want = c < kRejectAfterMessages && !seen.count(c) && (!any || c > last || last - c <= ReplayFilter::kWindow);
    if (want) {
      seen.insert(c);
      if (!any || c > last) last = c;
      any = true;
    }
    check(f.Accept(c) == want);
  }
}

void initiation(const uint8_t* msg, const Obfuscation& o) {
  World& w = world();
  std::span<const uint8_t> m(msg, kInitiationSize);
  w.resChecker.CheckMac1(m);
  w.resChecker.CheckMac2(m, kSource);
  uint8_t reply[kCookieReplySize];
  w.resChecker.CreateReply(reply, o.H3, m, kSource);
  check(GetU32(reply + 4) == GetU32(msg + 4));
  InitiationState st;
  if (!ConsumeInitiation(w.res, msg, st)) return;
  Handshake h(w.res, st.remoteStatic, w.psk);
  if (!h.AcceptInitiation(st)) return;
  uint8_t out[kResponseSize];
  Keypair kp;
  check(h.CreateResponse(out, o.H2, 0x3333, kp));
}

void response(const uint8_t* msg, const Obfuscation& o) {
  World& w = world();
  w.iniChecker.CheckMac1(std::span<const uint8_t>(msg, kResponseSize));
  Handshake h(w.ini, w.res.pub, w.psk);
  h.FixEphemeralForTest(w.eIni);
  uint8_t init[kInitiationSize];
  check(h.CreateInitiation(init, o.H1, 0x1111, w.ts));
  Keypair kp;
  if (!h.ConsumeResponse(msg, kp)) return;
  // Only the responder's key makes a response that opens: the keys are the
  // fixed handshake's.
  check(kp.send == w.kpIni.send && kp.recv == w.kpIni.recv);
}

void cookieReply(const uint8_t* msg, const Obfuscation& o) {
  World& w = world();
  CookieGenerator g(w.res.pub);
  uint8_t init[kInitiationSize];
  std::memcpy(init, w.init, sizeof init);
  PutU32(init, o.H1);
  g.AddMacs(init);
  if (!g.ConsumeReply(msg)) return;
  g.AddMacs(init);
  check(w.resChecker.CheckMac1(init));
}

void transport(const uint8_t* msg, size_t n) {
  World& w = world();
  // The filter on its own takes any counters, authenticated or not.
  replayModel(msg + kTransportHeaderSize, n - kTransportHeaderSize);
  if (GetU32(msg + 4) != w.kpRes.localIndex) return;
  uint64_t counter = GetU64(msg + 8);
  std::vector<uint8_t> plain(n - kTransportHeaderSize - kTagLen);
  Bytes sealed(msg + kTransportHeaderSize, n - kTransportHeaderSize);
  if (!w.resRecv.Open(plain.data(), counter, sealed)) return;
  ReplayFilter f;
  bool first = f.Accept(counter);
  check(first == (counter < kRejectAfterMessages));
  check(!f.Accept(counter));
}

void writeSeeds(const char* dir) {
  World& w = world();
  auto put = [&](const std::string& name, uint8_t mode, const std::vector<uint8_t>& d) {
    std::string path = std::string(dir) + "/seed-" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fputc(mode, f);
    std::fwrite(d.data(), 1, d.size(), f);
    std::fclose(f);
  };
  for (uint8_t mode : {0, 1}) {
    const Obfuscation& o = mode ? w.obf : w.plain;
    std::string tag = mode ? "obf-" : "plain-";
    // The fixed handshake's messages with this set's types, their MACs made
    // again over them.
    uint8_t init[kInitiationSize], resp[kResponseSize];
    std::memcpy(init, w.init, sizeof init);
    std::memcpy(resp, w.resp, sizeof resp);
    PutU32(init, o.H1);
    PutU32(resp, o.H2);
    CookieGenerator toRes(w.res.pub);
    toRes.AddMacs(init);
    CookieGenerator(w.ini.pub).AddMacs(resp);

    std::vector<uint8_t> d(o.S1, 0xa5);
    d.insert(d.end(), init, init + sizeof init);
    put(tag + "initiation", mode, d);
    d.assign(o.S2, 0x5a);
    d.insert(d.end(), resp, resp + sizeof resp);
    put(tag + "response", mode, d);

    uint8_t reply[kCookieReplySize];
    w.resChecker.CreateReply(reply, o.H3, std::span<const uint8_t>(init, sizeof init), kSource);
    put(tag + "cookie", mode, std::vector<uint8_t>(reply, reply + sizeof reply));

    // Transport data; its bytes also drive the replay model.
    std::vector<uint8_t> payload(96);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 37 + 11);
    std::vector<uint8_t> pkt(kTransportHeaderSize + payload.size() + kTagLen);
    PutU32(pkt.data(), o.H4);
    PutU32(pkt.data() + 4, w.kpIni.remoteIndex);
    PutU64(pkt.data() + 8, 5);
    Aead a;
    a.SetKey(w.kpIni.send);
    a.Seal(pkt.data() + kTransportHeaderSize, 5, payload);
    put(tag + "transport", mode, pkt);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("AWG_FUZZ_SEEDS")) {
    writeSeeds(dir);
    std::exit(0);
  }
  world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const World& w = world();
  const Obfuscation& o = (data[0] & 1) ? w.obf : w.plain;
  std::span<const uint8_t> d(data + 1, size - 1);
  Classified c = Classify(o, d);
  if (c.kind == MsgKind::Invalid) return 0;
  check(c.offset + c.size <= d.size());
  const uint8_t* msg = d.data() + c.offset;
  switch (c.kind) {
    case MsgKind::Initiation:
      check(c.size == kInitiationSize && GetU32(msg) == o.H1);
      initiation(msg, o);
      break;
    case MsgKind::Response:
      check(c.size == kResponseSize && GetU32(msg) == o.H2);
      response(msg, o);
      break;
    case MsgKind::CookieReply:
      check(c.size == kCookieReplySize && GetU32(msg) == o.H3);
      cookieReply(msg, o);
      break;
    case MsgKind::Transport:
      check(c.size >= kTransportMinSize && GetU32(msg) == o.H4);
      transport(msg, c.size);
      break;
    case MsgKind::Invalid:
      break;
  }
  return 0;
}
