/*
 * Implements the server side of an SSH connection for tests. A Peer wraps one accepted socket in
 * the client's own transport and drives it through identification, KEXINIT, an ECDH exchange
 * signed with a fresh Ed25519 key, key setup in both directions, "none" authentication and one
 * exec channel. Every packet read records its type in seen, and the first failure is kept in
 * error. read returns empty on failure, so expect and the step methods stop there. FakeServer runs
 * one script for the first accepted connection on a jthread, then copies error and seen for Join
 * and Seen, which both wait for that thread.
 */
#include "sshc/fake_server.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/rand.hpp"
#include "sshc/client.hpp"
#include "sshc/crypto.hpp"
#include "sshc/wire.hpp"

namespace sshtest {

namespace {

// Adapts the socket to the transport's read and write callbacks. A zero-byte read becomes an "EOF"
// error and a negative one a failure, so the transport is never handed a zero-length read.
sshc::stream fdStream(testsupport::Socket fd) {
  return sshc::stream{
      [fd](char* b, size_t n) -> base::Result<size_t> {
        long r = testsupport::Recv(fd, b, n);
        if (r > 0) return static_cast<size_t>(r);
        if (r == 0) return base::Unexpected(base::Error("EOF"));
        return base::Fail("recv failed");
      },
      [fd](const char* b, size_t n) -> base::Result<void> {
        if (!testsupport::SendAll(fd, std::string_view(b, n))) return base::Fail("send failed");
        return {};
      }};
}

// The first client algorithm the server also lists, so the client's order decides; empty when the
// lists share nothing.
std::string pick(const std::vector<std::string>& client, const std::vector<std::string>& server) {
  for (const auto& a : client)
    if (std::find(server.begin(), server.end(), a) != server.end()) return a;
  return "";
}

// The first block hashes K, H, the letter and the session id; each further block hashes K, H and
// all output so far, until n bytes exist, and the result is cut to n. A 16-byte key is one 32-byte
// SHA-256 block truncated.
std::string deriveKey(const std::string& k, const std::string& h, char x, const std::string& sid, size_t n) {
  std::string out = sshc::sha256(k + h + std::string(1, x) + sid);
  while (out.size() < n) out += sshc::sha256(k + h + out);
  out.resize(n);
  return out;
}

}  // namespace

Peer::Peer(testsupport::Socket f) : fd(f), t(fdStream(f)) {}
Peer::~Peer() { testsupport::CloseSocket(fd); }

std::string Peer::read() {
  auto p = t.readPacket();
  if (!p) {
    // Only the first error is kept, so the original cause survives later failed reads.
    if (error.empty()) error = "read: " + p.error().msg;
    return {};
  }
  seen.push_back(static_cast<uint8_t>((*p)[0]));
  return *p;
}

// Packets of other types are skipped but still recorded in seen. An empty result means the read
// failed, and every caller takes it as the end.
std::string Peer::expect(uint8_t type) {
  for (;;) {
    std::string p = read();
    if (p.empty()) return p;
    if (static_cast<uint8_t>(p[0]) == type) return p;
  }
}

// Write errors are dropped here; a broken connection shows up at the next read.
void Peer::send(std::string_view payload) { (void)t.writePacket(payload); }
void Peer::sendRaw(std::string_view bytes) { (void)t.writeRaw(bytes); }

// Builds an AES-GCM packet without the transport's padding rules, so plaintext must already hold
// the padding-length byte, payload and padding. The 4-byte length stays clear and is the
// associated data; the body is encrypted in place and the tag follows it. The IV and sequence
// number then advance as the transport would, so later packets still decrypt.
void Peer::sendSealed(std::string plaintext) {
  std::string b;
  sshc::appendU32(b, static_cast<uint32_t>(plaintext.size()));
  b += plaintext;
  // Room for the 16-byte tag after the body.
  b.resize(4 + plaintext.size() + 16);
  auto* d = reinterpret_cast<uint8_t*>(b.data());
  t.out.aead->seal(t.out.iv.data(), std::string_view(b.data(), 4), d + 4, plaintext.size(), d + 4);
  t.out.incIV();
  ++t.out.seq;
  sendRaw(b);
}

// Steps run in protocol order: version lines, both KEXINITs, the client's ECDH init (30), the
// reply (31), then NEWKEYS (21) in both directions. A false return leaves a reason in error.
bool Peer::handshake() {
  std::string hello;
  for (const auto& l : banner) hello += l + "\r\n";
  hello += version + "\r\n";
  sendRaw(hello);
  // The client's identification line may be at most 4096 bytes.
  auto line = t.readLine(4096, nullptr);
  if (!line) {
    error = "no client version";
    return false;
  }
  vc = *line;
  while (!vc.empty() && vc.back() == '\r') vc.pop_back();

  // is keeps the server's KEXINIT payload for the exchange hash: type 20, a 16-byte random cookie,
  // then ten lists. These are kex, host key, the ciphers, MACs and compression for each direction,
  // and two empty language lists.
  is.clear();
  sshc::appendByte(is, 20);
  is += base::RandBytes(16);
  const std::vector<std::string> empty;
  for (const std::vector<std::string>* l : std::initializer_list<const std::vector<std::string>*>{&kex, &hostKeyAlgs, &ciphers, &ciphers, &macs, &macs, &compression, &compression, &empty,
                        &empty})
    sshc::appendNameList(is, *l);
  sshc::appendBool(is, firstKexFollows);
  sshc::appendU32(is, 0);
  send(is);
  // Runs after the server's KEXINIT is sent and before the client's is read, so a test can inject
  // packets at that point.
  if (afterKexinit) afterKexinit(*this);
  ic = expect(20);
  if (ic.empty()) return false;
  std::string init = expect(30);
  if (init.empty()) return false;
  sshc::reader r(init);
  r.byte();
  std::string qc = r.string();

  // The curve follows the exchange the client would choose from the server's list.
  std::string kexName = pick(sshc::kexAlgorithms(), kex);
  sshc::ecdhKey e;
  (void)e.generate(kexName.starts_with("curve25519") ? sshc::ecdhKey::Curve::X25519 : sshc::ecdhKey::Curve::P256);
  // forceQS changes only what is sent. The shared secret is still derived from the client's key
  // and the real private key.
  std::string qs = forceQS.empty() ? e.publicKey() : forceQS;
  auto shared = e.derive(qc);
  if (!shared) {
    error = "derive: " + shared.error().msg;
    return false;
  }
  // A new host key for every connection.
  std::string seed = base::RandBytes(32);
  std::string pub = *sshc::ed25519Public(seed);
  std::string ks;
  sshc::appendString(ks, "ssh-ed25519");
  sshc::appendString(ks, pub);
  std::string kM;
  sshc::appendMpint(kM, *shared);
  std::string hin;
  // The exchange hash covers V_C, V_S, I_C, I_S, K_S, Q_C and Q_S as strings, followed by K as an
  // mpint.
  for (const std::string* s : std::initializer_list<const std::string*>{&vc, &version, &ic, &is, &ks, &qc, &qs}) sshc::appendString(hin, *s);
  hin += kM;
  std::string h = sshc::sha256(hin);
  // The first exchange's hash serves as the session id and, below, as both H and session id for
  // key derivation.
  sessionID = h;
  std::string sig;
  sshc::appendString(sig, "ssh-ed25519");
  // With badSignature the signed data is h plus one byte, so the client's check of the signature
  // over h fails.
  sshc::appendString(sig, *sshc::ed25519Sign(seed, badSignature ? h + "x" : h));
  std::string reply;
  sshc::appendByte(reply, 31);
  sshc::appendString(reply, ks);
  sshc::appendString(reply, qs);
  sshc::appendString(reply, sig);
  send(reply);

  // The same cipher is used in both directions. Only the cipher lists are consulted here; the MAC
  // lists are offered but not picked.
  cipherC2S = pick(sshc::cipherAlgorithms(), ciphers);
  cipherS2C = cipherC2S;
  const sshc::cipherSpec* cs = sshc::findCipher(cipherS2C);
  if (!cs) {
    error = "no cipher";
    return false;
  }
  std::string nk = expect(21);  // the client's NEWKEYS, or nothing when it gave up
  if (nk.empty()) {
    if (error.empty()) error = "no NEWKEYS";
    return false;
  }
  // The server's NEWKEYS goes out only after the client's. out takes the server-to-client letters
  // B, D and F; in takes A, C and E.
  send(std::string(1, 21));
  (void)t.out.setup(cs->keyLen, cs->ivLen, cs->gcm, deriveKey(kM, h, 'D', h, cs->keyLen),
                    deriveKey(kM, h, 'B', h, cs->ivLen), deriveKey(kM, h, 'F', h, 32));
  (void)t.in.setup(cs->keyLen, cs->ivLen, cs->gcm, deriveKey(kM, h, 'C', h, cs->keyLen),
                   deriveKey(kM, h, 'A', h, cs->ivLen), deriveKey(kM, h, 'E', h, 32));
  return true;
}

// Expects the service request (5), accepts ssh-userauth (6), then answers the first userauth
// request (50) with success (52), whatever method it names.
bool Peer::acceptNoneAuth() {
  if (expect(5).empty()) return false;
  std::string acc;
  sshc::appendByte(acc, 6);
  sshc::appendString(acc, "ssh-userauth");
  send(acc);
  if (expect(50).empty()) return false;
  send(std::string(1, 52));
  return true;
}

// Takes the client's channel number from CHANNEL_OPEN (90) and confirms with server channel 7 and
// the given window and packet size. From the next channel request (98) it skips recipient, name
// and want-reply and reads the command. It answers success (99) without checking that the request
// was exec.
uint32_t Peer::acceptExec(uint32_t window, uint32_t maxPacket, std::string* command) {
  std::string open = expect(90);
  sshc::reader r(open);
  r.byte();
  r.string();
  uint32_t clientID = r.uint32();
  std::string conf;
  sshc::appendByte(conf, 91);
  sshc::appendU32(conf, clientID);
  sshc::appendU32(conf, kServerChannel);
  sshc::appendU32(conf, window);
  sshc::appendU32(conf, maxPacket);
  send(conf);
  std::string req = expect(98);
  sshc::reader q(req);
  q.byte();
  q.uint32();
  q.string();
  q.boolean();
  if (command) *command = q.string();
  std::string ok;
  sshc::appendByte(ok, 99);
  sshc::appendU32(ok, clientID);
  send(ok);
  return clientID;
}

FakeServer::FakeServer(std::function<void(Peer&)> script) {
  thread_ = std::jthread([this, script = std::move(script)] {
    // Waits up to ten seconds for a connection; without one, the script never runs and Join
    // reports "no connection".
    if (testsupport::WaitReadable(listener_.Handle(), 10000) <= 0) {
      error_ = "no connection";
      done_ = true;
      return;
    }
    testsupport::Socket fd = listener_.Accept();
    {
      // The scope makes the Peer's destructor close the socket only after the drain below.
      Peer peer(fd);
      script(peer);
      error_ = peer.error;
      seen_ = peer.seen;
      // Let the client read what was sent before the socket goes away.
      testsupport::ShutdownWrite(fd);
      char buf[4096];
      // Reads until the client closes or is silent for two seconds, so the socket is not closed
      // with client data still unread.
      while (testsupport::WaitReadable(fd, 2000) > 0 && testsupport::Recv(fd, buf, sizeof buf) > 0) {
      }
    }
    done_ = true;
  });
}

// Waits for the script; with no client, that wait ends after the ten-second accept wait.
FakeServer::~FakeServer() {
  if (thread_.joinable()) thread_.join();
}

// May be called more than once; each later call returns the same error.
std::string FakeServer::Join() {
  if (thread_.joinable()) thread_.join();
  return error_;
}

// Waits first, so seen_ is complete.
std::vector<uint8_t> FakeServer::Seen() {
  Join();
  return seen_;
}

}  // namespace sshtest
