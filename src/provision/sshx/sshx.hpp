#pragma once
// The provisioning transport on the program's own SSH client. All
// connections of one job share one Config, so a password changed during the
// job is used by every later reconnection.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "provision/provision.hpp"
#include "sshc/client.hpp"

namespace sshx {

// Error kind of a dial refused because the host key is not known yet
// (RequireHostKey); its detail is an sshc::HostKeyError whose Got is the key
// the server presented.
inline constexpr const char* kHostKeyUnconfirmed = "sshx.HostKeyUnconfirmed";

struct Config {
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;
  std::string NewPassword;   // set when the server demands a change; empty when none was given
  std::string KnownHostKey;  // expected host key; empty accepts any unless RequireHostKey
  // With no KnownHostKey: refuse to log in. The dial function only learns the
  // server's key and fails with kHostKeyUnconfirmed, having sent nothing of
  // the login, so that the user can confirm the key first.
  bool RequireHostKey = false;
  std::chrono::nanoseconds Timeout{0};  // 0: the SSH client's default
  std::string Key;           // Ed25519 private key (64 bytes); empty for password login
  std::function<void(const sshc::Algorithms&)> OnConnect;
};

// A transport over one SSH connection.
class transport : public provision::Transport, public provision::PasswordChanger, public provision::PasswordReporter {
 public:
  transport(std::unique_ptr<sshc::Client> c, std::shared_ptr<Config> cfg) : c_(std::move(c)), cfg_(std::move(cfg)) {}
  base::Result<void> Close() override;
  std::string HostKey() const override;
  base::Result<provision::Result> Run(const base::Context& ctx, std::string_view command, std::string_view input,
                                      provision::Result* partial = nullptr) override;
  base::Result<std::string> ChangeExpiredPassword(const base::Context& ctx, std::string* answer) override;
  bool PasswordChanged() const override;
  bool KeyAuth() const;

 private:
  std::unique_ptr<sshc::Client> c_;
  std::shared_ptr<Config> cfg_;
};

// The dial function of one job: may be called any number of times.
provision::DialFunc Dial(Config cfg);

}  // namespace sshx
