#pragma once
// Two of our devices in one process, joined over loopback UDP through a
// relay the test controls: an adapter in memory on each side, the relay
// records every datagram and can drop or alter them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "awg/bind.hpp"
#include "awg/crypto.hpp"
#include "awg/device.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"

namespace devtest {

using namespace std::chrono_literals;
using Packet = std::vector<uint8_t>;

// An adapter in memory.
class MemTun final : public awg::Tun {
 public:
  explicit MemTun(std::string name, int mtu = 1420) : name_(std::move(name)), mtu_(mtu) {}
  const std::string& Name() const override { return name_; }
  int IfIndex() const override { return 0; }
  int Mtu() const override { return mtu_; }
  int Read(uint8_t* buf, size_t cap) override {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 100ms, [&] { return closed_ || !in_.empty(); });
    return popLocked(buf, cap);
  }
  int TryRead(uint8_t* buf, size_t cap) override {
    std::lock_guard lk(mu_);
    return popLocked(buf, cap);
  }
  bool Write(const uint8_t* p, size_t n) override {
    std::lock_guard lk(mu_);
    out_.emplace_back(p, p + n);
    cv_.notify_all();
    return true;
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // A packet from the system for the device.
  void Inject(Packet p) {
    std::lock_guard lk(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Waits until the device has written n packets; all of them.
  std::vector<Packet> WaitOut(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return out_.size() >= n; });
    return {out_.begin(), out_.end()};
  }
  void ClearOut() {
    std::lock_guard lk(mu_);
    out_.clear();
  }

 private:
  int popLocked(uint8_t* buf, size_t cap) {
    if (closed_) return -1;
    if (in_.empty()) return 0;
    auto p = std::move(in_.front());
    in_.pop_front();
    if (p.size() > cap) return 0;
    std::memcpy(buf, p.data(), p.size());
    return int(p.size());
  }
  std::string name_;
  int mtu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> in_, out_;
  bool closed_ = false;
};

// A minimal IPv4 packet (UDP, no checksums) from src to dst with a payload.
inline Packet IPv4(const std::string& src, const std::string& dst, const std::string& payload) {
  Packet p(28 + payload.size());
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
  p[8] = 64, p[9] = 17;
  awg::Endpoint s, d;
  awg::ParseEndpoint(src + ":1", s), awg::ParseEndpoint(dst + ":1", d);
  std::memcpy(&p[12], &s.ip, 4), std::memcpy(&p[16], &d.ip, 4);
  p[20] = 0x30, p[21] = 0x39, p[22] = 0x30, p[23] = 0x39;
  p[24] = uint8_t((8 + payload.size()) >> 8), p[25] = uint8_t(8 + payload.size());
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

inline std::string Hex(const awg::Key& k) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// A UDP relay between the two devices: every datagram is recorded with its
// direction; a filter may drop it.
class Relay {
 public:
  struct Seen {
    bool toServer;
    Packet data;
  };
  Relay(uint16_t serverPort) : server_{0x0100007f, serverPort} {
    sock_ = std::move(*awg::OpenBind(0));
    th_ = std::thread([this] { run(); });
  }
  ~Relay() {
    sock_->Close();
    th_.join();
  }
  uint16_t Port() const { return sock_->Port(); }
  std::vector<Seen> Log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  void SetDrop(std::function<bool(const Seen&)> f) {
    std::lock_guard lk(mu_);
    drop_ = std::move(f);
  }
  // Sends raw bytes to the server as if from the client.
  void ToServer(const Packet& p) {
    awg::Datagram d{const_cast<uint8_t*>(p.data()), p.size(), p.size(), server_};
    sock_->Send({&d, 1});
  }

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      awg::Datagram d{buf.data(), buf.size(), 0, {}};
      int n = sock_->Receive({&d, 1});
      if (n < 0) return;
      if (n == 0) continue;
      bool toServer = !(d.ep == server_);
      Seen s{toServer, Packet(buf.begin(), buf.begin() + d.len)};
      std::function<bool(const Seen&)> drop;
      {
        std::lock_guard lk(mu_);
        if (toServer) client_ = d.ep;
        log_.push_back(s);
        drop = drop_;
      }
      if (drop && drop(s)) continue;
      d.ep = toServer ? server_ : client_;
      sock_->Send({&d, 1});
    }
  }
  std::unique_ptr<awg::Bind> sock_;
  awg::Endpoint server_, client_;
  std::mutex mu_;
  std::vector<Seen> log_;
  std::function<bool(const Seen&)> drop_;
  std::thread th_;
};

