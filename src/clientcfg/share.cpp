#include "clientcfg/share.hpp"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "base/http.hpp"
#include "base/strings.hpp"
#include "clientcfg/clientcfg.hpp"

namespace clientcfg {

namespace {

std::string escape(std::string_view s) { return base::http::QueryEscape(s); }

// The host part of the link: IPv6 literals in brackets with their colons kept.
std::string escapeHost(std::string_view host) {
  // Splitting on ':' and escaping each piece keeps the colons literal, so "fe80::1%eth0" becomes
  // "[fe80::1%25eth0]".
  if (host.find(':') == std::string_view::npos) return escape(host);
  std::vector<std::string> parts = base::Split(host, ":");
  for (std::string& p : parts) p = escape(p);
  return "[" + base::Join(parts, ":") + "]";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes %XX sequences; a "%" without two hex digits after it is an error.
base::Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Bounds are checked before each read, so a "%" near the end fails instead of reading past the
    // text; "%4" at the end gives lo = -1. The error quotes at most three bytes.
    int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return base::Fail("неверный код %%XX в ссылке: %q", std::string(s.substr(i, 3)));
    out += static_cast<char>(hi * 16 + lo);
    // Together with the loop's ++i, this skips both hex digits: "%41" yields "A" and moves on
    // three bytes.
    i += 2;
  }
  return out;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Decodes a part that goes into the connection settings.
base::Result<std::string> field(std::string_view s) {
  auto v = unescape(s);
  if (!v) return v;
  // The check runs after decoding, so "%0A" is refused just like a raw line break.
  if (hasControl(*v)) return base::Fail("недопустимый символ в ссылке");
  return v;
}

base::Result<int> parsePort(std::string_view text) {
  if (text.empty()) return base::Fail("в ссылке нет порта");
  // Texts longer than five characters are refused before the loop, which keeps the value below
  // 100000 and the int from overflowing. Leading zeros within five digits pass, so "00443" is 443.
  if (text.size() > 5) return base::Fail("неверный порт в ссылке: %s", text);
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return base::Fail("неверный порт в ссылке: %s", text);
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return base::Fail("неверный порт в ссылке: %s", text);
  return port;
}

// Splits "host:port" or "[v6]:port"; the host is still encoded.
base::Result<std::pair<std::string_view, int>> splitHostPort(std::string_view hp) {
  std::string_view host;
  std::optional<std::string_view> portText;
  // "[::1]:443" gives host "::1" and port 443. "[::1]" alone has no port and fails below, and
  // anything other than ':' after ']' fails here.
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return base::Fail("неверный адрес сервера в ссылке: %s", hp);
    host = hp.substr(1, close - 1);
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return base::Fail("неверный адрес сервера в ссылке: %s", hp);
    if (!rest.empty()) portText = rest.substr(1);
  } else {
    // Without brackets the last colon splits. If the host part still holds a colon, the text is an
    // unbracketed IPv6 address and is refused. With no colon at all, the host is the whole text
    // and the missing port fails.
    size_t colon = hp.rfind(':');
    host = hp.substr(0, colon);
    if (colon != std::string_view::npos) {
      if (host.find(':') != std::string_view::npos)
        return base::Fail("IPv6-адрес в ссылке должен быть в квадратных скобках: %s", hp);
      portText = hp.substr(colon + 1);
    }
  }
  if (host.empty()) return base::Fail("в ссылке нет адреса сервера");
  if (!portText) return base::Fail("в ссылке нет порта");
  auto port = parsePort(*portText);
  if (!port) return base::Unexpected(port.error());
  // The host is a view into hp, so it stays valid only as long as the caller's link text.
  return std::make_pair(host, *port);
}

}  // namespace

