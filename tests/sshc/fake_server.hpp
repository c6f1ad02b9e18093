#pragma once
// A scripted SSH server in the test process, for the faults real servers
// will not produce. It speaks through the client's own packet layer with the
// directions swapped, signs with an Ed25519 host key and runs one script per
// connection on its own thread.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sshc/transport.hpp"
#include "support/support.hpp"

namespace sshtest {

struct Peer {
  explicit Peer(testsupport::Socket fd);
  ~Peer();

  // Negotiation lists the server offers.
  std::vector<std::string> kex{"curve25519-sha256", "ecdh-sha2-nistp256"};
  std::vector<std::string> hostKeyAlgs{"ssh-ed25519"};
  std::vector<std::string> ciphers{"aes128-gcm@openssh.com"};
  std::vector<std::string> macs{"hmac-sha2-256"};
  std::vector<std::string> compression{"none"};
  bool firstKexFollows = false;
  std::vector<std::string> banner;             // lines before the identification
  std::string version = "SSH-2.0-FakeServer_1.0";
  std::function<void(Peer&)> afterKexinit;     // runs right after the server's KEXINIT
  std::string forceQS;                         // sent instead of the real ephemeral key
  bool badSignature = false;

  // Protocol pieces; false (with error set) when the client went astray.
  bool handshake();
  bool acceptNoneAuth();
  // Reads one packet, recording its type; empty on error.
  std::string read();
  // Reads until a packet of the type arrives.
  std::string expect(uint8_t type);
  void send(std::string_view payload);
  void sendRaw(std::string_view bytes);
  // Seals plaintext (its length a multiple of 16) as one AES-GCM packet.
  void sendSealed(std::string plaintext);
  // Opens a session channel for the client: confirms it with the window and
  // packet size, accepts exec. Returns the client's channel number.
  uint32_t acceptExec(uint32_t window = 2097152, uint32_t maxPacket = 32768, std::string* command = nullptr);

  testsupport::Socket fd;
  sshc::transport t;
  std::string vc, ic, is, sessionID;
  std::string cipherS2C, cipherC2S;
  std::vector<uint8_t> seen;   // message types received from the client
  std::string error;
  static constexpr uint32_t kServerChannel = 7;
};

class FakeServer {
 public:
  // Listens on 127.0.0.1; script runs for the first connection.
  explicit FakeServer(std::function<void(Peer&)> script);
  ~FakeServer();
  uint16_t Port() const { return listener_.Port(); }
  // Waits for the script to end and returns the peer's recorded error ("" ok).
  std::string Join();
  std::vector<uint8_t> Seen();

 private:
  testsupport::Listener listener_{"127.0.0.1", 4};
  std::jthread thread_;
  std::string error_;
  std::vector<uint8_t> seen_;
  std::atomic<bool> done_{false};
};

}  // namespace sshtest
