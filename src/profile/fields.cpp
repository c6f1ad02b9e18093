// The form of each text field of a server record, for records that come from
// outside the program (imported files): whatever reaches the journal, the
// page, the SSH client or the tunnel has the shape set-up would have given it.
#include <cstdint>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "profile/profile.hpp"

namespace profile {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Dotted quad with decimal parts 0..255 and no leading zeros.
bool isIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && isDigit(s[i])) v = v * 10 + (s[i++] - '0');
    size_t n = i - start;
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[start] == '0')) return false;
    // The fourth part must end the string, so "1.2.3.4.5" fails; text ending after three parts
    // fails at the dot test below.
    if (++parts == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

// Groups of 1..4 hex digits separated by ":", at most one "::", optionally
// ending in a dotted quad; eight groups in all (a quad counts as two).
bool isIPv6(std::string_view s) {
  if (s.size() < 2 || s.size() > 45) return false;
  size_t gap = s.find("::");
  // A second "::" is refused; searching from gap + 1 also catches ":::", whose overlapping pairs
  // both match.
  if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) return false;
  auto groups = [](std::string_view part, int& count, bool last) {
    if (part.empty()) return true;
    size_t i = 0;
    while (true) {
      size_t end = part.find(':', i);
      std::string_view g = part.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      if (end == std::string_view::npos && last && g.find('.') != std::string_view::npos) {
        if (!isIPv4(g)) return false;
        count += 2;
        return true;
      }
      if (g.empty() || g.size() > 4) return false;
      for (char c : g)
        if (!isHex(c)) return false;
      ++count;
      if (end == std::string_view::npos) return true;
      i = end + 1;
    }
  };
  int count = 0;
  // Without "::" exactly eight groups are needed; with it fewer than eight. "::1" counts 1 and
  // passes, "::" counts 0 and passes, and "1:2:3:4:5:6:7::8" counts 8 and fails.
  if (gap == std::string_view::npos) return groups(s, count, true) && count == 8;
  return groups(s.substr(0, gap), count, false) && groups(s.substr(gap + 2), count, true) && count < 8;
}

// Labels of letters, digits and hyphens (not at either end), 1..63 each,
// joined by dots; 253 characters at most.
bool isHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t i = 0;
  // The loop runs once past the last dot, so a leading, trailing or doubled dot yields an empty
  // label and fails; after the last label i becomes size + 1.
  while (i <= s.size()) {
    size_t end = s.find('.', i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view l = s.substr(i, end - i);
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
    for (char c : l)
      if (!isAlnum(c) && c != '-') return false;
    i = end + 1;
  }
  return true;
}

// Text for people: valid UTF-8 of at most max code points, without control
// characters (C0, DEL, C1) or line and paragraph separators.
bool isPlainText(std::string_view s, size_t max) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    // The lead byte gives the sequence length; a stray continuation byte or a byte from 0xF8 up is
    // refused.
    if (c < 0x80) cp = c, n = 1;
    else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, n = 2;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, n = 3;
    else if ((c & 0xF8) == 0xF0) cp = c & 0x07, n = 4;
    else return false;
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Overlong forms fail the per-length minimum: C0 80 decodes to 0, below 0x80 for two bytes.
    // Surrogates and values above 0x10FFFF fail too.
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Tab, newline and carriage return are below 0x20, so multi-line text is refused.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return false;
    i += n;
    // Counting after each code point allows exactly max of them: with max 200, the 201st fails,
    // however many bytes each takes.
    if (++count > max) return false;
  }
  return true;
}

// A key of 32 bytes in the given base64 form and exact length.
bool isKey(std::string_view s, base::B64 enc, size_t len) {
  // 32 bytes in padded standard base64 take 44 characters, so the length is checked before
  // decoding.
  if (s.size() != len) return false;
  auto raw = base::Base64Decode(s, enc);
  return raw && raw->size() == 32;
}

bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Dashes at 8, 13, 18 and 23 give the 8-4-4-4-12 layout; elsewhere hex digits of either case
    // pass, the version digit included.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

