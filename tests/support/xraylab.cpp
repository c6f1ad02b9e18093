#include "support/xraylab.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "base/rand.hpp"
#include "base/strings.hpp"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::J;

namespace {

LabRun run(const std::vector<std::string>& argv) {
  base::ProcessOptions o;
  o.argv = argv;
  o.stderrToStdout = true;
  auto r = base::Run(base::Context::Background(), o);
  if (!r) return {-1, r.error().msg};
  return {r->status.Success() ? 0 : (r->status.code == -1 ? 128 + r->status.signal : r->status.code), r->out};
}

LabRun inNs(const std::string& ns, const std::string& cmd) { return run({"ip", "netns", "exec", ns, "sh", "-c", cmd}); }

std::string readAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

bool listening(const std::string& ns, int port) {
  auto r = inNs(ns, "ss -Htln 'sport = :" + std::to_string(port) + "'");
  return r.code == 0 && !base::TrimSpace(r.out).empty();
}

}  // namespace

std::string RealXray() {
  std::string p = QUARN_REAL_XRAY;
  std::error_code ec;
  return fs::is_regular_file(p, ec) ? p : std::string();
}

bool CopyRealXray(const std::string& dir, const std::string& name) {
  std::string src = RealXray();
  if (src.empty()) return false;
  std::error_code ec;
  fs::path dst = fs::path(dir) / name;
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  return ::chmod(dst.c_str(), 0755) == 0;
}

LabRun XrayCheck(const std::string& configPath) { return run({RealXray(), "run", "-test", "-c", configPath}); }

XrayKeys XrayX25519() {
  XrayKeys k;
  auto r = run({RealXray(), "x25519"});
  for (const auto& l : base::Split(r.out, "\n")) {
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string key(base::TrimSpace(std::string_view(l).substr(0, colon)));
    std::string val(base::TrimSpace(std::string_view(l).substr(colon + 1)));
    if (key == "PrivateKey") k.priv = val;
    if (key == "Password (PublicKey)" || key == "Public key") k.pub = val;
  }
  return k;
}

LabService::LabService(const std::string& netns, std::vector<std::string> argv, const std::string& logPath,
                       int waitPort, const std::string& readyText)
    : log_(logPath) {
  base::ProcessOptions o;
  o.argv = {"ip", "netns", "exec", netns, "sh", "-c", "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1", "sh", log_};
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  auto p = base::Process::Start(o);
  if (!p) return;
  proc_ = std::move(*p);
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (proc_->TryWait()) return;  // ended before it was ready
    bool ready = waitPort > 0 ? listening(netns, waitPort) : readAll(log_).find(readyText) != std::string::npos;
    if (ready) {
      ok_ = true;
      return;
    }
    std::this_thread::sleep_for(30ms);
  }
}

LabService::~LabService() { Stop(); }

void LabService::Stop() {
  if (!proc_) return;
  proc_->Kill();
  (void)proc_->Wait();
  proc_.reset();
}

std::string LabService::Log() const { return readAll(log_); }

CoverSite::CoverSite(const std::string& netns, const std::string& addr, int port,
                     const std::vector<std::string>& names) {
  cert_ = dir_.str() + "/cert.pem";
  std::string key = dir_.str() + "/key.pem", san;
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  auto made = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
                   "2", "-subj", "/CN=" + names.front(), "-addext", "subjectAltName=" + san, "-keyout", key, "-out",
                   cert_});
  if (made.code != 0) {
    ADD_FAILURE() << made.out;
    return;
  }
  auto fp = run({"openssl", "x509", "-in", cert_, "-noout", "-fingerprint", "-sha256"});
  std::string hex = fp.out.substr(fp.out.find('=') + 1);
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) fp_ += static_cast<char>(std::tolower(c));
  svc_ = std::make_unique<LabService>(
      netns, std::vector<std::string>{"python3", QUARN_LABSERVICES, "tls", addr, std::to_string(port), cert_, key},
      dir_.str() + "/log");
}

