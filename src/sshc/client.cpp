#include "sshc/client.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/format.hpp"
#include "base/rand.hpp"
#include "sshc/crypto.hpp"
#include "sshc/memory.hpp"
#include "sshc/wire.hpp"

namespace sshc {

namespace {

enum : uint8_t {
  msgDisconnect = 1,
  msgIgnore = 2,
  msgUnimplemented = 3,
  msgDebug = 4,
  msgServiceRequest = 5,
  msgServiceAccept = 6,
  msgExtInfo = 7,
  msgKexinit = 20,
  msgNewkeys = 21,
  msgKexECDHInit = 30,
  msgKexECDHReply = 31,
  msgUserauthRequest = 50,
  msgUserauthFailure = 51,
  msgUserauthSuccess = 52,
  msgUserauthBanner = 53,
  msgUserauthInfoRequest = 60,
  msgUserauthInfoResponse = 61,
  msgGlobalRequest = 80,
  msgRequestFailure = 82,
  msgChannelOpen = 90,
  msgChannelOpenConfirmation = 91,
  msgChannelOpenFailure = 92,
  msgChannelWindowAdjust = 93,
  msgChannelData = 94,
  msgChannelExtendedData = 95,
  msgChannelEOF = 96,
  msgChannelClose = 97,
  msgChannelRequest = 98,
  msgChannelSuccess = 99,
  msgChannelFailure = 100,
};

// The server's window is topped up as soon as more than three full packets of
// it are used. A server at the end of its window stops sending until the
// top-up arrives; on a busy machine this side waits for the CPU now and then
// while data piles up unread, and a window kept near full lets the server go
// on meanwhile. The top-ups cost one small packet per four of data.
constexpr uint32_t kWindowSlack = 3 * kChannelMaxPacket;
constexpr uint32_t kChunk = 32768;
constexpr int kMaxBannerLines = 51;
constexpr size_t kMaxBannerLine = 1024;

// Sent to the shell when a server changed the password itself (OpenSSH runs
// PAM's password change for root before the shell and prints nothing on
// success): the shell's answer shows that the change went through. The
// command line as echoed by the terminal differs from its output.
constexpr const char* kShellCheckCommand = "echo quarn-password-set-$((6*7))\n";
constexpr const char* kShellCheckOutput = "quarn-password-set-42";

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::unexpected<base::Error> truncated() { return base::Unexpected(ErrTruncated()); }

void cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

base::Result<std::string> choose(const std::vector<std::string>& ours, const std::vector<std::string>& theirs,
                                 const char* label) {
  for (const auto& a : ours)
    if (contains(theirs, a)) return a;
  return base::Fail("нет общего алгоритма (%s): сервер предлагает %s", label, joinNames(theirs, ","));
}

// RFC 4253 key derivation with SHA-256.
std::string deriveKey(const std::string& kMpint, const std::string& h, char letter, const std::string& session,
                      size_t n) {
  std::string out = sha256(kMpint + h + std::string(1, letter) + session);
  while (out.size() < n) out += sha256(kMpint + h + out);
  out.resize(n);
  return out;
}

// Lower-cases ASCII and Cyrillic letters of UTF-8 text.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + 32));
    } else if ((c == 0xD0) && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      ++i;
      if (d >= 0x90 && d <= 0x9F) {  // А..П -> а..п
        out.push_back(static_cast<char>(0xD0));
        out.push_back(static_cast<char>(d + 0x20));
      } else if (d >= 0xA0 && d <= 0xAF) {  // Р..Я -> р..я
        out.push_back(static_cast<char>(0xD1));
        out.push_back(static_cast<char>(d - 0x20));
      } else if (d == 0x81) {  // Ё -> ё
        out.push_back(static_cast<char>(0xD1));
        out.push_back(static_cast<char>(0x91));
      } else {
        out.push_back(static_cast<char>(c));
        out.push_back(static_cast<char>(d));
      }
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool hasAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s.find(w) != std::string_view::npos) return true;
  return false;
}

std::string channelHeader(uint8_t type, uint32_t remote) {
  std::string m;
  appendByte(m, type);
  appendU32(m, remote);
  return m;
}

}  // namespace

base::Error ErrAuth() { return base::Error("неверный логин или пароль", kErrAuth); }

base::Error ErrPasswordExpired() {
  return base::Error("срок пароля истёк: сервер требует задать новый пароль", kErrPasswordExpired);
}

base::Error MakeHostKeyError(const std::string& want, const std::string& got) {
  base::Error e = base::KindErrorf(kHostKeyError, "ключ сервера изменился: ожидался %s, получен %s", want, got);
  e.detail = std::make_shared<HostKeyError>(HostKeyError{want, got});
  return e;
}

