#include "awg/noise.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>

namespace awg {

namespace {

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// Message offsets (wire.hpp).
constexpr size_t kInitEphemeral = 8, kInitStatic = 40, kInitTimestamp = 88, kInitMacs = 116;
constexpr size_t kStaticSealed = 32 + 16, kTimestampSealed = 12 + 16;
constexpr size_t kRespSender = 4, kRespReceiver = 8, kRespEphemeral = 12, kRespEmpty = 44, kRespMacs = 60;

Bytes text(const char* s) { return Bytes(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); }

// The chaining key and hash every handshake starts from: C = HASH(construction)
// and H = HASH(C || identifier); the responder's static key is mixed in next.
struct Start {
  Key chain, hash;
  Start() {
    chain = Hash({text(kConstruction)});
    hash = Hash({chain, text(kIdentifier)});
  }
};
const Start& start() {
  static const Start s;
  return s;
}

// Secrets on the stack are wiped when the function leaves, however it leaves.
class Wipe {
 public:
  Wipe(std::initializer_list<Key*> keys) {
    for (Key* k : keys)
      if (n_ < keys_.size()) keys_[n_++] = k;
  }
  ~Wipe() {
    for (size_t i = 0; i < n_; ++i) OPENSSL_cleanse(keys_[i]->data(), keys_[i]->size());
  }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  std::array<Key*, 8> keys_{};
  size_t n_ = 0;
};

void mixHash(Key& h, Bytes data) { h = Hash({h, data}); }

Key keyAt(const uint8_t* p) {
  Key k;
  std::memcpy(k.data(), p, k.size());
  return k;
}

}  // namespace

Tai64n Tai64nNow() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  uint64_t label = (uint64_t(1) << 62) + 10 + uint64_t(secs.count());
  uint32_t ns = uint32_t(nanos.count());
  Tai64n t;
  for (int i = 0; i < 8; ++i) t[i] = uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = uint8_t(ns >> (24 - 8 * i));
  return t;
}

Identity Identity::FromPrivate(const Key& priv) { return Identity{priv, PublicKeyOf(priv)}; }

bool ConsumeInitiation(const Identity& local, const uint8_t* msg, InitiationState& st) {
  Key c = start().chain, h = start().hash, e = keyAt(msg + kInitEphemeral);
  Key dh{}, k{}, rs{};
  Tai64n ts{};
  Wipe wipe{&c, &dh, &k};
  mixHash(h, local.pub);
  Kdf(c, e, &c);
  mixHash(h, e);
  if (!SharedSecret(dh, local.priv, e)) return false;
  Kdf(c, dh, &c, &k);
  const Bytes sealedStatic(msg + kInitStatic, kStaticSealed);
  if (!Open(rs.data(), k, 0, sealedStatic, h)) return false;
  mixHash(h, sealedStatic);
  if (!SharedSecret(dh, local.priv, rs)) return false;
  Kdf(c, dh, &c, &k);
  const Bytes sealedTime(msg + kInitTimestamp, kTimestampSealed);
  if (!Open(ts.data(), k, 0, sealedTime, h)) return false;
  mixHash(h, sealedTime);
  st.hash = h;
  st.chain = c;
  st.remoteEphemeral = e;
  st.remoteStatic = rs;
  st.timestamp = ts;
  st.remoteIndex = GetU32(msg + 4);
  return true;
}

Handshake::Handshake(const Identity& local, const Key& remoteStatic, const Key& psk)
    : local_(local), remoteStatic_(remoteStatic), psk_(psk) {
  ssOk_ = SharedSecret(ss_, local_.priv, remoteStatic_);
}

Keypair::~Keypair() {
  OPENSSL_cleanse(send.data(), send.size());
  OPENSSL_cleanse(recv.data(), recv.size());
}

Handshake::~Handshake() {
  Clear();
  OPENSSL_cleanse(local_.priv.data(), local_.priv.size());
  OPENSSL_cleanse(psk_.data(), psk_.size());
  OPENSSL_cleanse(ss_.data(), ss_.size());
  OPENSSL_cleanse(fixedEphPriv_.data(), fixedEphPriv_.size());
}

void Handshake::Clear() {
  st_ = St::None;
  for (Key* k : {&hash_, &chain_, &ephPriv_, &remoteEph_}) OPENSSL_cleanse(k->data(), k->size());
  localIndex_ = remoteIndex_ = 0;
}

void Handshake::FixEphemeralForTest(const Key& priv) {
  fixedEph_ = true;
  fixedEphPriv_ = priv;
}

Key Handshake::nextEphemeral() {
  if (!fixedEph_) return NewPrivateKey();
  fixedEph_ = false;
  return fixedEphPriv_;
}