// "10.8.0.2" or "10.8.0.2/32".
bool isIPv4Prefix(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return isIPv4(s);
  std::string_view bits = s.substr(slash + 1);
  // One or two digits, at most 32: "/32" and "/07" pass, "/33" and "/" fail.
  if (bits.empty() || bits.size() > 2) return false;
  int v = 0;
  for (char c : bits) {
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  return v <= 32 && isIPv4(s.substr(0, slash));
}

// The one-argument form leaves the value out of the message; CheckFields uses it for the UUID,
// keys and short id.
std::unexpected<base::Error> bad(const char* field) { return base::Fail("в профиле неверное поле %s", field); }
std::unexpected<base::Error> bad(const char* field, std::string_view value) {
  return base::Fail("в профиле неверное поле %s: %q", field, value);
}

}  // namespace

base::Result<void> CheckHost(std::string_view host) {
  if (isIPv4(host) || isIPv6(host) || isHostName(host)) return {};
  return base::Fail("неверный адрес сервера %q: нужен IP-адрес или имя хоста", host);
}

// Shape checks come first and Server::Validate last, so a well-formed record can still fail for
// missing parts; the first failure is returned.
base::Result<void> CheckFields(const Server& s) {
  if (s.Host.empty()) return base::Fail("не указан адрес сервера");
  if (auto r = CheckHost(s.Host); !r) return r;
  if (!s.ID.empty()) {
    // An empty ID passes; otherwise up to 64 letters, digits, '-', '_' and '.'.
    bool ok = s.ID.size() <= 64;
    for (char c : s.ID) ok = ok && (isAlnum(c) || c == '-' || c == '_' || c == '.');
    if (!ok) return bad("id", s.ID);
  }
  if (!isPlainText(s.Name, 200)) return bad("name", s.Name);
  // An empty host key passes; at most 512 characters.
  bool hostKey = s.HostKey.size() <= 512;
  for (char c : s.HostKey) hostKey = hostKey && c >= 0x20 && c < 0x7f;  // printable ASCII
  if (!hostKey) return bad("hostKey", s.HostKey);
  if (!s.Preferred.empty() && s.Preferred != kVLESSReality && s.Preferred != kAmneziaWG)
    return bad("preferred", s.Preferred);
  if (s.VLESS) {
    const auto& v = *s.VLESS;
    if (!isUUID(v.UUID)) return bad("vless.uuid");
    bool pk = !v.PublicKey.empty() && v.PublicKey.size() <= 64;  // URL-safe base64
    for (char c : v.PublicKey) pk = pk && (isAlnum(c) || c == '-' || c == '_' || c == '=');
    if (!pk) return bad("vless.publicKey");
    // Empty passes; otherwise an even count of hex digits up to 16, as ShortID(1..8) produces.
    bool sid = v.ShortID.size() <= 16 && v.ShortID.size() % 2 == 0;
    for (char c : v.ShortID) sid = sid && isHex(c);
    if (!sid) return bad("vless.shortId");
    if (!isHostName(v.SNI)) return bad("vless.sni", v.SNI);
    bool flow = v.Flow.size() <= 32;
    for (char c : v.Flow) flow = flow && (isAlnum(c) || c == '-');
    if (!flow) return bad("vless.flow", v.Flow);
    bool fp = v.Fingerprint.size() <= 16;
    for (char c : v.Fingerprint) fp = fp && isAlnum(c);
    if (!fp) return bad("vless.fingerprint", v.Fingerprint);
  }
  if (s.AWG) {
    const auto& a = *s.AWG;
    // Both keys are required as 44-character standard base64 of 32 bytes; the preshared key may be
    // empty but is checked the same way when present.
    if (!isKey(a.ServerPublicKey, base::B64::Std, 44)) return bad("awg.serverPublicKey");
    if (!isKey(a.ClientPrivateKey, base::B64::Std, 44)) return bad("awg.clientPrivateKey");
    if (!a.PresharedKey.empty() && !isKey(a.PresharedKey, base::B64::Std, 44)) return bad("awg.presharedKey");
    if (!isIPv4Prefix(a.ClientAddress)) return bad("awg.clientAddress", a.ClientAddress);
    // Each entry must be a bare address without a prefix; an empty list passes.
    for (const auto& d : a.DNS)
      if (!isIPv4(d) && !isIPv6(d)) return bad("awg.dns", d);
  }
  return s.Validate();
}

}  // namespace profile
