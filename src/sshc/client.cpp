// The client's life: errors, the offered algorithms, dialing (TCP, key
// exchange, login), reading messages, and the close that wipes the secrets.
// The phases live in kex.cpp, auth.cpp, channel.cpp, exec.cpp and passwd.cpp.
#include "sshc/client.hpp"

#include "base/format.hpp"
#include "sshc/auth.hpp"
#include "sshc/kex.hpp"
#include "sshc/messages.hpp"
#include "sshc/wire.hpp"

namespace sshc {

// Built with the kinds kErrAuth and kErrPasswordExpired so callers can test them with Is.
base::Error ErrAuth() { return base::Error("неверный логин или пароль", kErrAuth); }

base::Error ErrPasswordExpired() {
  return base::Error("срок пароля истёк: сервер требует задать новый пароль", kErrPasswordExpired);
}

base::Error MakeHostKeyError(const std::string& want, const std::string& got) {
  base::Error e = base::KindErrorf(kHostKeyError, "ключ сервера изменился: ожидался %s, получен %s", want, got);
  // The fingerprints are also attached as a HostKeyError detail, so callers need not parse the
  // message.
  e.detail = std::make_shared<HostKeyError>(HostKeyError{want, got});
  return e;
}

// Lists are in preference order as offered in KEXINIT; the statics are built once on first use.
const std::vector<std::string>& kexAlgorithms() {
  static const std::vector<std::string> v{"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256"};
  return v;
}
const std::vector<std::string>& hostKeyAlgorithms() {
  static const std::vector<std::string> v{"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256"};
  return v;
}
const std::vector<std::string>& cipherAlgorithms() {
  static const std::vector<std::string> v{kCipherAES128GCM, kCipherAES256GCM, "aes128-ctr", "aes256-ctr"};
  return v;
}

DialOptions::~DialOptions() {
  cleanse(Password);
  cleanse(NewPassword);
  cleanse(Key);
}

// The socket is closed before the keys are wiped.
Client::~Client() {
  closeSocket();
  wipeSecrets();
}

void Client::closeSocket() {
  if (conn_) conn_->Close();
}

base::Result<std::string_view> Client::readMsgView() { return readMessage(t_); }

base::Result<std::string> Client::readMsg() {
  auto m = readMessage(t_);
  if (!m) return base::Unexpected(m.error());
  return std::string(*m);
}

base::Result<void> Client::handshake(const std::string& knownHostKey) {
  // Fills algos_, hostKey_ and sessionID_; an empty knownHostKey accepts any host key.
  return keyExchange(t_, knownHostKey, kexOutcome{algos_, hostKey_, sessionID_});
}

base::Result<void> Client::auth(const std::string& user, const std::string& password) {
  authOutcome out;
  auto r = authenticate(t_, authInput{user, password, newPassword_, key_, sessionID_}, out);
  // The outcome flags are copied even when authentication failed.
  KeyAuth = out.keyAuth;
  PasswordChanged = out.passwordChanged;
  return r;
}

base::Result<void> Client::Close() {
  std::lock_guard lk(mu_);
  // Repeat calls return at once under mu_, so the disconnect is sent and the secrets are wiped
  // once.
  if (closed_) return {};
  closed_ = true;
  // A one-second write deadline keeps the disconnect from blocking on a stalled peer; its write
  // result is ignored because the socket is closed next either way.
  if (conn_) conn_->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  std::string m;
  appendByte(m, msgDisconnect);
  appendU32(m, 11);
  appendString(m, "bye");
  appendString(m, "");
  (void)t_.writePacket(m);
  closeSocket();
  wipeSecrets();
  return {};
}

void Client::wipeSecrets() {
  // Freeing the cipher and MAC contexts cleanses their keys.
  t_.in = direction{};
  t_.out = direction{};
  cleanse(sessionID_);
  cleanse(key_);
  cleanse(newPassword_);
}

base::Result<std::unique_ptr<Client>> DialStream(stream s, const DialOptions& o) {
  std::unique_ptr<Client> c(new Client(std::move(s)));
  if (auto h = c->handshake(o.KnownHostKey); !h) return base::Unexpected(h.error());
  // The new password and the key are copied only after the handshake succeeds.
  c->newPassword_ = o.NewPassword;
  c->key_ = o.Key;
  if (auto a = c->auth(o.User, o.Password); !a) return base::Unexpected(a.error());
  return c;
}

base::Result<std::unique_ptr<Client>> Client::connect(const base::Context& ctx, const DialOptions& o, bool login) {
  uint16_t port = o.Port == 0 ? 22 : o.Port;
  auto timeout = o.Timeout.count() <= 0 ? std::chrono::nanoseconds(std::chrono::seconds(20)) : o.Timeout;
  std::string addr = base::JoinHostPort(o.Host, port);
  base::DialOptions opts;
  opts.timeout = timeout;
  // Only a connection that stays for commands keeps itself alive.
  if (login) opts.keepAlive = std::chrono::seconds(15);
  auto conn = base::DialTCP(ctx, addr, opts);
  if (!conn) return base::Unexpected(base::Errorf("нет TCP-соединения с %s: %w", addr, conn.error()));
  base::Conn* raw = conn->get();
  // The lambdas capture the raw pointer; conn_ owns the connection and lives as long as the
  // client.
  stream s{[raw](char* b, size_t n) { return raw->Read(b, n); },
           [raw](const char* b, size_t n) { return raw->WriteAll(b, n); }};
  std::unique_ptr<Client> c(new Client(std::move(s)));
  c->conn_ = std::move(*conn);

  // Closing the connection when ctx is done unblocks any pending read or write in the handshake.
  base::OnDoneGuard watch(ctx, [raw] { raw->Close(); });
  raw->SetDeadline(std::chrono::steady_clock::now() + 2 * timeout);
  // A probe passes an empty known key, so any host key is accepted and only its fingerprint is
  // kept.
  base::Result<void> r = c->handshake(login ? o.KnownHostKey : std::string());
  if (r && login) {
    c->newPassword_ = o.NewPassword;
    c->key_ = o.Key;
    r = c->auth(o.User, o.Password);
  }
  if (!r) {
    raw->Close();
    // When ctx ended the attempt, its error is reported instead of the I/O error the forced close
    // produced.
    if (auto e = ctx.Err()) return base::Unexpected(*e);
    return base::Unexpected(r.error());
  }
  // The set-up deadline is cleared so later commands are not cut off by it.
  raw->SetDeadline(std::nullopt);
  return c;
}

base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const DialOptions& o) {
  return Client::connect(ctx, o, true);
}

base::Result<std::string> ProbeHostKey(const base::Context& ctx, const DialOptions& o) {
  auto c = Client::connect(ctx, o, false);
  if (!c) return base::Unexpected(c.error());
  // Copied before Close, which wipes the session state.
  std::string fp = (*c)->hostKey_;
  (void)(*c)->Close();
  return fp;
}

}  // namespace sshc
