#pragma once
// User authentication after the key exchange: the ssh-userauth service, then
// an Ed25519 key, the password (with the change the server may demand during
// the login) and keyboard-interactive, in that order as the server allows.
// Internal to the client.
#include <string>

#include "base/error.hpp"
#include "sshc/transport.hpp"

namespace sshc {

// What the login needs; the strings belong to the caller.
struct authInput {
  const std::string& user;
  const std::string& password;
  const std::string& newPassword;  // empty: an expired password fails with kErrPasswordExpired
  const std::string& key;          // empty: no public-key login; else 64 bytes of Ed25519 private key
  const std::string& sessionID;    // signed by the key
};

struct authOutcome {
  bool keyAuth = false;          // logged in by the key
  bool passwordChanged = false;  // the server took newPassword during the login
};

base::Result<void> authenticate(transport& t, const authInput& in, authOutcome& out);

}  // namespace sshc
