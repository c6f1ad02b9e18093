/*
 * Builds the local peers the tests talk to: a throwaway CA and server certificate written once per
 * process, HTTPS services answering from a background thread with a swappable handler, and a UDP
 * DNS server answering from in-memory tables. An HTTPS request is first logged under mu_, then its
 * handler runs outside the lock, and the reply may wait or stream until the destructor sets
 * stopping_ and wakes every waiter. The DNS thread polls its socket and builds each reply from a_,
 * cname_ and txt_ while holding mu_.
 */
#include "ipinfo/testenv.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "base/dns.hpp"

namespace testenv {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Both issuer and subject go into the context so "hash" can be taken from the subject's key and
  // "keyid" from the issuer's subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca) {
  X509* x = X509_new();
  // Version value 2 means an X.509 v3 certificate, which is needed for the extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // notBefore is an hour in the past, so a slightly behind clock still sees the certificate as
  // valid; it expires after 30 days.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  // With no issuer the certificate is self-signed: its own name is the issuer and its own key
  // signs it.
  X509* signer = issuer ? issuer : x;
  addExt(x, signer, NID_subject_key_identifier, "hash");
  if (ca) {
    addExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // "keyid" copies the signer's subject key identifier, so the CA must be built (with its own
    // identifier from the line above) before the leaf.
    addExt(x, signer, NID_authority_key_identifier, "keyid");
    addExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, signer, NID_ext_key_usage, "serverAuth");
    std::string san = "DNS:localhost,DNS:*.quarn.test,IP:::1";
    for (int i = 1; i <= 20; i++) san += ",IP:127.0.0." + std::to_string(i);
    addExt(x, signer, NID_subject_alt_name, san);
  }
  check(X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return x;
}

void writeCert(const std::string& path, X509* x) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // If fopen fails, check throws before fclose, so fclose never sees a null file.
  check(f && PEM_write_X509(f, x) == 1, "write certificate");
  std::fclose(f);
}

void writeKey(const std::string& path, EVP_PKEY* k) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f && PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  std::fclose(f);
}

// Fresh P-256 keys on every call; CA has serial 1 and the leaf serial 2. Keys and certificates are
// freed once written, so only file paths remain.
PKI makePKI(const char* caName, const std::string& dir) {
  PKI p;
  p.dir = dir;
  p.caFile = p.dir + "/ca.pem";
  p.certFile = p.dir + "/server.pem";
  p.keyFile = p.dir + "/server.key";
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(caKey && key, "key generation");
  X509* ca = makeCert(caKey, caName, nullptr, nullptr, 1, true);
  X509* cert = makeCert(key, "quarn test service", ca, caKey, 2, false);
  writeCert(p.caFile, ca);
  writeCert(p.certFile, cert);
  writeKey(p.keyFile, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return p;
}

struct PKIHolder {
  // Declared before pki so the directory exists when makePKI writes into it.
  testsupport::TempDir dir{"testpki"};
  PKI pki;
  explicit PKIHolder(const char* name) : pki(makePKI(name, dir.str())) {}
};

std::string bracket(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

const PKI& PKI::Get() {
  // A function-local static, built on the first call and kept until exit along with its temporary
  // folder.
  static PKIHolder h("Quarn Test CA");
  return h.pki;
}

const PKI& PKI::Untrusted() {
  static PKIHolder h("Untrusted Test CA");
  return h.pki;
}

std::string ClientCA() { return testsupport::UnderWine() ? "" : PKI::Get().caFile; }

std::string NoCertificateChecks() {
  return testsupport::UnderWine() ? "Wine's Schannel accepts any server certificate" : "";
}

// ---- HTTPS service ----

HttpsService::HttpsService(std::string host, const PKI& pki)
    : host_(std::move(host)), srv_(pki.certFile.c_str(), pki.keyFile.c_str()) {
  // is_valid is false when the certificate or key file could not be loaded.
  if (!srv_.is_valid()) throw std::runtime_error("HTTPS service: bad certificate");
  srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::lock_guard lk(mu_);
      Seen s;
      s.path = req.path;
      for (const auto& [k, v] : req.params) s.params[k] = v;
      s.peer = bracket(req.remote_addr) + ":" + std::to_string(req.remote_port);
      s.hasUserAgent = req.has_header("User-Agent");
      s.userAgent = req.get_header_value("User-Agent");
      s.connection = req.get_header_value("Connection");
      seen_.push_back(std::move(s));
      // The handler is copied and called after the lock is released, so a handler may call Hits,
      // Requests or Handle without deadlocking on mu_.
      h = handler_;
    }
    Reply r = h ? h(req) : Reply{};
    {
      std::unique_lock lk(mu_);
      // A hanging reply only ends when the destructor sets stopping_.
      if (r.hang) cv_.wait(lk, [&] { return stopping_; });
      if (r.delay.count() > 0) cv_.wait_for(lk, r.delay, [&] { return stopping_; });
      // Once stopping, the response is left unset rather than sent.
      if (stopping_) return;
    }
    res.status = r.status;
    if (r.endless) {
      // An endless reply with an empty body streams 4096-byte pieces of '7'.
      std::string piece = r.body.empty() ? std::string(4096, '7') : r.body;
      auto pace = r.pace;
      res.set_chunked_content_provider("text/plain", [this, piece, pace](size_t, httplib::DataSink& sink) {
        if (pace.count() > 0) {
          std::unique_lock lk(mu_);
          cv_.wait_for(lk, pace, [&] { return stopping_; });
        }
        {
          std::lock_guard lk(mu_);
          // Returning false ends the chunked stream, so the server can stop instead of streaming
          // forever.
          if (stopping_) return false;
        }
        return sink.write(piece.data(), piece.size());
      });
      return;
    }
    res.set_content(r.body, "text/plain");
  });
  // Binding here, before the thread starts, makes port_ valid as soon as the constructor returns.
  port_ = srv_.bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("HTTPS service: cannot bind " + host_);
  thread_ = std::thread([this] { srv_.listen_after_bind(); });
}

