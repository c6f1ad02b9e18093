#pragma once
// The real proxy core (Xray-core, kept beside the checkout in
// shared/xray/xray) as a peer of the namespace lab: as the VLESS + REALITY
// server in the lab's peer namespace, with a TLS cover site for REALITY, and
// "the internet behind the server": web, DNS and UDP services on public-looking
// addresses of the peer namespace that only the server itself can reach (a
// filter there drops whatever arrives for them over the uplinks). A client
// that reaches them is therefore going through the server.
//
// Every service is a child process of the test, killed when its object goes.
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "support/netlab.hpp"
#include "support/support.hpp"

namespace testsupport {

// Path of the real core; empty when the checkout has none beside it.
std::string RealXray();
// Copies the real core into dir under name (executable); false when missing.
bool CopyRealXray(const std::string& dir, const std::string& name = "xray");
// "xray run -test -c <file>": code 0 and "Configuration OK." when accepted.
LabRun XrayCheck(const std::string& configPath);
// "xray x25519": a fresh key pair in the core's own URL-safe encoding.
struct XrayKeys {
  std::string priv, pub;
};
XrayKeys XrayX25519();

// One of the lab's service programs (tests/support/labservices.py, or the
// core) running in a namespace; killed with its process group on destruction.
class LabService {
 public:
  // Starts argv inside the namespace and waits until its output holds
  // readyText (or, with a port, until something listens on that TCP port
  // there).
  LabService(const std::string& netns, std::vector<std::string> argv, const std::string& logPath, int waitPort = 0,
             const std::string& readyText = "ready\n");
  ~LabService();
  LabService(const LabService&) = delete;
  LabService& operator=(const LabService&) = delete;
  bool Ok() const { return ok_; }
  int Pid() const { return proc_ ? proc_->Pid() : 0; }
  std::string Log() const;
  void Stop();

 private:
  std::unique_ptr<base::Process> proc_;
  std::string log_;
  bool ok_ = false;
};

// A TLS web site with a self-signed certificate for the given names.
class CoverSite {
 public:
  CoverSite(const std::string& netns, const std::string& addr, int port, const std::vector<std::string>& names);
  bool Ok() const { return svc_ && svc_->Ok(); }
  // SHA-256 of the certificate (DER), lower-case hex.
  const std::string& Fingerprint() const { return fp_; }
  const std::string& CertPath() const { return cert_; }

 private:
  TempDir dir_{"cover"};
  std::string cert_, fp_;
  std::unique_ptr<LabService> svc_;
};

// The addresses of the internet behind the server, on the peer namespace's
// loopback link.
inline const std::string kBehindWeb = "198.51.100.80";   // HTTP on port 80
inline const std::string kBehindUDP = "198.51.100.81";   // UDP sink on port 443 and 5353
inline const std::vector<std::string> kBehindDNS = {"1.1.1.1", "8.8.8.8"};  // the core's DNS servers
inline const std::string kBehindName = "behind.quarn.test";  // answered by those with kBehindWeb

// The internet behind the server in a lab's peer namespace, and the LAN
// resolver the lab uses before connecting (lanResolver, on the peer side of
// the lab's first uplink network, reachable directly).
class Behind {
 public:
  // extraAddrs: more addresses for behind0 (echo services of a test, say);
  // names: more "name=address" answers of its name servers.
  Behind(const NetLab& lab, const std::vector<std::string>& extraAddrs = {}, const std::vector<std::string>& names = {});
  bool Ok() const { return ok_; }
  // Serves a file of random bytes of this size as http://198.51.100.80/<name>
  // and gives its sha256.
  std::string AddFile(const std::string& name, size_t bytes);
  // Every DNS question the servers behind the server got ("name type" lines).
  std::string DNSLog() const;
  // Every datagram the UDP sinks got ("port size" lines).
  std::string UDPLog() const;
  void ClearLogs();

 private:
  const NetLab& lab_;
  TempDir dir_{"behind"};
  std::vector<std::unique_ptr<LabService>> svcs_;
  bool ok_ = false;
};

// A name server as the LAN's resolver: at addr in the peer namespace (which
// must own addr), answering kBehindName too, and logging what it was asked.
class LanResolver {
 public:
  LanResolver(const NetLab& lab, const std::string& addr, const std::vector<std::string>& names = {});
  bool Ok() const { return svc_ && svc_->Ok(); }
  std::string Log() const;

 private:
  TempDir dir_{"lan-dns"};
  std::unique_ptr<LabService> svc_;
};

// The server configuration made fit for the lab: the core's freedom outbound
// refuses private and test ranges unless told otherwise, and the hosts behind
// the lab's server sit on such ranges.
std::string LabServerConfig(const std::string& config);

// The real core as server in the lab's peer namespace with the given
// configuration, listening on port.
class XrayServer {
 public:
  XrayServer(const NetLab& lab, const std::string& config, int port);
  bool Ok() const { return svc_ && svc_->Ok(); }
  // Replaces the configuration and restarts the core.
  bool Restart(const std::string& config);
  std::string Log() const { return svc_ ? svc_->Log() : std::string(); }
  const std::string& ConfigPath() const { return cfg_; }

 private:
  bool start();
  const NetLab& lab_;
  TempDir dir_{"xray-server"};
  std::string core_, cfg_;
  int port_;
  std::unique_ptr<LabService> svc_;
};

}  // namespace testsupport
