#pragma once
// The device's inner state, shared by its configuration, control and data
// path files.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "awg/bind.hpp"
#include "awg/cookie.hpp"
#include "awg/device.hpp"
#include "awg/noise.hpp"
#include "awg/replay.hpp"

namespace awg {

using Clock = std::chrono::steady_clock;

// Room in front of a packet for the transport header, and the largest packet.
inline constexpr size_t kHeadroom = kTransportHeaderSize;
inline constexpr size_t kMaxPacket = 65535;
inline constexpr size_t kBufSize = 2048;  // the smallest slot of a batch (handshakes fit)
// The slot of a batch for an adapter of this MTU (0: unknown): a packet of
// the adapter with its header, padding and tag, at least kBufSize.
size_t SlotSize(int mtu);
inline constexpr size_t kBatch = 64;
inline constexpr size_t kMaxStaged = 128;
inline constexpr size_t kMaxHandshakeQueue = 1024;

// One session's keys in use (wiped with the Keypair when the last user lets go).
struct Session {
  Keypair kp;
  uint64_t id = 0;  // unique, for the per-thread cipher contexts
  Clock::time_point created;
  std::atomic<uint64_t> sendCounter{0};
  ReplayFilter replay;  // used by the receiving thread only
};

struct Prefix {
  bool v6 = false;
  uint8_t bits = 0;
  std::array<uint8_t, 16> addr{};
  bool Contains(bool is6, const uint8_t* a) const;
};
bool ParsePrefix(std::string_view text, Prefix& out);

struct Peer {
  Key pub{}, psk{};
  std::string name;  // short form for the log
  Handshake hs;      // control thread only
  std::unique_ptr<CookieGenerator> cookies;
  std::vector<Prefix> allowed;
  int persistentKeepalive = 0;  // seconds, 0 off

  std::mutex mu;  // guards the members below
  Endpoint ep;
  std::shared_ptr<Session> current, previous, next;
  std::deque<std::vector<uint8_t>> staged;  // packets waiting for a session
  Clock::time_point lastSent, lastReceived, lastDataSent, lastDataReceived, lastHandshake;
  bool sentSinceRecv = false;   // data went out after the last packet came in
  bool recvSinceSent = false;   // data came in after the last packet went out

  // Control thread only.
  bool inFlight = false;
  uint32_t pendingIndex = 0;
  Clock::time_point attemptStart, retryAt, lastInitiation;
  bool wantHandshake = false;  // set under mu by the data path
  bool wantFlush = false;      // set under mu: a session is confirmed, send what waits
};

// A received handshake message waiting for the control thread.
struct HandshakeMsg {
  MsgKind kind;
  std::vector<uint8_t> msg;  // from the type field on
  Endpoint from;
};

struct Device::Impl {
  std::unique_ptr<Tun> tun;
  Logger log;
  Timers t;
  Stats stats;

  std::mutex cfgMu;  // guards configuration changes against the paths below
  Identity id;
  bool haveKey = false;
  std::unique_ptr<CookieChecker> checker;
  Obfuscation obf;
  uint16_t listenPort = 0;
  std::vector<std::shared_ptr<Peer>> peers;

  std::mutex idxMu;  // the index table
  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Session> session;  // null for a handshake under way
  };
  std::unordered_map<uint32_t, IndexEntry> index;

  std::unique_ptr<Bind> bind;
  size_t slot = kBufSize;  // set by Up from the adapter's MTU
  std::atomic<bool> stop{false};
  bool up = false, closed = false;
  std::thread tunThread, udpThread, ctlThread;

  std::mutex ctlMu;
  std::condition_variable ctlCv;
  std::deque<HandshakeMsg> hsQueue;
  bool ctlWake = false;

  std::atomic<uint64_t> nextSessionId{1};

  // Configuration.
  base::Result<void> set(std::string_view text);
  // Control thread.
  void control();
  void handle(HandshakeMsg& m, bool underLoad);
  void tick(Clock::time_point now);
  void sendInitiation(const std::shared_ptr<Peer>& p, Clock::time_point now);
  void sendKeepalive(const std::shared_ptr<Peer>& p);
  void flushStaged(const std::shared_ptr<Peer>& p);
  void wakeControl();
  uint32_t newIndex(const std::shared_ptr<Peer>& p, std::shared_ptr<Session> s);
  void dropIndex(uint32_t idx);
  void installSession(const std::shared_ptr<Peer>& p, const Keypair& kp, bool asNext);
  void clearSessions(Peer& p);
  // Close: forgets the private key, the peers' preshared keys and handshakes.
  void wipeKeys();
  // Data path.
  void tunLoop();
  void udpLoop();
  std::shared_ptr<Peer> peerFor(const uint8_t* pkt, size_t n);
  // Sends one transport packet to the peer with its current session; false
  // when there is none fit for sending (the packet is then staged).
  bool sendData(const std::shared_ptr<Peer>& p, const uint8_t* pkt, size_t n);
  void sendRaw(const Endpoint& ep, const uint8_t* p, size_t n);

  void verbose(const std::string& s) {
    if (log.verbose) log.verbose(s);
  }
  void error(const std::string& s) {
    if (log.error) log.error(s);
  }
};

}  // namespace awg
