#pragma once
// Real peers for the HTTP, DNS and IP-analysis tests, all on this machine:
// a certificate authority made for the run, HTTPS services on loopback
// addresses (127.0.0.x and ::1), a TCP listener that never speaks, and a
// small UDP DNS server.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace testenv {

// A CA and a server certificate it signed for 127.0.0.1-127.0.0.20, ::1,
// localhost and *.quarn.test; files in a temporary folder, made once.
struct PKI {
  std::string dir, caFile, certFile, keyFile;
  static const PKI& Get();
  // A second CA and certificate that no client trusts.
  static const PKI& Untrusted();
};

// The extra CA file the clients of the tests are given: the test CA.
// Under Wine none: its Schannel accepts every server certificate, and a CA
// file would only switch libcurl to its own checks, which do not match IP
// addresses, so the clients take the program's own configuration there.
std::string ClientCA();
// Why the certificate checks cannot be tested here ("" when they can).
std::string NoCertificateChecks();

struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hang = false;                   // never answer (until the service stops)
  bool endless = false;                // stream body again and again, forever
  std::chrono::milliseconds pace{0};   // pause between pieces of an endless body
};

struct Seen {
  std::string path;
  std::map<std::string, std::string> params;
  std::string peer;  // client "ip:port"
  std::string userAgent;
  std::string connection;
  bool hasUserAgent = false;
};

class HttpsService {
 public:
  using Handler = std::function<Reply(const httplib::Request&)>;

  // host: "127.0.0.2", "::1", ...; a free port is taken.
  explicit HttpsService(std::string host, const PKI& pki = PKI::Get());
  ~HttpsService();
  HttpsService(const HttpsService&) = delete;
  HttpsService& operator=(const HttpsService&) = delete;

  void Set(Reply r);
  void Handle(Handler h);

  // "https://host:port" followed by path; IPv6 hosts in brackets.
  std::string URL(const std::string& path = "/") const;
  // The same with a host name in place of the address.
  std::string NamedURL(const std::string& name, const std::string& path = "/") const;
  int Port() const { return port_; }
  int Hits() const;
  std::vector<Seen> Requests() const;

 private:
  std::string host_;
  int port_ = 0;
  httplib::SSLServer srv_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Handler handler_;
  std::vector<Seen> seen_;
};

// Accepts TCP connections (in the kernel's backlog) and never answers.
class SilentListener {
 public:
  explicit SilentListener(const std::string& ip);
  int Port() const { return listener_.Port(); }

 private:
  testsupport::Listener listener_;
};

// A DNS server on 127.0.0.1 (UDP, a free port). Unknown names get NXDOMAIN;
// known names without a record of the asked type get an empty answer.
class DnsServer {
 public:
  DnsServer();
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  void A(const std::string& name, const std::string& ip);
  void CNAME(const std::string& name, const std::string& target);
  // One TXT record made of these character strings.
  void TXT(const std::string& name, std::vector<std::string> strings);
  void Silent(bool on) { silent_ = on; }

  std::string Addr() const;  // "127.0.0.1:port"
  int Queries() const { return queries_; }

 private:
  void loop();
  std::string answer(const std::string& query);

  testsupport::UdpSocket sock_;
  std::atomic<bool> stop_{false}, silent_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> a_;
  std::map<std::string, std::string> cname_;
  std::map<std::string, std::vector<std::vector<std::string>>> txt_;
};

}  // namespace testenv
