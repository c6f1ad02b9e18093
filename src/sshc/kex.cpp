/*
 * Runs the SSH key exchange over a transport, from the version lines up to NEWKEYS, in a fixed
 * order: versions, our KEXINIT, the server's KEXINIT and negotiation, the ECDH round with the host
 * key check, and then key setup for each direction. The exchange object keeps the server's
 * identification line and both raw KEXINIT payloads, because all three go into the exchange hash,
 * so those steps must come first. Chosen algorithms, the session ID and the host key fingerprint
 * are written to the caller's kexOutcome. The shared secret and hash are wiped when the ECDH step
 * ends.
 */
#include "sshc/kex.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/rand.hpp"
#include "sshc/client.hpp"
#include "sshc/crypto.hpp"
#include "sshc/messages.hpp"
#include "sshc/wire.hpp"

namespace sshc {

namespace {

// Up to 51 non-SSH banner lines are skipped before the version line; a 52nd fails the connection.
constexpr int kMaxBannerLines = 51;
constexpr size_t kMaxBannerLine = 1024;

const std::vector<std::string>& macAlgorithms() {
  static const std::vector<std::string> v{kMACHMACSHA256};
  return v;
}

// The client's own order of preference wins. With ours {a, b} and theirs {b, a}, a is chosen.
base::Result<std::string> choose(const std::vector<std::string>& ours, const std::vector<std::string>& theirs,
                                 const char* label) {
  for (const auto& a : ours)
    if (contains(theirs, a)) return a;
  return base::Fail("нет общего алгоритма (%s): сервер предлагает %s", label, joinNames(theirs, ","));
}

// RFC 4253 key derivation with SHA-256.
std::string deriveKey(const std::string& kMpint, const std::string& h, char letter, const std::string& session,
                      size_t n) {
  // The first block hashes K, H, the letter and the session ID; each later block hashes K, H and
  // all the output so far. A 16-byte need takes one 32-byte hash, cut down to size, and 64 bytes
  // take two.
  std::string out = sha256(kMpint + h + std::string(1, letter) + session);
  while (out.size() < n) out += sha256(kMpint + h + out);
  out.resize(n);
  return out;
}

// The server's KEXINIT: its ten name-lists and whether a guessed packet follows.
struct serverKexinit {
  std::vector<std::string> lists[10];
  bool follows = false;
};

// The algorithms both sides settled on.
struct negotiated {
  std::string kex;
  std::string hostKey;
  const cipherSpec* cs = nullptr;  // client to server
  const cipherSpec* sc = nullptr;  // server to client
};

// Overwrites the listed strings when the scope ends.
struct wipeOnExit {
  // The pointers must stay valid until this object is destroyed, so it is declared after the
  // strings it wipes.
  std::vector<std::string*> v;
  ~wipeOnExit() {
    for (auto* s : v) cleanse(*s);
  }
};

class exchange {
 public:
  exchange(transport& t, const kexOutcome& out) : t_(t), out_(out) {}

  base::Result<void> run(const std::string& knownHostKey) {
    if (auto v = versions(); !v) return v;
    if (auto w = sendKexinit(); !w) return w;
    auto n = readKexinit();
    if (!n) return base::Unexpected(n.error());
    return ecdh(*n, knownHostKey);
  }

 private:
  base::Result<void> versions();
  base::Result<void> sendKexinit();
  base::Result<negotiated> readKexinit();
  base::Result<negotiated> negotiate(const serverKexinit& s);
  base::Result<void> ecdh(const negotiated& n, const std::string& knownHostKey);
  base::Result<void> newKeys(const negotiated& n, const std::string& kMpint, const std::string& h);