Behind::Behind(const NetLab& lab, const std::vector<std::string>& extraAddrs, const std::vector<std::string>& names)
    : lab_(lab) {
  std::vector<std::string> addrs = {kBehindWeb, kBehindUDP};
  addrs.insert(addrs.end(), kBehindDNS.begin(), kBehindDNS.end());
  addrs.insert(addrs.end(), extraAddrs.begin(), extraAddrs.end());
  std::string cmd = "true";
  std::string set;
  for (const auto& a : addrs) {
    cmd += " && ip addr add " + a + "/32 dev lo";
    set += (set.empty() ? "" : ", ") + a;
  }
  // Only what starts in this namespace (the server's own connections) reaches
  // them; whatever arrives over a link from outside is dropped.
  cmd += " && nft add table inet behind && nft add chain inet behind in '{ type filter hook input priority 0; }'"
         " && nft add rule inet behind in iifname != \"lo\" ip daddr { " +
         set + " } drop";
  if (auto r = lab.ExecPeer(cmd); r.code != 0) {
    ADD_FAILURE() << r.out;
    return;
  }
  std::string py = QUARN_LABSERVICES, d = dir_.str();
  fs::create_directories(d + "/www");
  svcs_.push_back(std::make_unique<LabService>(
      lab.Peer(), std::vector<std::string>{"python3", py, "http", kBehindWeb, "80", d + "/www"}, d + "/http.log"));
  for (const auto& a : kBehindDNS) {
    std::vector<std::string> argv{"python3", py, "dns", a, d + "/dns-questions", kBehindName + "=" + kBehindWeb};
    argv.insert(argv.end(), names.begin(), names.end());
    svcs_.push_back(std::make_unique<LabService>(lab.Peer(), argv, d + "/dns-" + a + ".log"));
  }
  for (const char* port : {"443", "5353"})
    svcs_.push_back(std::make_unique<LabService>(
        lab.Peer(), std::vector<std::string>{"python3", py, "udp", kBehindUDP, port, d + "/udp-datagrams"},
        d + "/udp-" + port + ".log"));
  ok_ = true;
  for (const auto& s : svcs_) ok_ = ok_ && s->Ok();
}

std::string Behind::AddFile(const std::string& name, size_t bytes) {
  std::string path = dir_.str() + "/www/" + name;
  auto r = run({"sh", "-c", "head -c " + std::to_string(bytes) + " /dev/urandom > '" + path + "' && sha256sum '" + path + "'"});
  return r.out.substr(0, r.out.find(' '));
}

std::string Behind::DNSLog() const { return readAll(dir_.str() + "/dns-questions"); }
std::string Behind::UDPLog() const { return readAll(dir_.str() + "/udp-datagrams"); }

void Behind::ClearLogs() {
  std::error_code ec;
  fs::remove(dir_.str() + "/dns-questions", ec);
  fs::remove(dir_.str() + "/udp-datagrams", ec);
}

LanResolver::LanResolver(const NetLab& lab, const std::string& addr, const std::vector<std::string>& names) {
  std::vector<std::string> argv{"python3", QUARN_LABSERVICES, "dns", addr, dir_.str() + "/questions",
                                kBehindName + "=" + kBehindWeb};
  argv.insert(argv.end(), names.begin(), names.end());
  svc_ = std::make_unique<LabService>(lab.Peer(), argv, dir_.str() + "/log");
}

std::string LanResolver::Log() const { return readAll(dir_.str() + "/questions"); }

std::string LabServerConfig(const std::string& config) {
  J j = J::parse(config);
  for (auto& o : j["outbounds"]) {
    if (o.value("protocol", "") != "freedom") continue;
    o["settings"]["finalRules"] = J::array(
        {{{"action", "allow"}, {"ip", J::array({"10.0.0.0/8", "192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"})}}});
  }
  return j.dump(2);
}

XrayServer::XrayServer(const NetLab& lab, const std::string& config, int port) : lab_(lab), port_(port) {
  core_ = dir_.str() + "/xray";
  cfg_ = dir_.str() + "/config.json";
  if (!CopyRealXray(dir_.str())) {
    ADD_FAILURE() << "the real proxy core is missing: " << QUARN_REAL_XRAY;
    return;
  }
  if (!base::WriteFileAtomic(cfg_, config)) return;
  start();
}

bool XrayServer::start() {
  svc_.reset();
  svc_ = std::make_unique<LabService>(lab_.Peer(), std::vector<std::string>{core_, "run", "-c", cfg_},
                                      dir_.str() + "/log", port_);
  return svc_->Ok();
}

bool XrayServer::Restart(const std::string& config) {
  svc_.reset();
  if (!base::WriteFileAtomic(cfg_, config)) return false;
  return start();
}

}  // namespace testsupport