base::Result<std::string> VLESSLink(const profile::Server& s) {
  if (!s.VLESS) return base::Fail("на сервере %s не настроен VLESS + REALITY", s.Host);
  const profile::VLESS& v = *s.VLESS;
  // Only the host, the port range, the UUID and the public key are required; an empty SNI or short
  // ID is still written.
  if (s.Host.empty() || v.Port < 1 || v.Port > 65535 || v.UUID.empty() || v.PublicKey.empty())
    return base::Fail("на сервере %s неполные параметры VLESS + REALITY", s.Host);

  std::string link = "vless://" + escape(v.UUID) + "@" + escapeHost(s.Host) + ":" + std::to_string(v.Port);
  link += "?encryption=none";
  link += "&flow=" + escape(v.Flow.empty() ? kDefaultFlow : std::string_view(v.Flow));
  link += "&security=reality";
  link += "&sni=" + escape(v.SNI);
  link += "&fp=" + escape(v.Fingerprint.empty() ? kDefaultFingerprint : std::string_view(v.Fingerprint));
  link += "&pbk=" + escape(v.PublicKey);
  link += "&sid=" + escape(v.ShortID);
  link += "&type=tcp";
  // The fragment is the profile name, or the host when the name is empty.
  link += "#" + escape(s.Name.empty() ? s.Host : s.Name);
  return link;
}

base::Result<VLESSShare> ParseVLESSLink(std::string_view link) {
  link = base::TrimSpace(link);
  size_t sep = link.find("://");
  if (sep == std::string_view::npos || !base::EqualFold(link.substr(0, sep), "vless"))
    return base::Fail("ссылка не vless://");
  std::string_view rest = link.substr(sep + 3);

  VLESSShare out;
  // The fragment is cut first so that '?', '@' or '/' inside a name cannot confuse later steps.
  // The name is only unescaped, so control characters in it are kept.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto name = unescape(rest.substr(hash + 1));
    if (!name) return base::Unexpected(name.error());
    out.Name = std::move(*name);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Some clients write an empty path: "vless://...:443/?...".
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    if (slash + 1 != rest.size()) return base::Fail("неверный путь в ссылке: %s", rest.substr(slash));
    rest = rest.substr(0, slash);
  }

  // The last '@' splits, so an '@' can sit in the UUID part but never in the host. "@host" with
  // nothing before it fails.
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos || at == 0) return base::Fail("в ссылке нет UUID");
  auto uuid = field(rest.substr(0, at));
  if (!uuid) return base::Unexpected(uuid.error());
  if (uuid->empty()) return base::Fail("в ссылке нет UUID");
  out.VLESS.UUID = std::move(*uuid);

  auto hp = splitHostPort(rest.substr(at + 1));
  if (!hp) return base::Unexpected(hp.error());
  auto host = field(hp->first);
  if (!host) return base::Unexpected(host.error());
  out.Host = std::move(*host);
  out.VLESS.Port = hp->second;

  std::map<std::string, std::string, std::less<>> params;
  // A pair without '=' gets an empty value. Keys are compared after decoding, so "sni" and "%73ni"
  // count as the same parameter and the second is refused.
  for (std::string_view pair : base::Split(query, "&")) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = field(pair.substr(0, eq));
    if (!key) return base::Unexpected(key.error());
    auto value = field(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return base::Unexpected(value.error());
    if (!params.emplace(*key, std::move(*value)).second)
      return base::Fail("параметр %s указан в ссылке дважды", *key);
  }
  // std::less<> lets the map be searched with a string_view. The lambda returns null for an absent
  // key, so an absent parameter and an empty one stay distinct.
  auto param = [&](std::string_view key) -> const std::string* {
    auto it = params.find(key);
    return it == params.end() ? nullptr : &it->second;
  };

  // security is required and checked first; encryption and type are checked only when present.
  const std::string* security = param("security");
  if (!security) return base::Fail("в ссылке нет параметра security=reality");
  if (*security != "reality") return base::Fail("ссылка не для REALITY: security=%s", *security);
  if (const std::string* enc = param("encryption"); enc && *enc != "none")
    return base::Fail("шифрование %s в ссылке не поддерживается", *enc);
  // "raw" is the proxy core's newer name of plain TCP.
  if (const std::string* type = param("type"); type && *type != "tcp" && *type != "raw")
    return base::Fail("транспорт %s в ссылке не поддерживается", *type);
  const std::string* pbk = param("pbk");
  if (!pbk || pbk->empty()) return base::Fail("в ссылке нет открытого ключа REALITY (pbk)");
  out.VLESS.PublicKey = *pbk;
  // Parameters such as spx or headerType do not concern this client.
  if (const std::string* v = param("flow")) out.VLESS.Flow = *v;
  if (const std::string* v = param("sni")) out.VLESS.SNI = *v;
  if (const std::string* v = param("fp")) out.VLESS.Fingerprint = *v;
  if (const std::string* v = param("sid")) out.VLESS.ShortID = *v;
  return out;
}

}  // namespace clientcfg
