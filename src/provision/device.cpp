// Device addition: one more AmneziaWG peer and/or VLESS client on a server
// that was set up before, and the profile for the new device.
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "base/timeutil.hpp"
#include "keys/keys.hpp"
#include "provision/state.hpp"

namespace provision {

namespace {

// Decodes one UTF-8 code point at s[i]; returns its length (1 for a broken byte).
size_t decode(std::string_view s, size_t i, char32_t* cp) {
  // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx
  // gives 4. A continuation byte or 0xF8 and above gives 0.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // An invalid lead byte or a truncated sequence yields U+FFFD and consumes one byte, so the scan
  // resumes at the next byte.
  if (n == 0 || i + n > s.size()) {
    *cp = 0xFFFD;
    return 1;
  }
  // The mask keeps the lead byte's payload bits. For "Ж" (D0 96): 0xD0 & 0x1F = 0x10, then (0x10
  // << 6) | (0x96 & 0x3F) = 0x416.
  char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; k++) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      *cp = 0xFFFD;
      return 1;
    }
    v = (v << 6) | (b & 0x3F);
  }
  *cp = v;
  return n;
}

// Allowed are ASCII letters, digits, '_', '.', '-', the Cyrillic range А–я (U+0410–U+044F), and
// Ё/ё.
bool tagChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || (c >= 0x0410 && c <= 0x044F) || c == 0x0401 || c == 0x0451;
}

constexpr const char* kAWGConf = "/etc/amnezia/amneziawg/awg0.conf";
constexpr const char* kXrayConf = "/usr/local/etc/xray/config.json";

}  // namespace

// Each run of disallowed code points collapses into one '-', and leading and trailing hyphens are
// removed. "  Мой телефон!! " becomes "Мой-телефон". The 32-item limit counts code points, not
// bytes, and is applied after the trimming.
std::string deviceTag(std::string_view name) {
  std::string_view s = base::TrimSpace(name);
  std::vector<std::string> cps;  // code points of the result, each as UTF-8
  bool inRun = false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode(s, i, &cp);
    if (tagChar(cp)) {
      cps.emplace_back(s.substr(i, n));
      inRun = false;
    } else if (!inRun) {
      cps.emplace_back("-");
      inRun = true;
    }
    i += n;
  }
  while (!cps.empty() && cps.front() == "-") cps.erase(cps.begin());
  while (!cps.empty() && cps.back() == "-") cps.pop_back();
  // An empty name or one made only of disallowed characters gives "device".
  if (cps.empty()) return "device";
  if (cps.size() > 32) cps.resize(32);
  std::string out;
  for (const auto& c : cps) out += c;
  return out;
}

base::Result<std::string> nextAWGAddress(std::string_view conf) {
  static const RE2 line("(?i)^\\s*AllowedIPs\\s*=([0-9./, \\t]*)$");
  std::set<std::string> taken{"10.8.0.0", "10.8.0.1"};
  for (const auto& raw : base::Split(conf, "\n")) {
    std::string l = raw;
    // Strips CR so that files with CRLF lines still match the regex.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    std::string list;
    if (!RE2::FullMatch(l, line, &list)) continue;
    for (const auto& item : base::Split(list, ",")) {
      std::string it = trim(item);
      auto slash = it.find('/');
      if (slash == std::string::npos) continue;
      std::string addr = it.substr(0, slash);
      long long bits = 0;
      // Entries without a prefix, with a prefix outside 0–32, or with a malformed dotted quad are
      // skipped, not treated as errors.
      if (!isNumber(it.substr(slash + 1), &bits) || bits < 0 || bits > 32) continue;
      auto parts = base::Split(addr, ".");
      bool ok = parts.size() == 4;
      for (const auto& p : parts) {
        long long v = -1;
        if (p.empty() || p.size() > 3 || !isNumber(p, &v) || v > 255) ok = false;
      }
      if (ok) taken.insert(addr);
    }
  }
  for (int i = 2; i <= 254; i++) {
    std::string a = base::Sprintf("10.8.0.%d", i);
    if (!taken.count(a)) return a + "/32";
  }
  return base::Fail("в сети 10.8.0.0/24 не осталось свободных адресов");
}

// The client goes into the first VLESS inbound that has object settings and whose port matches. An
// inbound without a numeric port, or a call with port 0, also matches. A missing or non-array
// clients list is replaced by an empty array, and an empty flow defaults to xtls-rprx-vision.
base::Result<std::string> addXrayClient(std::string_view conf, int port, const std::string& id,
                                        const std::string& flow, const std::string& email) {
  // Sorted keys and exact numbers: a plain (unordered) nlohmann document.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(conf);
  } catch (const std::exception& e) {
    return base::Fail("конфигурация Xray не читается: %w", base::Error(e.what()));
  }
  if (doc.is_object() && doc.contains("inbounds") && doc["inbounds"].is_array()) {
    for (auto& in : doc["inbounds"]) {
      if (!in.is_object() || in.value("protocol", nlohmann::json()) != "vless") continue;
      if (!in.contains("settings") || !in["settings"].is_object()) continue;
      if (in.contains("port") && in["port"].is_number() && port != 0 && in["port"] != port) continue;
      auto& settings = in["settings"];
      if (!settings.contains("clients") || !settings["clients"].is_array()) settings["clients"] = nlohmann::json::array();
      settings["clients"].push_back(
          {{"id", id}, {"flow", flow.empty() ? std::string("xtls-rprx-vision") : flow}, {"email", email}});
      return doc.dump(2);
    }
  }
  return base::Fail("в конфигурации Xray нет входящего VLESS на порту %d", port);
}

