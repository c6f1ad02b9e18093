/*
 * Builds two client configurations from a server profile. Xray assembles the proxy core's JSON as
 * nested J values: a TUN inbound, four outbounds (proxy, direct, block, dns-out), the core's DNS
 * module and the rule list from rules(). It then sorts every object's keys and dumps the result
 * with two-space indentation. AWG renders the AmneziaWG text from ordered name/value pairs and
 * refuses any value holding a control character. Each function fails when the profile lacks the
 * part it needs.
 */
#include "clientcfg/clientcfg.hpp"

#include <algorithm>

#include "base/format.hpp"

namespace clientcfg {

using base::json::J;

namespace {

// The same value with the members of every object in byte order of their names.
J sortKeys(const J& j) {
  // Arrays keep their element order; only objects nested inside them are reordered. Scalars come
  // back unchanged.
  if (j.is_array()) {
    J out = J::array();
    for (const auto& e : j) out.push_back(sortKeys(e));
    return out;
  }
  if (!j.is_object()) return j;
  std::vector<std::string> names;
  for (const auto& [k, v] : j.items()) names.push_back(k);
  // std::sort on std::string compares bytes, so "Z" sorts before "a" and "outboundTag" before
  // "port".
  std::sort(names.begin(), names.end());
  J out = J::object();
  for (const auto& k : names) out[k] = sortKeys(j.at(k));
  return out;
}

J strings(const std::vector<std::string>& v) {
  J a = J::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

J rule(J match, const char* outbound) {
  // The match object is taken by value so callers can pass brace lists; every rule gets type
  // "field" plus its outbound tag.
  match["type"] = "field";
  match["outboundTag"] = outbound;
  return match;
}

// The DNS outbound: the core's own DNS module answers the A and AAAA
// questions caught on port 53; it would answer every other type empty, so
// TXT questions (the resolver check of the IP analysis) go on as they are to
// 1.1.1.1, through the server.
J dnsOut() {
  return {{"tag", "dns-out"},
          {"protocol", "dns"},
          {"settings",
           {{"rewriteAddress", "1.1.1.1"},
            {"rewritePort", 53},
            {"rules", J::array({{{"action", "direct"}, {"qType", "16"}}})}}},
          {"proxySettings", {{"tag", "proxy"}}}};
}

}  // namespace

// Order matters. The last rule sends all TCP and UDP of the tun inbound to the proxy, so the
// exceptions above it (DNS, QUIC, multicast, private ranges) must come first. The first rule sends
// the DNS module's own upstream queries through the proxy.
J rules() {
  const J tun = J::array({"tun"});
  J r = J::array();
  r.push_back(rule({{"inboundTag", J::array({"dns-module"})}}, "proxy"));
  r.push_back(rule({{"inboundTag", tun}, {"port", "53"}}, "dns-out"));
  // UDP to port 443, which is QUIC, is dropped from the tun.
  r.push_back(rule({{"inboundTag", tun}, {"network", "udp"}, {"port", "443"}}, "block"));
  r.push_back(rule({{"inboundTag", tun},
                    {"ip", J::array({"224.0.0.0/4", "255.255.255.255/32", "ff00::/8", "fe80::/10"})}},
                   "block"));
  // Private, loopback and link-local IPv4 ranges, plus IPv6 unique-local and loopback, bypass the
  // proxy. IPv6 link-local and multicast were already blocked by the rule above.
  r.push_back(rule({{"inboundTag", tun},
                    {"ip", J::array({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "127.0.0.0/8",
                                     "fc00::/7", "::1/128"})}},
                   "direct"));
  r.push_back(rule({{"inboundTag", tun}, {"network", "tcp,udp"}}, "proxy"));
  return r;
}

base::Result<std::string> Xray(const profile::Server& s, const XrayOptions& opt) {
  if (!s.VLESS) return base::Fail("на сервере %s не настроен VLESS + REALITY", s.Host);
  const profile::VLESS& v = *s.VLESS;

  // An empty log level means "info"; the log file keys appear only when they are set.
  J log = {{"loglevel", opt.LogLevel.empty() ? "info" : opt.LogLevel}};
  if (!opt.AccessLog.empty()) log["access"] = opt.AccessLog;
  if (!opt.ErrorLog.empty()) log["error"] = opt.ErrorLog;

  J gateway = J::array({"172.19.0.1/30"});
  J routes = opt.SplitDefault ? J::array({"0.0.0.0/1", "128.0.0.0/1"}) : J::array({"0.0.0.0/0"});
  if (!opt.IPv4Only) {
    gateway.push_back("fdfe:dcba:9876::1/126");
    if (opt.SplitDefault) {
      routes.push_back("::/1");
      routes.push_back("8000::/1");
    } else {
      routes.push_back("::/0");
    }
  }
  // With routeOnly, the routing rules see the sniffed domain while the connection keeps its
  // original destination.
  J tun = {
      {"tag", "tun"},
      {"protocol", "tun"},
      {"port", 0},
      {"settings",
       {
           {"name", opt.TunName.empty() ? "quarn0" : opt.TunName},
           {"mtu", opt.MTU == 0 ? 1500 : opt.MTU},
           {"gateway", gateway},
           {"dns", opt.DNS.empty() ? J::array({"1.1.1.1", "8.8.8.8"}) : strings(opt.DNS)},
           {"autoSystemRoutingTable", routes},
           {"autoOutboundsInterface", "auto"},
           {"desc", "QUARN VPN"},
           {"autoSystemWfpBlockLeak", J::array({"dns", "misconfigtun"})},
       }},
      {"sniffing", {{"enabled", true}, {"destOverride", J::array({"http", "tls", "quic"})}, {"routeOnly", true}}},
  };

  // An empty flow or fingerprint falls back to the header constants, the same defaults the share
  // link writes.
  J user = {{"id", v.UUID}, {"encryption", "none"}, {"flow", v.Flow.empty() ? kDefaultFlow : v.Flow}};
  J proxy = {
      {"tag", "proxy"},
      {"protocol", "vless"},
      {"settings", {{"vnext", J::array({{{"address", s.Host}, {"port", v.Port}, {"users", J::array({user})}}})}}},
      {"streamSettings",
       {{"network", "raw"},
        {"security", "reality"},
        {"realitySettings",
         {{"serverName", v.SNI},
          {"fingerprint", v.Fingerprint.empty() ? kDefaultFingerprint : v.Fingerprint},
          {"publicKey", v.PublicKey},
          {"shortId", v.ShortID}}}}},
  };

  J cfg = {
      {"log", log},
      {"inbounds", J::array({tun})},
      {"outbounds", J::array({proxy,
                              {{"tag", "direct"}, {"protocol", "freedom"}},
                              {{"tag", "block"}, {"protocol", "blackhole"}},
                              dnsOut()})},
      {"dns",
       {{"servers", J::array({"1.1.1.1", "8.8.8.8"})},
        {"queryStrategy", opt.IPv4Only ? "UseIPv4" : "UseIP"},
        {"tag", "dns-module"}}},
      {"routing", {{"domainStrategy", "AsIs"}, {"rules", rules()}}},
  };
  return base::json::Dump(sortKeys(cfg), 2);
}

namespace {

// A value that would break out of its line (or hide in it) could add lines
// of its own to the configuration; such values are refused.
bool plainValue(std::string_view v) {
  // Any byte below 0x20, or equal to 0x7f, fails the check. Bytes of 0x80 and above (UTF-8) pass,
  // because each char is cast to unsigned first.
  return std::none_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

base::Result<std::string> AWG(const profile::Server& s, const std::vector<std::string>& allowed, int keepaliveSec) {
  if (!s.AWG) return base::Fail("на сервере %s не настроен AmneziaWG", s.Host);
  const profile::AWG& a = *s.AWG;
  if (auto r = a.Obf.Validate(); !r) return base::Unexpected(r.error());

  // Defaults are two DNS servers, all IPv4 and IPv6 networks, and MTU 1280 when the profile's MTU
  // is 0.
  const std::vector<std::string> dns = a.DNS.empty() ? std::vector<std::string>{"1.1.1.1", "1.0.0.1"} : a.DNS;
  const std::vector<std::string> nets = allowed.empty() ? std::vector<std::string>{"0.0.0.0/0", "::/0"} : allowed;
  // An IPv6 host is bracketed for the endpoint: host 2001:db8::1 with port 51820 gives Endpoint =
  // [2001:db8::1]:51820.
  const std::string host = s.Host.find(':') != std::string::npos ? "[" + s.Host + "]" : s.Host;

  std::vector<std::pair<std::string, std::string>> iface = {
      {"PrivateKey", a.ClientPrivateKey},
      {"Address", a.ClientAddress},
      {"DNS", join(dns, ", ")},
      {"MTU", std::to_string(a.MTU == 0 ? 1280 : a.MTU)},
      {"Jc", std::to_string(a.Obf.Jc)},
      {"Jmin", std::to_string(a.Obf.Jmin)},
      {"Jmax", std::to_string(a.Obf.Jmax)},
      {"S1", std::to_string(a.Obf.S1)},
      {"S2", std::to_string(a.Obf.S2)},
      {"H1", std::to_string(a.Obf.H1)},
      {"H2", std::to_string(a.Obf.H2)},
      {"H3", std::to_string(a.Obf.H3)},
      {"H4", std::to_string(a.Obf.H4)},
  };
  std::vector<std::pair<std::string, std::string>> peer = {{"PublicKey", a.ServerPublicKey}};
  // PresharedKey appears only when set; the peer keys keep this order in the text.
  if (!a.PresharedKey.empty()) peer.emplace_back("PresharedKey", a.PresharedKey);
  peer.emplace_back("Endpoint", host + ":" + std::to_string(a.Port));
  peer.emplace_back("AllowedIPs", join(nets, ", "));
  peer.emplace_back("PersistentKeepalive", std::to_string(keepaliveSec <= 0 ? 25 : keepaliveSec));

  std::string out = "[Interface]\n";
  // Both sections go through one loop, so the control-character check covers every value. The
  // first bad value aborts the whole text, and the error names its key.
  for (const auto* part : {&iface, &peer}) {
    if (part == &peer) out += "\n[Peer]\n";
    for (const auto& [name, value] : *part) {
      if (!plainValue(value)) return base::Fail("AmneziaWG: недопустимый символ в значении %s", name);
      out += name + " = " + value + "\n";
    }
  }
  return out;
}

}  // namespace clientcfg