const std::vector<std::string>& kexAlgorithms() {
  static const std::vector<std::string> v{"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256"};
  return v;
}
const std::vector<std::string>& hostKeyAlgorithms() {
  static const std::vector<std::string> v{"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256"};
  return v;
}
const std::vector<std::string>& cipherAlgorithms() {
  static const std::vector<std::string> v{kCipherAES128GCM, kCipherAES256GCM, "aes128-ctr", "aes256-ctr"};
  return v;
}

Client::~Client() {
  closeSocket();
  wipeSecrets();
}

void Client::closeSocket() {
  if (conn_) conn_->Close();
}

base::Result<std::string_view> Client::readMsgView() {
  for (;;) {
    auto p = t_.readPacketView();
    if (!p) return p;
    uint8_t type = static_cast<uint8_t>((*p)[0]);
    switch (type) {
      case msgDisconnect: {
        reader r(*p);
        r.byte();
        uint32_t code = r.uint32();
        std::string desc = r.string();
        if (r.failed()) return truncated();
        return base::Fail("сервер разорвал соединение (%d): %s", code, desc);
      }
      case msgIgnore:
      case msgUnimplemented:
      case msgDebug:
      case msgExtInfo:
      case msgUserauthBanner:
        continue;
      case msgKexinit:
        if (!t_.in.plain()) return base::Fail("сервер запросил повторный обмен ключами (не поддерживается)");
        return p;
      case msgGlobalRequest: {
        reader r(*p);
        r.byte();
        r.stringView();
        bool want = r.boolean();
        if (r.failed()) return truncated();
        if (want) {
          if (auto w = t_.writePacket(std::string(1, static_cast<char>(msgRequestFailure))); !w)
            return base::Unexpected(w.error());
        }
        continue;
      }
      default:
        return p;
    }
  }
}

base::Result<std::string> Client::readMsg() {
  auto m = readMsgView();
  if (!m) return base::Unexpected(m.error());
  return std::string(*m);
}

