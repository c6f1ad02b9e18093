#pragma once
// The key exchange that opens a connection: identification lines, KEXINIT and
// the choice of algorithms, ECDH (curve25519 or nistp256), the host key's
// signature and fingerprint, NEWKEYS and the cipher contexts of both
// directions. Internal to the client.
#include <string>

#include "base/error.hpp"
#include "sshc/transport.hpp"

namespace sshc {

struct Algorithms;

// What the exchange settles, written as it becomes known (so a failed host
// key check still leaves the presented fingerprint in hostKey).
struct kexOutcome {
  Algorithms& algos;
  std::string& hostKey;
  std::string& sessionID;
};

// Runs the exchange on t, which is left encrypted in both directions. An empty
// knownHostKey accepts any host key; another fingerprint fails with a
// kHostKeyError before NEWKEYS.
base::Result<void> keyExchange(transport& t, const std::string& knownHostKey, const kexOutcome& out);

}  // namespace sshc
