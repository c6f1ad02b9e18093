// The device: its text configuration, coming up and closing.
#include "awg/device.hpp"

#include <charconv>

#include <openssl/crypto.h>

#include "awg/device_impl.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "keys/awglimits.hpp"

namespace awg {

namespace {

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

bool parseKey(std::string_view hex, Key& out) {
  if (hex.size() != 64) return false;
  auto raw = base::HexDecode(hex);
  if (!raw || raw->size() != 32) return false;
  std::memcpy(out.data(), raw->data(), 32);
  wipe(*raw);
  return true;
}

template <typename T>
bool parseNum(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

std::string peerName(const Key& pub) {
  std::string b = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  return "peer(" + b.substr(0, 4) + "…" + b.substr(39, 4) + ")";
}

}  // namespace

bool Prefix::Contains(bool is6, const uint8_t* a) const {
  if (is6 != v6) return false;
  unsigned full = bits / 8, rest = bits % 8;
  if (std::memcmp(addr.data(), a, full) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = uint8_t(0xff << (8 - rest));
  return (addr[full] & mask) == (a[full] & mask);
}

bool ParsePrefix(std::string_view text, Prefix& out) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string host(text.substr(0, slash));
  unsigned bits = 0;
  if (!parseNum(text.substr(slash + 1), bits)) return false;
  Prefix p;
  if (host.find(':') != std::string::npos) {
    p.v6 = true;
    if (bits > 128) return false;
    // Only the plain full form and "::" compression are taken.
    std::array<uint16_t, 8> w{};
    auto dbl = host.find("::");
    auto words = [](std::string_view s, std::vector<uint16_t>& v) {
      while (!s.empty()) {
        auto c = s.find(':');
        std::string_view part = s.substr(0, c);
        unsigned x = 0;
        auto [pp, ec] = std::from_chars(part.data(), part.data() + part.size(), x, 16);
        if (ec != std::errc{} || pp != part.data() + part.size() || x > 0xffff || part.empty()) return false;
        v.push_back(uint16_t(x));
        if (c == std::string_view::npos) break;
        s.remove_prefix(c + 1);
      }
      return true;
    };
    std::vector<uint16_t> a, b;
    if (dbl == std::string::npos) {
      if (!words(host, a) || a.size() != 8) return false;
    } else {
      if (!words(std::string_view(host).substr(0, dbl), a) || !words(std::string_view(host).substr(dbl + 2), b) ||
          a.size() + b.size() > 7)
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) w[i] = a[i];
    for (size_t i = 0; i < b.size(); ++i) w[8 - b.size() + i] = b[i];
    for (int i = 0; i < 8; ++i) p.addr[2 * i] = uint8_t(w[i] >> 8), p.addr[2 * i + 1] = uint8_t(w[i]);
  } else {
    if (bits > 32) return false;
    Endpoint e;
    if (!ParseEndpoint(host + ":1", e)) return false;
    std::memcpy(p.addr.data(), &e.ip, 4);
  }
  p.bits = uint8_t(bits);
  out = p;
  return true;
}

Device::Device(std::unique_ptr<Tun> tun, Logger log, Timers timers) : d_(std::make_unique<Impl>()) {
  d_->tun = std::move(tun);
  d_->log = std::move(log);
  d_->t = timers;
}

Device::~Device() { Close(); }

const Stats& Device::stats() const { return d_->stats; }

int Device::Port() const { return d_->bind ? d_->bind->Port() : 0; }

base::Result<void> Device::IpcSet(std::string_view text) { return d_->set(text); }

base::Result<void> Device::Impl::set(std::string_view text) {
  std::lock_guard lk(cfgMu);
  if (up) return base::Fail("устройство уже запущено: настройка меняется только до запуска");
  std::shared_ptr<Peer> peer;  // the peer the following lines belong to
  // The text carries keys: every copy of it is wiped when set returns.
  std::string copy(text);
  auto lines = base::Split(copy, "\n");
  wipe(copy);
  std::string line, key, val;
  struct wipeAll {
    std::vector<std::string*> v;
    ~wipeAll() {
      for (auto* s : v) wipe(*s);
    }
  } wiper{{&line, &val}};
  for (auto& l : lines) wiper.v.push_back(&l);
  for (auto& raw : lines) {
    wipe(line), wipe(val);
    line = std::string(base::TrimSpace(raw));
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) return base::Fail("строка настройки без «=»: %q", line);
    key = line.substr(0, eq), val = line.substr(eq + 1);
    auto bad = [&] { return base::Fail("неверное значение в строке настройки %q", key + "=…"); };
    if (!peer) {
      if (key == "private_key") {
        Key k;
        if (!parseKey(val, k)) return bad();
        id = Identity::FromPrivate(k);
        OPENSSL_cleanse(k.data(), k.size());
        haveKey = true;
        checker = std::make_unique<CookieChecker>(id.pub);
        continue;
      }
      if (key == "listen_port") {
        if (!parseNum(val, listenPort)) return bad();
        continue;
      }
      if (key == "replace_peers") {
        if (val != "true") return bad();
        peers.clear();
        continue;
      }
      uint32_t* num = key == "jc"     ? &obf.Jc
                      : key == "jmin" ? &obf.Jmin
                      : key == "jmax" ? &obf.Jmax
                      : key == "s1"   ? &obf.S1
                      : key == "s2"   ? &obf.S2
                      : key == "h1"   ? &obf.H1
                      : key == "h2"   ? &obf.H2
                      : key == "h3"   ? &obf.H3
                      : key == "h4"   ? &obf.H4
                                      : nullptr;
      if (num) {
        if (!parseNum(val, *num)) return bad();
        using namespace keys::awglimits;
        if ((key == "jc" && *num > kJcMax) || (key == "jmax" && *num > kJmaxMax) ||
            (key == "s1" && *num > kS1Max) || (key == "s2" && *num > kS2Max))
          return bad();
        continue;
      }
    }
    if (key == "public_key") {
      Key k;
      if (!parseKey(val, k)) return bad();
      if (!haveKey) return base::Fail("в настройке нет private_key перед public_key");
      peer.reset();
      for (auto& p : peers)
        if (p->pub == k) peer = p;
      if (!peer) {
        peer = std::make_shared<Peer>();
        peer->pub = k;
        peer->name = peerName(k);
        peers.push_back(peer);
      }
      peer->hs = Handshake(id, peer->pub, peer->psk);
      peer->cookies = std::make_unique<CookieGenerator>(peer->pub);
      continue;
    }
    if (!peer) return base::Fail("неизвестный ключ настройки %q", key);
    if (key == "preshared_key") {
      if (!parseKey(val, peer->psk)) return bad();
      peer->hs = Handshake(id, peer->pub, peer->psk);
    } else if (key == "endpoint") {
      Endpoint e;
      if (!ParseEndpoint(val, e)) return base::Fail("адрес сервера %q не IPv4:порт", val);
      peer->ep = e;
    } else if (key == "persistent_keepalive_interval") {
      if (!parseNum(val, peer->persistentKeepalive) || peer->persistentKeepalive < 0 ||
          peer->persistentKeepalive > 65535)
        return bad();
    } else if (key == "replace_allowed_ips") {
      if (val != "true") return bad();
      peer->allowed.clear();
    } else if (key == "allowed_ip") {
      Prefix p;
      if (!ParsePrefix(val, p)) return bad();
      peer->allowed.push_back(p);
    } else {
      return base::Fail("неизвестный ключ настройки %q", key);
    }
  }
  return {};
}

base::Result<void> Device::Up() {
  auto& d = *d_;
  std::lock_guard lk(d.cfgMu);
  if (d.closed) return base::Fail("устройство закрыто");
  if (d.up) return {};
  if (!d.haveKey) return base::Fail("в настройке нет private_key");
  const int mtu = d.tun ? d.tun->Mtu() : 0;
  if (mtu != 0 && (mtu < keys::awglimits::kMTUMin || mtu > keys::awglimits::kMTUMax))
    return base::Fail("MTU %d вне %d..%d", mtu, keys::awglimits::kMTUMin, keys::awglimits::kMTUMax);
  d.slot = SlotSize(mtu);
  auto b = OpenBind(d.listenPort);
  if (!b) return base::Fail("%w", b.error());
  d.bind = std::move(*b);
  d.up = true;
  auto now = Clock::now();
  for (auto& p : d.peers) {
    std::lock_guard pl(p->mu);
    p->lastSent = p->lastReceived = now;
    // A peer with a persistent keep-alive is greeted at once, so the tunnel
    // stands before the first packet wants through.
    if (p->persistentKeepalive > 0 && p->ep.Valid()) p->wantHandshake = true;
  }
  d.verbose(base::Sprintf("UDP port %d open, device up", int(d.bind->Port())));
  d.ctlThread = std::thread([&d] { d.control(); });
  d.udpThread = std::thread([&d] { d.udpLoop(); });
  d.tunThread = std::thread([&d] { d.tunLoop(); });
  return {};
}

void Device::Close() {
  auto& d = *d_;
  {
    std::lock_guard lk(d.cfgMu);
    if (d.closed) return;
    d.closed = true;
  }
  d.stop = true;
  if (d.bind) d.bind->Close();
  if (d.tun) d.tun->Close();
  d.wakeControl();
  for (auto* t : {&d.tunThread, &d.udpThread, &d.ctlThread})
    if (t->joinable()) t->join();
  for (auto& p : d.peers) d.clearSessions(*p);
  {
    std::lock_guard lk(d.idxMu);
    d.index.clear();
  }
  d.wipeKeys();
  d.verbose("device closed");
}

void Device::Impl::wipeKeys() {
  std::lock_guard lk(cfgMu);
  OPENSSL_cleanse(id.priv.data(), id.priv.size());
  haveKey = false;
  for (auto& p : peers) {
    std::lock_guard pl(p->mu);
    OPENSSL_cleanse(p->psk.data(), p->psk.size());
    p->hs = Handshake();  // the old one wipes its keys as it goes
    p->staged.clear();
  }
}

}  // namespace awg