base::Result<void> Client::handshake(const std::string& knownHostKey) {
  if (auto w = t_.writeRaw(std::string(kClientVersion) + "\r\n"); !w) return w;

  std::string version;
  for (int skipped = 0;;) {
    bool tooLong = false;
    auto line = t_.readLine(4 * kMaxBannerLine, &tooLong);
    if (!line) {
      if (tooLong) return base::Fail("это не SSH-сервер (нет строки версии)");
      return base::Unexpected(base::Errorf("сервер не ответил приветствием SSH: %w", line.error()));
    }
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
    if (line->starts_with("SSH-")) {
      version = std::move(*line);
      break;
    }
    if (line->size() > kMaxBannerLine || ++skipped > kMaxBannerLines)
      return base::Fail("это не SSH-сервер (нет строки версии)");
  }
  if (!version.starts_with("SSH-2.0-") && !version.starts_with("SSH-1.99-"))
    return base::Fail("неподдерживаемая версия протокола: %q", version);
  algos_.ServerVersion = version;

  std::string ic;
  appendByte(ic, msgKexinit);
  ic += base::RandBytes(16);
  const std::vector<std::string> mac{kMACHMACSHA256}, none{"none"}, empty;
  appendNameList(ic, kexAlgorithms());
  appendNameList(ic, hostKeyAlgorithms());
  appendNameList(ic, cipherAlgorithms());
  appendNameList(ic, cipherAlgorithms());
  appendNameList(ic, mac);
  appendNameList(ic, mac);
  appendNameList(ic, none);
  appendNameList(ic, none);
  appendNameList(ic, empty);
  appendNameList(ic, empty);
  appendBool(ic, false);
  appendU32(ic, 0);
  if (auto w = t_.writePacket(ic); !w) return w;

  auto is = readMsg();
  if (!is) return base::Unexpected(is.error());
  if (static_cast<uint8_t>((*is)[0]) != msgKexinit)
    return base::Fail("ожидалось KEXINIT, получено сообщение %d", static_cast<uint8_t>((*is)[0]));
  reader kr(*is);
  kr.byte();
  kr.skip(16);
  std::vector<std::string> lists[10];
  for (auto& l : lists) l = kr.nameList();
  bool follows = kr.boolean();
  if (kr.failed()) return base::Fail("неверный KEXINIT сервера");

  auto kex = choose(kexAlgorithms(), lists[0], "обмен ключами");
  if (!kex) return base::Unexpected(kex.error());
  auto hk = choose(hostKeyAlgorithms(), lists[1], "ключ сервера");
  if (!hk) return base::Unexpected(hk.error());
  auto cipherCS = choose(cipherAlgorithms(), lists[2], "шифр");
  if (!cipherCS) return base::Unexpected(cipherCS.error());
  auto cipherSC = choose(cipherAlgorithms(), lists[3], "шифр");
  if (!cipherSC) return base::Unexpected(cipherSC.error());
  const cipherSpec* specCS = findCipher(*cipherCS);
  const cipherSpec* specSC = findCipher(*cipherSC);
  std::string macCS;
  if (!specCS->gcm) {
    auto m = choose(mac, lists[4], "MAC");
    if (!m) return base::Unexpected(m.error());
    macCS = *m;
  }
  if (!specSC->gcm) {
    auto m = choose(mac, lists[5], "MAC");
    if (!m) return base::Unexpected(m.error());
  }
  if (!contains(lists[6], "none") || !contains(lists[7], "none"))
    return base::Fail("сервер требует сжатие, оно не поддерживается");
  algos_.Kex = *kex;
  algos_.HostKey = *hk;
  algos_.Cipher = *cipherCS;
  algos_.MAC = macCS;

  if (follows) {
    bool kexGuess = !lists[0].empty() && lists[0][0] == *kex;
    bool hkGuess = !lists[1].empty() && lists[1][0] == *hk;
    if (!kexGuess || !hkGuess) {
      if (auto d = t_.readPacket(); !d) return base::Unexpected(d.error());
    }
  }

  ecdhKey eph;
  if (auto g = eph.generate(kex->starts_with("curve25519") ? ecdhKey::Curve::X25519 : ecdhKey::Curve::P256); !g)
    return g;
  std::string init;
  appendByte(init, msgKexECDHInit);
  appendString(init, eph.publicKey());
  if (auto w = t_.writePacket(init); !w) return w;

  auto rep = readMsg();
  if (!rep) return base::Unexpected(rep.error());
  if (static_cast<uint8_t>((*rep)[0]) != msgKexECDHReply)
    return base::Fail("ожидалось KEX_ECDH_REPLY, получено %d", static_cast<uint8_t>((*rep)[0]));
  reader rr(*rep);
  rr.byte();
  std::string ks = rr.string();
  std::string qs = rr.string();
  std::string sig = rr.string();
  if (rr.failed()) return base::Fail("неверный KEX_ECDH_REPLY");
  auto shared = eph.derive(qs);
  if (!shared) return base::Unexpected(base::Errorf("неверный открытый ключ сервера: %w", shared.error()));
  if (std::all_of(shared->begin(), shared->end(), [](char c) { return c == 0; }))
    return base::Fail("нулевой общий секрет");

  std::string kMpint;
  appendMpint(kMpint, *shared);
  std::string hin;
  appendString(hin, kClientVersion);
  appendString(hin, version);
  appendString(hin, ic);
  appendString(hin, *is);
  appendString(hin, ks);
  appendString(hin, eph.publicKey());
  appendString(hin, qs);
  hin += kMpint;
  std::string h = sha256(hin);
  sessionID_ = h;
  // The shared secret and the keys derived from it live only in the cipher
  // contexts once these are set up.
  struct wipeAll {
    std::vector<std::string*> v;
    ~wipeAll() {
      for (auto* s : v) cleanse(*s);
    }
  } wipe{{&kMpint, &*shared, &h, &hin}};

  if (auto v = verifyHostSignature(*hk, ks, sig, h); !v) return v;
  hostKey_ = fingerprint(ks);
  if (!knownHostKey.empty() && knownHostKey != hostKey_)
    return base::Unexpected(MakeHostKeyError(knownHostKey, hostKey_));

  auto setup = [&](direction& d, const cipherSpec* spec, char k, char iv, char mac) {
    std::string key = deriveKey(kMpint, h, k, sessionID_, spec->keyLen);
    std::string ivb = deriveKey(kMpint, h, iv, sessionID_, spec->ivLen);
    std::string mk = deriveKey(kMpint, h, mac, sessionID_, 32);
    auto r = d.setup(spec->keyLen, spec->ivLen, spec->gcm, key, ivb, mk);
    cleanse(key), cleanse(ivb), cleanse(mk);
    return r;
  };
  if (auto w = t_.writePacket(std::string(1, static_cast<char>(msgNewkeys))); !w) return w;
  if (auto s = setup(t_.out, specCS, 'C', 'A', 'E'); !s) return s;

  auto nk = readMsg();
  if (!nk) return base::Unexpected(nk.error());
  if (static_cast<uint8_t>((*nk)[0]) != msgNewkeys)
    return base::Fail("ожидалось NEWKEYS, получено %d", static_cast<uint8_t>((*nk)[0]));
  return setup(t_.in, specSC, 'D', 'B', 'F');
}

base::Result<void> Client::authReq(const std::string& user, std::string_view method, std::string_view data) {
  std::string m;
  appendByte(m, msgUserauthRequest);
  appendString(m, user);
  appendString(m, "ssh-connection");
  appendString(m, method);
  m.append(data);
  return t_.writePacket(m);
}