inline std::string ObfLines(const awg::Obfuscation& o) {
  return base::Sprintf("jc=%d\njmin=%d\njmax=%d\ns1=%d\ns2=%d\nh1=%d\nh2=%d\nh3=%d\nh4=%d\n", int(o.Jc), int(o.Jmin),
                       int(o.Jmax), int(o.S1), int(o.S2), (long long)o.H1, (long long)o.H2, (long long)o.H3,
                       (long long)o.H4);
}

// A server device (10.0.0.1) and a client device (10.0.0.2) through a relay.
struct Pair {
  awg::Key sk = awg::NewPrivateKey(), ck = awg::NewPrivateKey();
  MemTun* stun = nullptr;
  MemTun* ctun = nullptr;
  std::unique_ptr<awg::Device> server, client;
  std::unique_ptr<Relay> relay;
  int mtu = 1420;  // of both adapters
  std::mutex logMu;
  std::vector<std::string> clientLog, serverLog;

  awg::Logger logger(std::vector<std::string>& into) {
    auto f = [this, &into](const std::string& s) {
      std::lock_guard lk(logMu);
      into.push_back(s);
    };
    return awg::Logger{f, [this, &into](const std::string& s) {
                         std::lock_guard lk(logMu);
                         into.push_back("ERROR " + s);
                       }};
  }
  bool LogHas(const std::vector<std::string>& l, const std::string& part) {
    std::lock_guard lk(logMu);
    for (auto& s : l)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }

  // Starts both; the client talks to the relay (or straight to the server).
  void Start(const awg::Obfuscation& so, const awg::Obfuscation& co, awg::Timers st = {}, awg::Timers ct = {},
             const std::string& psk = "", const std::string& cpsk = "", bool viaRelay = true) {
    auto s = std::make_unique<MemTun>("srv", mtu);
    stun = s.get();
    server = std::make_unique<awg::Device>(std::move(s), logger(serverLog), st);
    std::string scfg = "private_key=" + Hex(sk) + "\nlisten_port=0\n" + ObfLines(so) + "replace_peers=true\n" +
                       "public_key=" + Hex(awg::PublicKeyOf(ck)) + "\n" +
                       (psk.empty() ? "" : "preshared_key=" + psk + "\n") +
                       "replace_allowed_ips=true\nallowed_ip=10.0.0.2/32\n";
    ASSERT_TRUE(server->IpcSet(scfg)) << scfg;
    ASSERT_TRUE(server->Up());
    uint16_t port = uint16_t(server->Port());
    if (viaRelay) {
      relay = std::make_unique<Relay>(port);
      port = relay->Port();
    }
    auto c = std::make_unique<MemTun>("cli", mtu);
    ctun = c.get();
    client = std::make_unique<awg::Device>(std::move(c), logger(clientLog), ct);
    std::string ccfg = "private_key=" + Hex(ck) + "\n" + ObfLines(co) + "replace_peers=true\n" +
                       "public_key=" + Hex(awg::PublicKeyOf(sk)) + "\n" +
                       (cpsk.empty() ? "" : "preshared_key=" + cpsk + "\n") +
                       base::Sprintf("endpoint=127.0.0.1:%d\n", int(port)) +
                       "persistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip=0.0.0.0/0\n";
    ASSERT_TRUE(client->IpcSet(ccfg)) << ccfg;
    ASSERT_TRUE(client->Up());
  }
  ~Pair() {
    if (client) client->Close();
    if (server) server->Close();
  }
};

}  // namespace devtest