HttpsService::~HttpsService() {
  {
    std::lock_guard lk(mu_);
    // stopping_ must be set and waiters woken before srv_.stop(), or a hanging or endless handler
    // would keep the join below from returning.
    stopping_ = true;
  }
  cv_.notify_all();
  srv_.stop();
  if (thread_.joinable()) thread_.join();
}

void HttpsService::Set(Reply r) {
  Handle([r](const httplib::Request&) { return r; });
}

void HttpsService::Handle(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

std::string HttpsService::URL(const std::string& path) const {
  return "https://" + bracket(host_) + ":" + std::to_string(port_) + path;
}

std::string HttpsService::NamedURL(const std::string& name, const std::string& path) const {
  return "https://" + name + ":" + std::to_string(port_) + path;
}

int HttpsService::Hits() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(seen_.size());
}

std::vector<Seen> HttpsService::Requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

// ---- silent listener ----

SilentListener::SilentListener(const std::string& ip) : listener_(ip, 16) {
  if (!listener_.Ok()) throw std::runtime_error("silent listener");
}

// ---- DNS server ----

namespace {

// ASCII-only lowercasing plus removal of one trailing dot: "E1.Quarn.Test." becomes
// "e1.quarn.test".
std::string lowerName(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Wire format: "e1.quarn.test" becomes length 2 "e1", length 5 "quarn", length 4 "test", then a
// zero byte; an empty name gives only the zero byte.
std::string encodeName(const std::string& name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    size_t dot = name.find('.', i);
    if (dot == std::string::npos) dot = name.size();
    out += static_cast<char>(dot - i);
    out += name.substr(i, dot - i);
    i = dot + 1;
  }
  out += '\0';
  return out;
}

void put16(std::string& m, unsigned v) {
  m += static_cast<char>((v >> 8) & 0xff);
  m += static_cast<char>(v & 0xff);
}

void putRecord(std::string& m, const std::string& owner, unsigned type, const std::string& data) {
  m += owner;
  put16(m, type);
  put16(m, 1);  // IN
  // The 32-bit TTL is written as two 16-bit halves, 0 and 60, giving 60 seconds.
  put16(m, 0);
  put16(m, 60);  // TTL
  put16(m, static_cast<unsigned>(data.size()));
  m += data;
}

}  // namespace

DnsServer::DnsServer() {
  if (!sock_.Ok()) throw std::runtime_error("DNS server");
  thread_ = std::thread([this] { loop(); });
}