base::Result<bool> Client::authKey(const std::string& user) {
  if (key_.size() != 64) return base::Fail("неверный SSH-ключ Ed25519");
  std::string p;
  appendString(p, "ssh-ed25519");
  appendString(p, std::string_view(key_).substr(32, 32));
  std::string signedData;
  appendString(signedData, sessionID_);
  appendByte(signedData, msgUserauthRequest);
  appendString(signedData, user);
  appendString(signedData, "ssh-connection");
  appendString(signedData, "publickey");
  appendBool(signedData, true);
  appendString(signedData, "ssh-ed25519");
  appendString(signedData, p);
  auto sig = ed25519Sign(std::string_view(key_).substr(0, 32), signedData);
  if (!sig) return base::Unexpected(sig.error());
  std::string s;
  appendString(s, "ssh-ed25519");
  appendString(s, *sig);
  std::string data;
  appendBool(data, true);
  appendString(data, "ssh-ed25519");
  appendString(data, p);
  appendString(data, s);
  if (auto w = authReq(user, "publickey", data); !w) return base::Unexpected(w.error());
  auto m = readMsg();
  if (!m) return base::Unexpected(m.error());
  uint8_t type = static_cast<uint8_t>((*m)[0]);
  if (type == msgUserauthFailure) return false;
  if (type == msgUserauthSuccess) return true;
  return base::Fail("неожиданный ответ на вход по ключу: %d", type);
}

base::Result<void> Client::auth(const std::string& user, const std::string& password) {
  std::string sr;
  appendByte(sr, msgServiceRequest);
  appendString(sr, "ssh-userauth");
  if (auto w = t_.writePacket(sr); !w) return w;
  auto acc = readMsg();
  if (!acc) return base::Unexpected(acc.error());
  if (static_cast<uint8_t>((*acc)[0]) != msgServiceAccept)
    return base::Fail("сервер отклонил ssh-userauth (%d)", static_cast<uint8_t>((*acc)[0]));

  if (auto w = authReq(user, "none", ""); !w) return w;
  auto m = readMsg();
  if (!m) return base::Unexpected(m.error());
  uint8_t type = static_cast<uint8_t>((*m)[0]);
  if (type == msgUserauthSuccess) return {};
  if (type != msgUserauthFailure) return base::Fail("неожиданный ответ на вход: %d", type);
  std::vector<std::string> methods;
  {
    reader r(*m);
    r.byte();
    methods = r.nameList();
    if (r.failed()) return truncated();
  }

  if (!key_.empty() && contains(methods, "publickey")) {
    auto ok = authKey(user);
    if (!ok) return base::Unexpected(ok.error());
    if (*ok) {
      KeyAuth = true;
      return {};
    }
    if (password.empty()) return base::Fail("сервер не принял SSH-ключ");
  }

  bool sentPassword = false;
  if (contains(methods, "password")) {
    std::string data;
    appendBool(data, false);
    appendString(data, password);
    if (auto w = authReq(user, "password", data); !w) return w;
    sentPassword = true;
    auto pm = readMsg();
    if (!pm) return base::Unexpected(pm.error());
    uint8_t pt = static_cast<uint8_t>((*pm)[0]);
    if (pt == msgUserauthSuccess) return {};
    if (pt == msgUserauthInfoRequest) {  // PASSWD_CHANGEREQ in this context
      if (newPassword_.empty()) return base::Unexpected(ErrPasswordExpired());
      std::string cd;
      appendBool(cd, true);
      appendString(cd, password);
      appendString(cd, newPassword_);
      if (auto w = authReq(user, "password", cd); !w) return w;
      auto cm = readMsg();
      if (!cm) return base::Unexpected(cm.error());
      if (static_cast<uint8_t>((*cm)[0]) != msgUserauthSuccess)
        return base::Fail("сервер не принял новый пароль при входе");
      PasswordChanged = true;
      return {};
    }
    if (pt != msgUserauthFailure) return base::Fail("неожиданный ответ на пароль: %d", pt);
    reader r(*pm);
    r.byte();
    methods = r.nameList();
    if (r.failed()) return truncated();
  }

  if (contains(methods, "keyboard-interactive")) {
    std::string data;
    appendString(data, "");
    appendString(data, "");
    if (auto w = authReq(user, "keyboard-interactive", data); !w) return w;
    bool changing = false;
    for (int round = 0; round < 10; ++round) {
      auto km = readMsg();
      if (!km) return base::Unexpected(km.error());
      uint8_t kt = static_cast<uint8_t>((*km)[0]);
      if (kt == msgUserauthFailure) {
        if (changing) return base::Fail("сервер не принял новый пароль при входе");
        return base::Unexpected(ErrAuth());
      }
      if (kt == msgUserauthSuccess) {
        if (changing) PasswordChanged = true;
        return {};
      }
      if (kt != msgUserauthInfoRequest) return base::Fail("неожиданный ответ keyboard-interactive: %d", kt);
      reader r(*km);
      r.byte();
      r.stringView();
      r.stringView();
      r.stringView();
      uint32_t n = r.uint32();
      if (r.failed() || n > 16) return base::Fail("неверный запрос keyboard-interactive");
      // PAM asks for the password change inside the login when the password
      // has expired ("Current password:", "New password:", "Retype new
      // password:"); a prompt for a new password gets the new one.
      std::vector<bool> wantsNew(n);
      for (uint32_t i = 0; i < n; ++i) {
        wantsNew[i] = passwdPrompt(r.stringView()) == 2;
        r.boolean();
      }
      if (r.failed()) return base::Fail("неверный запрос keyboard-interactive");
      std::string resp;
      appendByte(resp, msgUserauthInfoResponse);
      appendU32(resp, n);
      for (uint32_t i = 0; i < n; ++i) {
        if (!wantsNew[i]) {
          appendString(resp, password);
          continue;
        }
        if (newPassword_.empty()) return base::Unexpected(ErrPasswordExpired());
        changing = true;
        appendString(resp, newPassword_);
      }
      if (auto w = t_.writePacket(resp); !w) return w;
    }
    return base::Fail("слишком много запросов keyboard-interactive");
  }
  if (sentPassword) return base::Unexpected(ErrAuth());
  return base::Fail("сервер не принимает вход по паролю (разрешено: %s)", joinNames(methods, ", "));
}

