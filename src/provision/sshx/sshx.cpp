// The provisioning transport on the SSH client.
#include "provision/sshx/sshx.hpp"

#include "base/format.hpp"

namespace sshx {

base::Result<void> transport::Close() { return c_->Close(); }

std::string transport::HostKey() const { return c_->HostKey(); }

bool transport::KeyAuth() const { return c_->KeyAuth; }

bool transport::PasswordChanged() const { return c_->PasswordChanged; }

// Copies the SSH client's result fields into the provisioning Result. On failure, the output the
// client gathered so far goes out through partial, when one is given, before the error is
// returned.
base::Result<provision::Result> transport::Run(const base::Context& ctx, std::string_view command,
                                               std::string_view input, provision::Result* partial) {
  sshc::Result part;
  auto r = c_->Run(ctx, command, input, &part);
  if (!r) {
    if (partial) *partial = provision::Result{part.Stdout, part.Stderr, part.Code};
    return base::Unexpected(r.error());
  }
  return provision::Result{r->Stdout, r->Stderr, r->Code};
}

// Refuses before contacting the server when no new password is configured. On success the shared
// Config's Password becomes the new one and NewPassword is cleared, so later dials of the same job
// log in with it. On failure, answer receives the transcript of the exchange.
base::Result<std::string> transport::ChangeExpiredPassword(const base::Context& ctx, std::string* answer) {
  if (cfg_->NewPassword.empty()) return base::Unexpected(provision::ErrNeedNewPassword());
  std::string transcript;
  auto r = c_->ChangeExpiredPassword(ctx, cfg_->Password, cfg_->NewPassword, &transcript);
  if (!r) {
    if (answer) *answer = transcript;
    return base::Unexpected(r.error());
  }
  cfg_->Password = cfg_->NewPassword;
  cfg_->NewPassword.clear();
  return *r;
}

provision::DialFunc Dial(Config cfg) {
  // The Config sits behind a shared pointer that the returned function captures and hands to each
  // transport, so a password change made through any connection reaches every later dial.
  auto shared = std::make_shared<Config>(std::move(cfg));
  return [shared](const base::Context& ctx) -> base::Result<std::unique_ptr<provision::Transport>> {
    Config& c = *shared;
    sshc::DialOptions o{.Host = c.Host,
                        .Port = static_cast<uint16_t>(c.Port),
                        .User = c.User,
                        .Password = c.Password,
                        .NewPassword = c.NewPassword,
                        .KnownHostKey = c.KnownHostKey,
                        .Timeout = c.Timeout,
                        .Key = c.Key};
    // With RequireHostKey and no known key, only the server's key is fetched. The dial then fails
    // with kHostKeyUnconfirmed, carrying that key in its detail, and no login is attempted.
    if (c.RequireHostKey && c.KnownHostKey.empty()) {
      auto fp = sshc::ProbeHostKey(ctx, o);
      if (!fp) return base::Unexpected(fp.error());
      base::Error e = base::KindErrorf(kHostKeyUnconfirmed, "ключ SSH сервера не подтверждён: сервер предъявил %s", *fp);
      e.detail = std::make_shared<sshc::HostKeyError>(sshc::HostKeyError{"", *fp});
      return base::Unexpected(e);
    }
    auto cl = sshc::Dial(ctx, o);
    if (!cl) {
      // An expired password with no replacement configured becomes the provisioning error for a
      // needed new password, instead of the client's own error.
      if (cl.error().Is(sshc::kErrPasswordExpired) && c.NewPassword.empty())
        return base::Unexpected(provision::ErrNeedNewPassword());
      return base::Unexpected(cl.error());
    }
    // The client already changed the password during login, so the new one becomes the current one
    // for later dials.
    if ((*cl)->PasswordChanged) {
      c.Password = c.NewPassword;
      c.NewPassword.clear();
    }
    // OnConnect, when set, receives the algorithms negotiated for this connection.
    if (c.OnConnect) c.OnConnect((*cl)->Algorithms());
    return std::unique_ptr<provision::Transport>(std::make_unique<transport>(std::move(*cl), shared));
  };
}

}  // namespace sshx