// loop re-checks stop_ after each receive timeout of 50, so the join waits at most about one
// timeout.
DnsServer::~DnsServer() {
  stop_ = true;
  thread_.join();
}

void DnsServer::A(const std::string& name, const std::string& ip) {
  std::lock_guard lk(mu_);
  a_[lowerName(name)].push_back(ip);
}

void DnsServer::CNAME(const std::string& name, const std::string& target) {
  std::lock_guard lk(mu_);
  cname_[lowerName(name)] = lowerName(target);
}

void DnsServer::TXT(const std::string& name, std::vector<std::string> strings) {
  std::lock_guard lk(mu_);
  txt_[lowerName(name)].push_back(std::move(strings));
}

std::string DnsServer::Addr() const { return "127.0.0.1:" + std::to_string(sock_.Port()); }

void DnsServer::loop() {
  std::string query, from;
  while (!stop_) {
    // Datagrams of 12 bytes or fewer hold no question and are neither counted nor answered.
    if (!sock_.RecvFrom(query, from, 50) || query.size() <= 12) continue;
    queries_++;
    // A silent server still counts queries, so tests can see a lookup was tried.
    if (silent_) continue;
    std::string reply = answer(query);
    if (!reply.empty()) sock_.SendTo(reply, from);
  }
}

std::string DnsServer::answer(const std::string& q) {
  // The question: labels from offset 12, then type and class.
  size_t i = 12;
  std::string name;
  while (i < q.size() && q[i] != 0) {
    size_t len = static_cast<uint8_t>(q[i]);
    if (!name.empty()) name += '.';
    name += q.substr(i + 1, len);
    i += 1 + len;
  }
  // i is at the name's terminating zero; type is at i+1..i+2 and class at i+3..i+4, so the
  // question needs i+5 bytes.
  if (i + 5 > q.size()) return "";
  unsigned qtype = (static_cast<uint8_t>(q[i + 1]) << 8) | static_cast<uint8_t>(q[i + 2]);
  std::string question = q.substr(12, i + 5 - 12);
  name = lowerName(name);

  std::lock_guard lk(mu_);
  std::string answers;
  int count = 0;
  // known spans all record types, so a known name lacking the asked type gets NOERROR with zero
  // answers.
  bool known = a_.count(name) || cname_.count(name) || txt_.count(name);
  const std::string self = "\xc0\x0c";  // pointer to the question's name
  std::string owner = self;
  std::string target = name;
  // A CNAME is followed, one level deep, only for type A queries; the A records then name the
  // target in full, since the pointer would name the alias.
  if (auto c = cname_.find(name); c != cname_.end() && qtype == 1) {
    putRecord(answers, self, 5, encodeName(c->second));
    count++;
    target = c->second;
    owner = encodeName(target);  // written out in full
  }
  if (qtype == 1) {
    if (auto it = a_.find(target); it != a_.end()) {
      for (const auto& ip : it->second) {
        auto addr = base::dns::ParseIP(ip);
        // Only IPv4 addresses fit an A record; others are skipped.
        if (!addr || !addr->Is4()) continue;
        putRecord(answers, owner, 1, std::string(reinterpret_cast<const char*>(addr->b.data()) + 12, 4));
        count++;
      }
    }
  } else if (qtype == 16) {
    if (auto it = txt_.find(name); it != txt_.end()) {
      for (const auto& rec : it->second) {
        std::string data;
        for (const auto& s : rec) {
          // Each TXT character string is prefixed by its one-byte length.
          data += static_cast<char>(s.size());
          data += s;
        }
        putRecord(answers, self, 16, data);
        count++;
      }
    }
  }
  std::string m;
  m += q.substr(0, 2);                        // id
  // 0x8180 sets the response, recursion-desired and recursion-available bits; adding 3 makes the
  // code NXDOMAIN.
  put16(m, 0x8180 | (known ? 0 : 3));         // response, RD, RA, NOERROR or NXDOMAIN
  // One question, count answers, no authority or additional records.
  put16(m, 1);
  put16(m, static_cast<unsigned>(count));
  put16(m, 0);
  put16(m, 0);
  m += question;
  m += answers;
  return m;
}

}  // namespace testenv