base::Result<sshc::Result> Client::Run(const base::Context& ctx, std::string_view command, std::string_view input,
                                       sshc::Result* partial) {
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail("соединение закрыто");
  sshc::Result res;
  base::Result<void> r;
  {
    base::OnDoneGuard watch(ctx, [this] { closeSocket(); });
    r = exchange(command, input, res);
  }
  if (r) return res;
  closed_ = true;
  if (partial) *partial = std::move(res);
  closeSocket();
  wipeSecrets();
  if (auto e = ctx.Err()) return base::Unexpected(*e);
  return base::Unexpected(r.error());
}

base::Result<void> Client::exchange(std::string_view command, std::string_view input, sshc::Result& res) {
  const uint32_t local = nextID_++;
  uint32_t remote = 0;
  uint64_t remoteWindow = 0;
  uint32_t remoteMax = kChunk;
  uint32_t myWindow = kChannelWindow;
  bool confirmed = false, execAccepted = false, eofSent = false, exitReceived = false;
  size_t sent = 0;

  std::string open;
  appendByte(open, msgChannelOpen);
  appendString(open, "session");
  appendU32(open, local);
  appendU32(open, kChannelWindow);
  appendU32(open, kChannelMaxPacket);
  if (auto w = t_.writePacket(open); !w) return w;

  std::string out;
  for (;;) {
    if (execAccepted && !eofSent) {
      while (sent < input.size() && remoteWindow > 0) {
        size_t chunk = std::min<uint64_t>({remoteWindow, input.size() - sent, remoteMax, kChunk});
        out = channelHeader(msgChannelData, remote);
        appendString(out, input.substr(sent, chunk));
        if (auto w = t_.writePacket(out); !w) return w;
        remoteWindow -= chunk;
        sent += chunk;
      }
      if (sent == input.size()) {
        if (auto w = t_.writePacket(channelHeader(msgChannelEOF, remote)); !w) return w;
        eofSent = true;
      }
    }

    // The message stays in the transport's buffer until the next read.
    auto m = readMsgView();
    if (!m) return base::Unexpected(m.error());
    reader r(*m);
    uint8_t type = r.byte();
    if (type >= msgChannelOpenConfirmation && type <= msgChannelFailure) {
      uint32_t recipient = r.uint32();
      if (r.failed()) return truncated();
      if (recipient != local) continue;
    }
    switch (type) {
      case msgChannelOpenConfirmation: {
        remote = r.uint32();
        remoteWindow = r.uint32();
        remoteMax = r.uint32();
        if (r.failed()) return truncated();
        if (remoteMax == 0) remoteMax = kChunk;
        confirmed = true;
        std::string req = channelHeader(msgChannelRequest, remote);
        appendString(req, "exec");
        appendBool(req, true);
        appendString(req, command);
        if (auto w = t_.writePacket(req); !w) return w;
        break;
      }
      case msgChannelOpenFailure: {
        uint32_t code = r.uint32();
        std::string desc = r.string();
        if (r.failed()) return truncated();
        return base::Fail("сервер не открыл сессию (%d): %s", code, desc);
      }
      case msgChannelWindowAdjust: {
        uint32_t add = r.uint32();
        if (r.failed()) return truncated();
        remoteWindow = std::min<uint64_t>(remoteWindow + add, UINT32_MAX);
        break;
      }
      case msgChannelData:
      case msgChannelExtendedData: {
        uint32_t code = type == msgChannelExtendedData ? r.uint32() : 0;
        std::string_view data = r.stringView();
        if (r.failed()) return truncated();
        if (data.size() > myWindow) return base::Fail("сервер превысил окно канала");
        if (res.Stdout.size() + res.Stderr.size() + data.size() > kMaxOutput)
          return base::Fail("команда вывела больше %d МиБ — вывод не принят, соединение закрыто", kMaxOutput >> 20);
        appendOutput(type == msgChannelExtendedData && code == 1 ? res.Stderr : res.Stdout, data);
        myWindow -= static_cast<uint32_t>(data.size());
        if (kChannelWindow - myWindow > kWindowSlack) {
          std::string adj = channelHeader(msgChannelWindowAdjust, remote);
          appendU32(adj, kChannelWindow - myWindow);
          if (auto w = t_.writePacket(adj); !w) return w;
          myWindow = kChannelWindow;
        }
        break;
      }
      case msgChannelRequest: {
        std::string kind = r.string();
        bool want = r.boolean();
        if (kind == "exit-status") {
          res.Code = static_cast<int>(r.uint32());
          exitReceived = true;
        } else if (kind == "exit-signal") {
          res.Signal = r.string();
          res.Code = -1;
          exitReceived = true;
        }
        if (r.failed()) return truncated();
        if (want) {
          if (auto w = t_.writePacket(channelHeader(msgChannelFailure, remote)); !w) return w;
        }
        break;
      }
      case msgChannelSuccess:
        execAccepted = true;
        break;
      case msgChannelFailure:
        if (!execAccepted) return base::Fail("сервер отказался выполнить команду");
        break;
      case msgChannelClose:
        if (confirmed) {
          if (auto w = t_.writePacket(channelHeader(msgChannelClose, remote)); !w) return w;
        }
        if (!exitReceived) return base::Fail("команда завершилась без кода возврата");
        return {};
      default:
        break;
    }
  }
}