  transport& t_;
  // Written as results go: algorithm names in negotiate, and then the session ID and host key
  // fingerprint in ecdh.
  const kexOutcome& out_;
  std::string version_;  // the server's identification line
  std::string ourInit_, theirInit_;
};

base::Result<void> exchange::versions() {
  if (auto w = t_.writeRaw(std::string(kClientVersion) + "\r\n"); !w) return w;
  for (int skipped = 0;;) {
    bool tooLong = false;
    // A read limit of four times the line cap lets an over-long line still be read and then
    // rejected by the check below.
    auto line = t_.readLine(4 * kMaxBannerLine, &tooLong);
    if (!line) {
      if (tooLong) return base::Fail("это не SSH-сервер (нет строки версии)");
      return base::Unexpected(base::Errorf("сервер не ответил приветствием SSH: %w", line.error()));
    }
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
    if (line->starts_with("SSH-")) {
      version_ = std::move(*line);
      break;
    }
    if (line->size() > kMaxBannerLine || ++skipped > kMaxBannerLines)
      return base::Fail("это не SSH-сервер (нет строки версии)");
  }
  // SSH-1.99 announces a server that also speaks version 2, so it is accepted alongside SSH-2.0.
  if (!version_.starts_with("SSH-2.0-") && !version_.starts_with("SSH-1.99-"))
    return base::Fail("неподдерживаемая версия протокола: %q", version_);
  out_.algos.ServerVersion = version_;
  return {};
}

base::Result<void> exchange::sendKexinit() {
  const std::vector<std::string> none{"none"}, empty;
  std::string& ic = ourInit_;
  // The ten name-lists follow the 16-byte random cookie in protocol order: key exchange, host key,
  // the cipher and MAC for each direction, compression for each direction (only "none") and two
  // empty language lists.
  appendByte(ic, msgKexinit);
  ic += base::RandBytes(16);
  appendNameList(ic, kexAlgorithms());
  appendNameList(ic, hostKeyAlgorithms());
  appendNameList(ic, cipherAlgorithms());
  appendNameList(ic, cipherAlgorithms());
  appendNameList(ic, macAlgorithms());
  appendNameList(ic, macAlgorithms());
  appendNameList(ic, none);
  appendNameList(ic, none);
  appendNameList(ic, empty);
  appendNameList(ic, empty);
  // No guessed packet follows our KEXINIT, and the reserved word is zero. The whole payload stays
  // in ourInit_ for the exchange hash.
  appendBool(ic, false);
  appendU32(ic, 0);
  return t_.writePacket(ic);
}

base::Result<negotiated> exchange::readKexinit() {
  auto is = readMessage(t_);
  if (!is) return base::Unexpected(is.error());
  if (messageType(*is) != msgKexinit) return base::Fail("ожидалось KEXINIT, получено сообщение %d", messageType(*is));
  // The server's payload is copied before parsing, because the exchange hash needs it byte for
  // byte.
  theirInit_ = std::string(*is);
  reader kr(theirInit_);
  // Skips the message type byte and the 16-byte cookie before the ten name-lists.
  kr.byte();
  kr.skip(16);
  serverKexinit s;
  for (auto& l : s.lists) l = kr.nameList();
  s.follows = kr.boolean();
  if (kr.failed()) return base::Fail("неверный KEXINIT сервера");

  auto n = negotiate(s);
  if (!n) return n;
  if (s.follows) {
    // The server's guessed packet is wrong unless it guessed both the key
    // exchange and the host key algorithm; a wrong one is dropped unread.
    bool kexGuess = !s.lists[0].empty() && s.lists[0][0] == n->kex;
    bool hkGuess = !s.lists[1].empty() && s.lists[1][0] == n->hostKey;
    if (!kexGuess || !hkGuess) {
      // A guessed packet sent under the wrong algorithms is read and discarded, so the next
      // message read is the real reply.
      if (auto d = t_.readPacket(); !d) return base::Unexpected(d.error());
    }
  }
  return n;
}

base::Result<negotiated> exchange::negotiate(const serverKexinit& s) {
  negotiated n;
  auto kex = choose(kexAlgorithms(), s.lists[0], "обмен ключами");
  if (!kex) return base::Unexpected(kex.error());
  auto hk = choose(hostKeyAlgorithms(), s.lists[1], "ключ сервера");
  if (!hk) return base::Unexpected(hk.error());
  auto cipherCS = choose(cipherAlgorithms(), s.lists[2], "шифр");
  if (!cipherCS) return base::Unexpected(cipherCS.error());
  auto cipherSC = choose(cipherAlgorithms(), s.lists[3], "шифр");
  if (!cipherSC) return base::Unexpected(cipherSC.error());
  n.cs = findCipher(*cipherCS);
  n.sc = findCipher(*cipherSC);
  std::string macCS;
  // GCM ciphers authenticate packets themselves, so a MAC is negotiated only for a direction whose
  // cipher is not GCM.
  if (!n.cs->gcm) {
    auto m = choose(macAlgorithms(), s.lists[4], "MAC");
    if (!m) return base::Unexpected(m.error());
    macCS = *m;
  }
  if (!n.sc->gcm) {
    auto m = choose(macAlgorithms(), s.lists[5], "MAC");
    if (!m) return base::Unexpected(m.error());
  }
  // Both directions must allow "none", since the client offers no compression.
  if (!contains(s.lists[6], "none") || !contains(s.lists[7], "none"))
    return base::Fail("сервер требует сжатие, оно не поддерживается");
  out_.algos.Kex = *kex;
  out_.algos.HostKey = *hk;
  out_.algos.Cipher = *cipherCS;
  out_.algos.MAC = macCS;
  n.kex = *kex;
  n.hostKey = *hk;
  return n;
}

base::Result<void> exchange::ecdh(const negotiated& n, const std::string& knownHostKey) {
  ecdhKey eph;
  // A key exchange name starting with "curve25519" selects X25519; any other negotiated name uses
  // P-256.
  if (auto g = eph.generate(n.kex.starts_with("curve25519") ? ecdhKey::Curve::X25519 : ecdhKey::Curve::P256); !g)
    return g;
  std::string init;
  appendByte(init, msgKexECDHInit);
  appendString(init, eph.publicKey());
  if (auto w = t_.writePacket(init); !w) return w;

  auto rep = readMessage(t_);
  if (!rep) return base::Unexpected(rep.error());
  if (messageType(*rep) != msgKexECDHReply)
    return base::Fail("ожидалось KEX_ECDH_REPLY, получено %d", messageType(*rep));
  reader rr(*rep);
  rr.byte();
  std::string ks = rr.string();
  std::string qs = rr.string();
  std::string sig = rr.string();
  if (rr.failed()) return base::Fail("неверный KEX_ECDH_REPLY");
  auto shared = eph.derive(qs);
  if (!shared) return base::Unexpected(base::Errorf("неверный открытый ключ сервера: %w", shared.error()));
  // An all-zero secret is rejected; this also catches the 32 zero bytes that derive returns for a
  // refused X25519 peer value.
  if (std::all_of(shared->begin(), shared->end(), [](char c) { return c == 0; }))
    return base::Fail("нулевой общий секрет");

  std::string kMpint;
  // The shared secret is encoded as an mpint here and already carries its length, so it is
  // appended to the hash input as is.
  appendMpint(kMpint, *shared);
  std::string hin;
  // The exchange hash covers, in this order: both version lines, both KEXINIT payloads, the host
  // key blob, both ephemeral public values and the secret.
  appendString(hin, kClientVersion);
  appendString(hin, version_);
  appendString(hin, ourInit_);
  appendString(hin, theirInit_);
  appendString(hin, ks);
  appendString(hin, eph.publicKey());
  appendString(hin, qs);
  hin += kMpint;
  std::string h = sha256(hin);
  // The session ID is this first exchange hash and is copied out before the local h is wiped.
  out_.sessionID = h;
  // The shared secret and the keys derived from it live only in the cipher
  // contexts once these are set up.
  wipeOnExit wipe{{&kMpint, &*shared, &h, &hin}};

  // The signature is checked before the fingerprint is compared, so a key that cannot sign H never
  // counts as known.
  if (auto v = verifyHostSignature(n.hostKey, ks, sig, h); !v) return v;
  out_.hostKey = fingerprint(ks);
  // An empty known key accepts any host key whose signature is valid; otherwise the fingerprints
  // must match exactly.
  if (!knownHostKey.empty() && knownHostKey != out_.hostKey)
    return base::Unexpected(MakeHostKeyError(knownHostKey, out_.hostKey));
  return newKeys(n, kMpint, h);
}

base::Result<void> exchange::newKeys(const negotiated& n, const std::string& kMpint, const std::string& h) {
  // Keys are derived, handed to the direction and then wiped. A 32-byte MAC key is derived even
  // for GCM, which does not use one.
  auto setup = [&](direction& d, const cipherSpec* spec, char k, char iv, char mac) {
    std::string key = deriveKey(kMpint, h, k, out_.sessionID, spec->keyLen);
    std::string ivb = deriveKey(kMpint, h, iv, out_.sessionID, spec->ivLen);
    std::string mk = deriveKey(kMpint, h, mac, out_.sessionID, 32);
    auto r = d.setup(spec->keyLen, spec->ivLen, spec->gcm, key, ivb, mk);
    cleanse(key), cleanse(ivb), cleanse(mk);
    return r;
  };
  // Our NEWKEYS goes out under the old keys, and the outgoing keys switch only after it is sent,
  // using letters C, A and E for the key, IV and MAC.
  if (auto w = t_.writePacket(std::string(1, static_cast<char>(msgNewkeys))); !w) return w;
  if (auto s = setup(t_.out, n.cs, 'C', 'A', 'E'); !s) return s;

  auto nk = readMessage(t_);
  if (!nk) return base::Unexpected(nk.error());
  if (messageType(*nk) != msgNewkeys) return base::Fail("ожидалось NEWKEYS, получено %d", messageType(*nk));
  // Incoming keys switch only once the server's NEWKEYS has arrived under the old keys, using
  // letters D, B and F.
  return setup(t_.in, n.sc, 'D', 'B', 'F');
}

}  // namespace

base::Result<void> keyExchange(transport& t, const std::string& knownHostKey, const kexOutcome& out) {
  // A new exchange object is built for each key exchange, so no state carries over between
  // exchanges.
  return exchange(t, out).run(knownHostKey);
}

}  // namespace sshc