// A transport error is wrapped with what. A non-zero exit reports stderr, or stdout when stderr is
// blank. On success the command's stdout is returned.
base::Result<std::string> runCmd(const base::Context& ctx, Transport& t, const std::string& what,
                                 std::string_view command, std::string_view input) {
  auto r = t.Run(ctx, command, input);
  if (!r) return base::Unexpected(base::Errorf("%s: %w", what, r.error()));
  if (r->Code != 0) {
    std::string msg = trim(r->Stderr);
    if (msg.empty()) msg = trim(r->Stdout);
    return base::Fail("%s: код %d: %s", what, r->Code, msg);
  }
  return r->Stdout;
}

namespace {

// Reads the live config, picks the next free address, and generates a new X25519 key pair and
// preshared key. It then appends a peer block through the script and returns rec with only the
// client fields replaced.
base::Result<profile::AWG> addAWGPeer(const base::Context& ctx, Transport& t, const std::string& tag,
                                      journal::Journal* j, const profile::AWG& rec) {
  auto conf = runCmd(ctx, t, "чтение конфигурации", std::string("cat ") + kAWGConf, {});
  if (!conf) return base::Unexpected(conf.error());
  auto addr = nextAWGAddress(*conf);
  if (!addr) return base::Unexpected(addr.error());
  auto kp = keys::NewX25519();
  if (!kp) return base::Unexpected(kp.error());
  auto psk = keys::PresharedKey();
  if (!psk) return base::Unexpected(psk.error());
  std::string priv = base::Base64Encode(kp->Private), pub = base::Base64Encode(kp->Public);
  // The private key and PSK are registered as journal secrets before the command runs, so they are
  // known before any output is logged.
  if (j) {
    j->AddSecret(priv);
    j->AddSecret(*psk);
  }
  std::string block = "\n# QUARN: устройство " + tag + "\n[Peer]\nPublicKey = " + pub + "\nPresharedKey = " + *psk +
                      "\nAllowedIPs = " + *addr + "\n";
  std::string cmd = script("device-add-awg-peer.sh",
                           {{"CONFIG", kAWGConf}, {"PUBLIC_KEY", shellQuote(pub)}, {"ADDRESS", shellQuote(*addr)}});
  // Standard input carries the PSK on its first line, then the peer block to append.
  auto r = runCmd(ctx, t, "добавление участника", cmd, *psk + "\n" + block);
  if (!r) return base::Unexpected(r.error());
  profile::AWG out = rec;
  out.ClientPrivateKey = priv;
  out.PresharedKey = *psk;
  out.ClientAddress = *addr;
  if (j) j->Add(journal::kInfo, "DEVICE", "AmneziaWG: добавлен участник %s, адрес %s", tag, *addr);
  return out;
}

// Creates a new UUIDv4 for the device and adds it to the Xray config with the email "quarn-" plus
// the tag. The rewritten config is sent on stdin together with the port.
base::Result<profile::VLESS> addVLESSClient(const base::Context& ctx, Transport& t, const std::string& tag,
                                            journal::Journal* j, const profile::VLESS& rec) {
  auto conf = runCmd(ctx, t, "чтение конфигурации", std::string("cat ") + kXrayConf, {});
  if (!conf) return base::Unexpected(conf.error());
  auto id = keys::UUIDv4();
  if (!id) return base::Unexpected(id.error());
  if (j) j->AddSecret(*id);
  auto next = addXrayClient(*conf, rec.Port, *id, rec.Flow, "quarn-" + tag);
  if (!next) return base::Unexpected(next.error());
  std::string cmd = script("device-add-xray-client.sh", {{"CONFIG", kXrayConf}, {"PORT", std::to_string(rec.Port)}});
  auto r = runCmd(ctx, t, "обновление Xray", cmd, *next);
  if (!r) return base::Unexpected(r.error());
  profile::VLESS out = rec;
  out.UUID = *id;
  if (j) j->Add(journal::kInfo, "DEVICE", "VLESS: добавлен клиент %s", tag);
  return out;
}

}  // namespace

// Needs at least one protocol and dials once. AmneziaWG is added before VLESS; if VLESS then
// fails, the error says the AmneziaWG peer already exists on the server. Name uses the raw name,
// while server-side labels use the tag.
base::Result<profile::Server> AddDevice(const base::Context& ctx, DialFunc dial, const std::string& name,
                                        journal::Journal* j, const profile::Server& s) {
  if (!s.AWG && !s.VLESS) return base::Fail("у сервера нет ни AmneziaWG, ни VLESS");
  std::string tag = deviceTag(name);
  auto t = dial(ctx);
  if (!t) return base::Unexpected(t.error());
  // The destructor closes the transport on every return path, and its error is ignored.
  struct Closer {
    Transport& t;
    ~Closer() { (void)t.Close(); }
  } closer{**t};
  profile::Server out = s;
  out.CreatedAt = base::Time::Now().UTC();
  out.Name = s.Host + " · " + name;
  bool peerAdded = false;
  if (s.AWG) {
    auto a = addAWGPeer(ctx, **t, tag, j, *s.AWG);
    if (!a) return base::Fail("AmneziaWG: %w", a.error());
    out.AWG = *a;
    peerAdded = true;
  }
  if (s.VLESS) {
    auto v = addVLESSClient(ctx, **t, tag, j, *s.VLESS);
    if (!v) {
      if (peerAdded) return base::Fail("VLESS: %w (участник AmneziaWG для устройства уже добавлен)", v.error());
      return base::Fail("VLESS: %w", v.error());
    }
    out.VLESS = *v;
  }
  return out;
}

}  // namespace provision
