#pragma once
// WireGuard's handshake, Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s with the
// identifier "WireGuard v1 zx2c4 Jason@zx2c4.com", and the session keys it
// derives. Messages are built and read in their wire layout (wire.hpp); the
// type field is written as given (WireGuard's number or AmneziaWG's H value),
// and mac1/mac2 are left to the cookie code (cookie.hpp).
#include <array>
#include <cstdint>

#include "awg/crypto.hpp"
#include "awg/wire.hpp"

namespace awg {

using Tai64n = std::array<uint8_t, 12>;
// The current time as TAI64N (seconds since 1970 + 2^62 + 10, then
// nanoseconds, both big-endian).
Tai64n Tai64nNow();

struct Identity {
  Key priv{}, pub{};
  static Identity FromPrivate(const Key& priv);
};

// The keys of one session; every copy wipes its keys when it goes.
struct Keypair {
  Key send{}, recv{};
  uint32_t localIndex = 0, remoteIndex = 0;
  bool initiator = false;

  Keypair() = default;
  Keypair(const Keypair&) = default;
  Keypair& operator=(const Keypair&) = default;
  ~Keypair();
};

// What the responder learns from an initiation before it knows the peer.
struct InitiationState {
  Key hash{}, chain{};
  Key remoteEphemeral{}, remoteStatic{};
  Tai64n timestamp{};
  uint32_t remoteIndex = 0;
};

// Opens an initiation (148 bytes, from the type field on) with the local
// identity: checks nothing but the AEADs; false when either fails or a DH is
// all zeroes. The caller finds the peer by st.remoteStatic.
bool ConsumeInitiation(const Identity& local, const uint8_t* msg, InitiationState& st);

// The handshake with one peer, either side.
class Handshake {
 public:
  Handshake() = default;
  Handshake(const Identity& local, const Key& remoteStatic, const Key& psk);
  // Wipes the keys it holds.
  ~Handshake();
  Handshake(const Handshake&) = default;
  Handshake& operator=(const Handshake&) = default;

  const Key& RemoteStatic() const { return remoteStatic_; }

  // Initiator: writes a 148-byte initiation with this type and sender index.
  // False when the static-static DH is all zeroes.
  bool CreateInitiation(uint8_t* msg, uint32_t type, uint32_t localIndex, const Tai64n& now);
  // Initiator: reads a 92-byte response to the last initiation; on success
  // the handshake is spent and kp holds the session (initiator side).
  bool ConsumeResponse(const uint8_t* msg, Keypair& kp);

  // Responder: takes an opened initiation from this peer; false when its
  // timestamp is not newer than the newest taken so far (a replay).
  bool AcceptInitiation(const InitiationState& st);
  // Responder: writes a 92-byte response with this type and sender index;
  // kp holds the session (responder side). The handshake is spent.
  bool CreateResponse(uint8_t* msg, uint32_t type, uint32_t localIndex, Keypair& kp);

  // Forgets a handshake under way (not the newest timestamp).
  void Clear();

  // Tests: the next ephemeral key is this one instead of a random one.
  void FixEphemeralForTest(const Key& priv);

 private:
  enum class St { None, InitiationSent, InitiationTaken };
  Key nextEphemeral();
  Identity local_{};
  Key remoteStatic_{}, psk_{}, ss_{};  // ss_: DH(local static, remote static)
  bool ssOk_ = false;
  St st_ = St::None;
  Key hash_{}, chain_{}, ephPriv_{}, remoteEph_{};
  uint32_t localIndex_ = 0, remoteIndex_ = 0;
  Tai64n newest_{};
  bool fixedEph_ = false;
  Key fixedEphPriv_{};
};

}  // namespace awg
