/*
 * Runs SSH user authentication over an already keyed transport. authenticate builds a login object
 * holding references to the transport, the caller's inputs and the outcome flags. run requests the
 * ssh-userauth service and sends a "none" request to learn the allowed methods. It then tries the
 * key, the password and keyboard-interactive in turn, each only when the server lists it. Every
 * step writes one packet and reads the reply before the next, so the calls follow a strict
 * request-reply order.
 */
#include "sshc/auth.hpp"

#include <vector>

#include "base/format.hpp"
#include "sshc/client.hpp"
#include "sshc/crypto.hpp"
#include "sshc/messages.hpp"
#include "sshc/wire.hpp"

namespace sshc {

namespace {

// Caps on keyboard-interactive info requests and on prompts per request, so a server cannot loop
// or force a huge answer vector.
constexpr int kMaxInfoRounds = 10;
constexpr uint32_t kMaxInfoPrompts = 16;

// Skips the message type byte and reads the name-list of methods that can continue. A short
// message yields the truncated error.
base::Result<std::vector<std::string>> failureMethods(std::string_view m) {
  reader r(m);
  r.byte();
  std::vector<std::string> methods = r.nameList();
  if (r.failed()) return truncated();
  return methods;
}

class login {
 public:
  login(transport& t, const authInput& in, authOutcome& out) : t_(t), in_(in), out_(out) {}
  base::Result<void> run();

 private:
  base::Result<void> request(std::string_view method, std::string_view data);
  base::Result<void> startService();
  // Each try: true when logged in; false with methods replaced by the
  // server's list where it sent one.
  base::Result<bool> tryKey();
  base::Result<bool> tryPassword(std::vector<std::string>& methods);
  base::Result<void> changePassword();
  base::Result<void> keyboardInteractive();
  base::Result<void> answerPrompts(std::string_view infoRequest, bool& changing);