base::Result<void> Client::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return {};
  closed_ = true;
  if (conn_) conn_->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  std::string m;
  appendByte(m, msgDisconnect);
  appendU32(m, 11);
  appendString(m, "bye");
  appendString(m, "");
  (void)t_.writePacket(m);
  closeSocket();
  wipeSecrets();
  return {};
}

void Client::wipeSecrets() {
  // Freeing the cipher and MAC contexts cleanses their keys.
  t_.in = direction{};
  t_.out = direction{};
  cleanse(sessionID_);
  cleanse(key_);
  cleanse(newPassword_);
}

int passwdPrompt(std::string_view pending) {
  size_t end = pending.size();
  while (end > 0 && (pending[end - 1] == ' ' || pending[end - 1] == '\t' || pending[end - 1] == '\r' ||
                     pending[end - 1] == '\n'))
    --end;
  std::string s = lower(pending.substr(0, end));
  if (s.empty() || s.back() != ':') return 0;
  size_t nl = s.find_last_of("\r\n");
  std::string_view line = nl == std::string::npos ? std::string_view(s) : std::string_view(s).substr(nl + 1);
  if (hasAny(line, {"retype", "again", "repeat", "повтор", "new", "нов"})) return 2;
  if (hasAny(line, {"password", "пароль"})) return 1;
  return 0;
}

std::string passwdAnswer(std::string_view pending, const std::string& oldPassword, const std::string& newPassword,
                         bool* found) {
  int kind = passwdPrompt(pending);
  *found = kind != 0;
  if (kind == 2) return newPassword;
  if (kind == 1) return oldPassword;
  return {};
}

bool shellPrompt(std::string_view pending) {
  // Terminal control sequences (bracketed paste, window titles) around the
  // prompt are not part of it.
  std::string s;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i] != '\x1b') {
      s.push_back(pending[i]);
      continue;
    }
    if (i + 1 < pending.size() && pending[i + 1] == '[') {
      i += 2;
      while (i < pending.size() && !(pending[i] >= '@' && pending[i] <= '~')) ++i;
    } else if (i + 1 < pending.size() && pending[i + 1] == ']') {
      i += 2;
      while (i < pending.size() && pending[i] != '\a' &&
             !(pending[i] == '\x1b' && i + 1 < pending.size() && pending[i + 1] == '\\'))
        ++i;
      if (i < pending.size() && pending[i] == '\x1b') ++i;
    } else {
      ++i;
    }
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  if (s.empty()) return false;
  char c = s.back();
  return c == '#' || c == '$' || c == '%' || c == '>';
}

int passwdResult(std::string_view transcript, std::string* failureText) {
  std::string s = lower(transcript);
  if (hasAny(s, {"updated successfully", "успешно обновлен", kShellCheckOutput})) return 1;
  if (hasAny(s, {"do not match", "don't match", "manipulation error", "password unchanged", "have exhausted",
                 "you must choose a longer", "не совпадают"})) {
    if (failureText) *failureText = lastLines(transcript, 3);
    return -1;
  }
  return 0;
}

