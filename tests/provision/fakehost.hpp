#pragma once
// A disposable "freshly rented Ubuntu" for provisioning tests: OpenSSH's sshd
// on a loopback address inside a private mount namespace whose /etc, /usr/local, /var,
// /root and /tmp are this host's own folders, with stand-in system commands
// (apt-get, systemctl, awg, curl, ...) first on root's PATH. The stand-ins
// record their calls under /var/lib/fakehost, answer like the real tools and
// can be told to fail. The stand-in xray hands `version`, `x25519`, `uuid` and
// `run -test` to the real proxy core (shared/xray/xray beside the repository,
// copied into the host), and the fake systemctl does not start a service whose
// configuration the real core rejects. Nothing of the real machine is changed.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace provtest {

class FakeHost {
 public:
  // nullptr with a reason when the machine cannot host it (not root, no
  // namespaces, no sshd, no python3 or jq).
  static std::unique_ptr<FakeHost> Start(const std::string& rootPassword, std::string* whyNot);
  // Why the real proxy core cannot be used, or empty. Its absence is a broken
  // checkout, not a machine that cannot host the fake: callers fail on it.
  static std::string RealCoreMissing();
  ~FakeHost();

  uint16_t Port() const { return port_; }
  const std::string& IP() const { return ip_; }  // a loopback address of its own
  std::string Address() const;                    // "<ip>:<port>"
  const std::string& Root() const { return root_; }
  // The host's file at an absolute path as seen inside it.
  std::string Path(const std::string& inside) const;
  std::string Read(const std::string& inside) const;
  bool Exists(const std::string& inside) const;
  void Write(const std::string& inside, const std::string& data) const;
  // Mode bits (0777) of a file inside, or -1.
  int Mode(const std::string& inside) const;
  std::string Group(const std::string& inside) const;
  // Every recorded stand-in call, one per line ("apt-get install -y ...").
  std::string Calls() const;
  // Makes calls of a stand-in whose arguments match the glob fail with msg.
  void Fail(const std::string& command, const std::string& glob, const std::string& msg) const;
  // Declares a listening socket of another program ("tcp", 443, "apache2").
  void Busy(const std::string& proto, int port, const std::string& process) const;
  void SetDNS(const std::string& name, const std::string& ip) const;

  // Runs a script as root inside the host (account changes).
  base::Result<std::string> Sh(const std::string& script, const std::string& input = {}) const;
  base::Result<void> SetPassword(const std::string& password) const;
  base::Result<void> ExpirePassword() const;
  // Replaces the host key and restarts sshd on the same port.
  base::Result<void> NewHostKey();
  // Restarts sshd on the same port with extra configuration lines.
  base::Result<void> Reconfigure(const std::vector<std::string>& extra);
  std::string Fingerprint() const { return fingerprint_; }

 private:
  FakeHost() = default;
  base::Result<void> startSshd();
  void stopSshd();
  std::string enter() const;
  std::string root_;
  std::string ip_;
  uint16_t port_ = 0;
  std::string fingerprint_;
  std::vector<std::string> extra_;
  std::unique_ptr<base::Process> sshd_;
};

}  // namespace provtest