  transport& t_;
  const authInput& in_;
  authOutcome& out_;
};

// Common USERAUTH_REQUEST prefix: user, service "ssh-connection" and method name. data must
// already be in the wire encoding for that method.
base::Result<void> login::request(std::string_view method, std::string_view data) {
  std::string m;
  appendByte(m, msgUserauthRequest);
  appendString(m, in_.user);
  appendString(m, "ssh-connection");
  appendString(m, method);
  m.append(data);
  return t_.writePacket(m);
}

base::Result<void> login::startService() {
  std::string sr;
  appendByte(sr, msgServiceRequest);
  appendString(sr, "ssh-userauth");
  if (auto w = t_.writePacket(sr); !w) return w;
  auto acc = readMessage(t_);
  if (!acc) return base::Unexpected(acc.error());
  if (messageType(*acc) != msgServiceAccept)
    return base::Fail("сервер отклонил ssh-userauth (%d)", messageType(*acc));
  return {};
}

base::Result<void> login::run() {
  if (auto s = startService(); !s) return s;
  // The "none" request either logs in directly or returns the failure list that decides which
  // methods are tried below.
  if (auto w = request("none", ""); !w) return w;
  auto m = readMessage(t_);
  if (!m) return base::Unexpected(m.error());
  uint8_t type = messageType(*m);
  if (type == msgUserauthSuccess) return {};
  if (type != msgUserauthFailure) return base::Fail("неожиданный ответ на вход: %d", type);
  auto methods = failureMethods(*m);
  if (!methods) return base::Unexpected(methods.error());

  if (!in_.key.empty() && contains(*methods, "publickey")) {
    auto ok = tryKey();
    if (!ok) return base::Unexpected(ok.error());
    if (*ok) {
      out_.keyAuth = true;
      return {};
    }
    // A rejected key with no password to fall back on ends the login here instead of going on to
    // keyboard-interactive.
    if (in_.password.empty()) return base::Fail("сервер не принял SSH-ключ");
  }
  // Tells a password the server refused (ErrAuth) apart from a server that never offered a usable
  // method.
  bool sentPassword = false;
  if (contains(*methods, "password")) {
    sentPassword = true;
    auto ok = tryPassword(*methods);
    if (!ok) return base::Unexpected(ok.error());
    if (*ok) return {};
  }
  // methods may now be the list from the password failure rather than the first one.
  if (contains(*methods, "keyboard-interactive")) return keyboardInteractive();
  if (sentPassword) return base::Unexpected(ErrAuth());
  return base::Fail("сервер не принимает вход по паролю (разрешено: %s)", joinNames(*methods, ", "));
}

base::Result<bool> login::tryKey() {
  // The 64 bytes are the 32-byte private seed followed by the 32-byte public key; only the seed is
  // signed with, and only the public half is sent.
  if (in_.key.size() != 64) return base::Fail("неверный SSH-ключ Ed25519");
  std::string_view key(in_.key);
  std::string p;
  appendString(p, "ssh-ed25519");
  appendString(p, key.substr(32, 32));
  // The signature covers the session ID and then the same fields as the request, with the
  // has-signature flag true. Any difference from data below makes the server reject the signature.
  std::string signedData;
  appendString(signedData, in_.sessionID);
  appendByte(signedData, msgUserauthRequest);
  appendString(signedData, in_.user);
  appendString(signedData, "ssh-connection");
  appendString(signedData, "publickey");
  appendBool(signedData, true);
  appendString(signedData, "ssh-ed25519");
  appendString(signedData, p);
  auto sig = ed25519Sign(key.substr(0, 32), signedData);
  if (!sig) return base::Unexpected(sig.error());
  std::string s;
  appendString(s, "ssh-ed25519");
  appendString(s, *sig);
  std::string data;
  appendBool(data, true);
  appendString(data, "ssh-ed25519");
  appendString(data, p);
  appendString(data, s);
  if (auto w = request("publickey", data); !w) return base::Unexpected(w.error());
  auto m = readMessage(t_);
  if (!m) return base::Unexpected(m.error());
  uint8_t type = messageType(*m);
  if (type == msgUserauthFailure) return false;
  if (type == msgUserauthSuccess) return true;
  return base::Fail("неожиданный ответ на вход по ключу: %d", type);
}

base::Result<bool> login::tryPassword(std::vector<std::string>& methods) {
  std::string data;
  appendBool(data, false);
  appendString(data, in_.password);
  if (auto w = request("password", data); !w) return base::Unexpected(w.error());
  auto pm = readMessage(t_);
  if (!pm) return base::Unexpected(pm.error());
  uint8_t pt = messageType(*pm);
  if (pt == msgUserauthSuccess) return true;
  // The password change is answered right away; its success counts as logged in.
  if (pt == msgUserauthInfoRequest) {  // PASSWD_CHANGEREQ in this context
    if (auto c = changePassword(); !c) return base::Unexpected(c.error());
    return true;
  }
  if (pt != msgUserauthFailure) return base::Fail("неожиданный ответ на пароль: %d", pt);
  auto m = failureMethods(*pm);
  if (!m) return base::Unexpected(m.error());
  // The caller continues with the server's latest list, which may differ from the first one.
  methods = std::move(*m);
  return false;
}

base::Result<void> login::changePassword() {
  // Without a new password nothing more is sent and the login fails with the expired-password
  // error.
  if (in_.newPassword.empty()) return base::Unexpected(ErrPasswordExpired());
  std::string cd;
  // Flag true means "change": the old password comes first, then the new one.
  appendBool(cd, true);
  appendString(cd, in_.password);
  appendString(cd, in_.newPassword);
  if (auto w = request("password", cd); !w) return w;
  auto cm = readMessage(t_);
  if (!cm) return base::Unexpected(cm.error());
  if (messageType(*cm) != msgUserauthSuccess) return base::Fail("сервер не принял новый пароль при входе");
  out_.passwordChanged = true;
  return {};
}

base::Result<void> login::keyboardInteractive() {
  std::string data;
  // Empty language tag and empty submethods list.
  appendString(data, "");
  appendString(data, "");
  if (auto w = request("keyboard-interactive", data); !w) return w;
  // Kept across rounds: a new password answered in one round decides how a later success or
  // failure is reported.
  bool changing = false;
  for (int round = 0; round < kMaxInfoRounds; ++round) {
    auto km = readMessage(t_);
    if (!km) return base::Unexpected(km.error());
    uint8_t kt = messageType(*km);
    if (kt == msgUserauthFailure) {
      if (changing) return base::Fail("сервер не принял новый пароль при входе");
      return base::Unexpected(ErrAuth());
    }
    if (kt == msgUserauthSuccess) {
      if (changing) out_.passwordChanged = true;
      return {};
    }
    if (kt != msgUserauthInfoRequest) return base::Fail("неожиданный ответ keyboard-interactive: %d", kt);
    if (auto a = answerPrompts(*km, changing); !a) return a;
  }
  return base::Fail("слишком много запросов keyboard-interactive");
}

base::Result<void> login::answerPrompts(std::string_view infoRequest, bool& changing) {
  reader r(infoRequest);
  // Skips the type byte, the name, the instruction and the language tag; only the prompt count and
  // prompts matter here.
  r.byte();
  r.stringView();
  r.stringView();
  r.stringView();
  uint32_t n = r.uint32();
  if (r.failed() || n > kMaxInfoPrompts) return base::Fail("неверный запрос keyboard-interactive");
  // PAM asks for the password change inside the login when the password has
  // expired ("Current password:", "New password:", "Retype new password:");
  // a prompt for a new password gets the new one.
  std::vector<bool> wantsNew(n);
  for (uint32_t i = 0; i < n; ++i) {
    wantsNew[i] = passwdPrompt(r.stringView()) == 2;
    // Each prompt is followed by its echo flag, read only to advance the reader.
    r.boolean();
  }
  if (r.failed()) return base::Fail("неверный запрос keyboard-interactive");
  std::string resp;
  appendByte(resp, msgUserauthInfoResponse);
  appendU32(resp, n);
  // Every prompt not asking for a new password gets the current password, including any prompt
  // that passwdPrompt does not recognise.
  for (uint32_t i = 0; i < n; ++i) {
    if (!wantsNew[i]) {
      appendString(resp, in_.password);
      continue;
    }
    // The missing new password is checked only when a prompt actually asks for one.
    if (in_.newPassword.empty()) return base::Unexpected(ErrPasswordExpired());
    changing = true;
    appendString(resp, in_.newPassword);
  }
  return t_.writePacket(resp);
}

}  // namespace

base::Result<void> authenticate(transport& t, const authInput& in, authOutcome& out) {
  return login(t, in, out).run();
}

}  // namespace sshc