std::string lastLines(std::string_view text, size_t n) {
  std::vector<std::string> lines;
  std::string cur;
  auto flush = [&] {
    size_t b = cur.find_first_not_of(" \t");
    if (b != std::string::npos) {
      size_t e = cur.find_last_not_of(" \t");
      lines.push_back(cur.substr(b, e - b + 1));
    }
    cur.clear();
  };
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      flush();
      continue;
    }
    cur.push_back(c);
  }
  flush();
  size_t start = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = start; i < lines.size(); ++i) {
    if (i > start) out += " / ";
    out += lines[i];
  }
  return out;
}

base::Result<std::string> Client::ChangeExpiredPassword(const base::Context& ctx, const std::string& oldPassword,
                                                        const std::string& newPassword, std::string* transcript) {
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail("соединение закрыто");
  std::string tr;
  base::Result<void> r;
  {
    base::OnDoneGuard watch(ctx, [this] { closeSocket(); });
    r = passwd(oldPassword, newPassword, tr);
  }
  if (r) return tr;
  if (transcript) *transcript = tr;
  if (auto e = ctx.Err()) return base::Unexpected(base::Errorf("смена пароля не завершилась вовремя: %w", *e));
  return base::Unexpected(r.error());
}

base::Result<void> Client::passwd(const std::string& oldPassword, const std::string& newPassword,
                                  std::string& transcript) {
  const uint32_t local = nextID_++;
  uint32_t remote = 0;
  int successes = 0, answers = 0, newAnswers = 0;
  bool shellRunning = false, shellChecked = false;
  std::string pending;

  std::string open;
  appendByte(open, msgChannelOpen);
  appendString(open, "session");
  appendU32(open, local);
  appendU32(open, kChannelWindow);
  appendU32(open, kChannelMaxPacket);
  if (auto w = t_.writePacket(open); !w) return w;

  for (;;) {
    auto m = readMsg();
    if (!m) {
      if (passwdResult(transcript, nullptr) == 1) return {};
      return base::Unexpected(m.error());
    }
    reader r(*m);
    uint8_t type = r.byte();
    if (type >= msgChannelOpenConfirmation && type <= msgChannelFailure) {
      uint32_t recipient = r.uint32();
      if (r.failed()) return truncated();
      if (recipient != local) continue;
    }
    switch (type) {
      case msgChannelOpenConfirmation: {
        remote = r.uint32();
        if (r.failed()) return truncated();
        std::string req = channelHeader(msgChannelRequest, remote);
        appendString(req, "pty-req");
        appendBool(req, true);
        appendString(req, "xterm");
        appendU32(req, 80);
        appendU32(req, 24);
        appendU32(req, 0);
        appendU32(req, 0);
        appendString(req, std::string(1, '\0'));
        if (auto w = t_.writePacket(req); !w) return w;
        break;
      }
      case msgChannelOpenFailure: {
        r.uint32();
        std::string desc = r.string();
        if (r.failed()) return truncated();
        return base::Fail("сервер не открыл сессию: %s", desc);
      }
      case msgChannelSuccess:
        ++successes;
        if (successes == 1) {
          std::string req = channelHeader(msgChannelRequest, remote);
          appendString(req, "shell");
          appendBool(req, true);
          if (auto w = t_.writePacket(req); !w) return w;
        } else if (successes == 2) {
          shellRunning = true;
        }
        break;
      case msgChannelFailure:
        if (!shellRunning) return base::Fail("сервер не дал терминал для смены пароля");
        break;
      case msgChannelData:
      case msgChannelExtendedData: {
        if (type == msgChannelExtendedData) r.uint32();
        std::string_view data = r.stringView();
        if (r.failed()) return truncated();
        if (transcript.size() + data.size() > kMaxTranscript)
          return base::Fail("сервер прислал в диалоге смены пароля больше %d КиБ текста", kMaxTranscript >> 10);
        transcript.append(data);
        pending.append(data);
        std::string adj = channelHeader(msgChannelWindowAdjust, remote);
        appendU32(adj, static_cast<uint32_t>(data.size()));
        (void)t_.writePacket(adj);
        std::string failure;
        int verdict = passwdResult(transcript, &failure);
        if (verdict == 1) {
          (void)t_.writePacket(channelHeader(msgChannelClose, remote));
          return {};
        }
        if (verdict < 0) return base::Fail("сервер не принял новый пароль: %s", failure);
        int kind = passwdPrompt(pending);
        if (kind == 0) {
          // With the new password given twice and no complaint, a shell
          // prompt means the server changed the password without saying so
          // and started the shell; one command run by that shell confirms it.
          if (newAnswers >= 2 && !shellChecked && shellPrompt(pending)) {
            shellChecked = true;
            std::string dm = channelHeader(msgChannelData, remote);
            appendString(dm, kShellCheckCommand);
            if (auto w = t_.writePacket(dm); !w) return w;
            pending.clear();
          }
          break;
        }
        if (++answers >= 7) return base::Fail("сервер повторяет запрос пароля — смена не удалась");
        if (kind == 2) ++newAnswers;
        std::string dm = channelHeader(msgChannelData, remote);
        appendString(dm, (kind == 2 ? newPassword : oldPassword) + "\n");
        if (auto w = t_.writePacket(dm); !w) return w;
        pending.clear();
        break;
      }
      case msgChannelRequest: {
        r.stringView();
        bool want = r.boolean();
        if (r.failed()) return truncated();
        if (want) {
          if (auto w = t_.writePacket(channelHeader(msgChannelFailure, remote)); !w) return w;
        }
        break;
      }
      case msgChannelClose:
        // Acknowledge the close so the server frees the channel; the
        // connection stays in use.
        (void)t_.writePacket(channelHeader(msgChannelClose, remote));
        if (passwdResult(transcript, nullptr) == 1) return {};
        return base::Fail("сервер закрыл терминал, не подтвердив смену пароля");
      default:
        break;
    }
  }
}