bool Handshake::CreateInitiation(uint8_t* msg, uint32_t type, uint32_t localIndex, const Tai64n& now) {
  if (!ssOk_) return false;
  Clear();
  Key c = start().chain, h = start().hash, dh{}, k{};
  Key ePriv = nextEphemeral();
  Wipe wipe{&c, &dh, &k, &ePriv};
  Key ePub = PublicKeyOf(ePriv);
  mixHash(h, remoteStatic_);

  PutU32(msg, type);
  PutU32(msg + 4, localIndex);
  std::memcpy(msg + kInitEphemeral, ePub.data(), ePub.size());
  Kdf(c, ePub, &c);
  mixHash(h, ePub);
  if (!SharedSecret(dh, ePriv, remoteStatic_)) return false;
  Kdf(c, dh, &c, &k);
  Seal(msg + kInitStatic, k, 0, local_.pub, h);
  mixHash(h, Bytes(msg + kInitStatic, kStaticSealed));
  Kdf(c, ss_, &c, &k);
  Seal(msg + kInitTimestamp, k, 0, now, h);
  mixHash(h, Bytes(msg + kInitTimestamp, kTimestampSealed));
  std::memset(msg + kInitMacs, 0, 32);

  hash_ = h;
  chain_ = c;
  ephPriv_ = ePriv;
  localIndex_ = localIndex;
  st_ = St::InitiationSent;
  return true;
}

bool Handshake::ConsumeResponse(const uint8_t* msg, Keypair& kp) {
  if (st_ != St::InitiationSent || GetU32(msg + kRespReceiver) != localIndex_) return false;
  // Worked on copies: a response that does not open leaves the handshake as
  // it was, waiting for the real one.
  Key c = chain_, h = hash_, e = keyAt(msg + kRespEphemeral), dh{}, t{}, k{};
  Wipe wipe{&c, &dh, &t, &k};
  Kdf(c, e, &c);
  mixHash(h, e);
  if (!SharedSecret(dh, ephPriv_, e)) return false;
  Kdf(c, dh, &c);
  if (!SharedSecret(dh, local_.priv, e)) return false;
  Kdf(c, dh, &c);
  Kdf(c, psk_, &c, &t, &k);
  mixHash(h, t);
  uint8_t none[1];
  if (!Open(none, k, 0, Bytes(msg + kRespEmpty, kTagLen), h)) return false;

  Kdf(c, {}, &kp.send, &kp.recv);
  kp.localIndex = localIndex_;
  kp.remoteIndex = GetU32(msg + kRespSender);
  kp.initiator = true;
  Clear();
  return true;
}

bool Handshake::AcceptInitiation(const InitiationState& st) {
  if (!ssOk_ || st.remoteStatic != remoteStatic_) return false;
  // TAI64N is big-endian: byte order is time order.
  if (std::memcmp(st.timestamp.data(), newest_.data(), newest_.size()) <= 0) return false;
  Clear();
  newest_ = st.timestamp;
  hash_ = st.hash;
  chain_ = st.chain;
  remoteEph_ = st.remoteEphemeral;
  remoteIndex_ = st.remoteIndex;
  st_ = St::InitiationTaken;
  return true;
}

bool Handshake::CreateResponse(uint8_t* msg, uint32_t type, uint32_t localIndex, Keypair& kp) {
  if (st_ != St::InitiationTaken) return false;
  Key c = chain_, h = hash_, dh{}, t{}, k{};
  Key ePriv = nextEphemeral();
  Wipe wipe{&c, &dh, &t, &k, &ePriv};
  Key ePub = PublicKeyOf(ePriv);

  PutU32(msg, type);
  PutU32(msg + kRespSender, localIndex);
  PutU32(msg + kRespReceiver, remoteIndex_);
  std::memcpy(msg + kRespEphemeral, ePub.data(), ePub.size());
  Kdf(c, ePub, &c);
  mixHash(h, ePub);
  bool ok = SharedSecret(dh, ePriv, remoteEph_);
  if (ok) {
    Kdf(c, dh, &c);
    ok = SharedSecret(dh, ePriv, remoteStatic_);
  }
  if (!ok) {
    Clear();
    return false;
  }
  Kdf(c, dh, &c);
  Kdf(c, psk_, &c, &t, &k);
  mixHash(h, t);
  Seal(msg + kRespEmpty, k, 0, {}, h);
  std::memset(msg + kRespMacs, 0, 32);

  Kdf(c, {}, &kp.recv, &kp.send);
  kp.localIndex = localIndex;
  kp.remoteIndex = remoteIndex_;
  kp.initiator = false;
  Clear();
  return true;
}

}  // namespace awg