base::Result<std::unique_ptr<Client>> DialStream(stream s, const std::string& user, const std::string& password,
                                                 const std::string& newPassword, const std::string& knownHostKey,
                                                 const std::string& key) {
  std::unique_ptr<Client> c(new Client(std::move(s)));
  if (auto h = c->handshake(knownHostKey); !h) return base::Unexpected(h.error());
  c->newPassword_ = newPassword;
  c->key_ = key;
  if (auto a = c->auth(user, password); !a) return base::Unexpected(a.error());
  return c;
}

base::Result<std::string> ProbeHostKey(const base::Context& ctx, const std::string& host, uint16_t port,
                                       std::chrono::nanoseconds timeout) {
  if (port == 0) port = 22;
  if (timeout.count() <= 0) timeout = std::chrono::seconds(20);
  std::string addr = base::JoinHostPort(host, port);
  base::DialOptions opts;
  opts.timeout = timeout;
  auto conn = base::DialTCP(ctx, addr, opts);
  if (!conn) return base::Unexpected(base::Errorf("нет TCP-соединения с %s: %w", addr, conn.error()));
  base::Conn* raw = conn->get();
  stream s{[raw](char* b, size_t n) { return raw->Read(b, n); },
           [raw](const char* b, size_t n) { return raw->WriteAll(b, n); }};
  std::unique_ptr<Client> c(new Client(std::move(s)));
  c->conn_ = std::move(*conn);
  base::OnDoneGuard watch(ctx, [raw] { raw->Close(); });
  raw->SetDeadline(std::chrono::steady_clock::now() + 2 * timeout);
  auto r = c->handshake("");
  if (!r) {
    raw->Close();
    if (auto e = ctx.Err()) return base::Unexpected(*e);
    return base::Unexpected(r.error());
  }
  std::string fp = c->hostKey_;
  (void)c->Close();
  return fp;
}

base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const std::string& host, uint16_t port,
                                           const std::string& user, const std::string& password,
                                           const std::string& newPassword, const std::string& knownHostKey,
                                           std::chrono::nanoseconds timeout, const std::string& key) {
  if (port == 0) port = 22;
  if (timeout.count() <= 0) timeout = std::chrono::seconds(20);
  std::string addr = base::JoinHostPort(host, port);
  base::DialOptions opts;
  opts.timeout = timeout;
  opts.keepAlive = std::chrono::seconds(15);
  auto conn = base::DialTCP(ctx, addr, opts);
  if (!conn) return base::Unexpected(base::Errorf("нет TCP-соединения с %s: %w", addr, conn.error()));
  base::Conn* raw = conn->get();
  stream s{[raw](char* b, size_t n) { return raw->Read(b, n); },
           [raw](const char* b, size_t n) { return raw->WriteAll(b, n); }};
  std::unique_ptr<Client> c(new Client(std::move(s)));
  c->conn_ = std::move(*conn);

  base::OnDoneGuard watch(ctx, [raw] { raw->Close(); });
  raw->SetDeadline(std::chrono::steady_clock::now() + 2 * timeout);
  base::Result<void> r = c->handshake(knownHostKey);
  if (r) {
    c->newPassword_ = newPassword;
    c->key_ = key;
    r = c->auth(user, password);
  }
  if (!r) {
    raw->Close();
    if (auto e = ctx.Err()) return base::Unexpected(*e);
    return base::Unexpected(r.error());
  }
  raw->SetDeadline(std::nullopt);
  return c;
}

}  // namespace sshc
