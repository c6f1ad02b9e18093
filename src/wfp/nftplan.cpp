#include "wfp/nftplan.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/format.hpp"
#include "base/strings.hpp"

namespace wfp::nft {

const std::vector<std::string_view> kLocalNetworks4{"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                                    "169.254.0.0/16", "224.0.0.0/4",   "255.255.255.255"};
const std::vector<std::string_view> kLocalNetworks6{"fc00::/7", "fe80::/10", "ff00::/8"};

namespace {

std::string set(const std::vector<std::string>& items) { return "{ " + base::Join(items, ", ") + " }"; }

std::string set(const std::vector<std::string_view>& items) {
  return set(std::vector<std::string>(items.begin(), items.end()));
}

std::string groupMatch(const Group& g) { return base::Sprintf("socket cgroupv2 level %d \"%s\"", g.level, g.path); }

// Sockets that predate their group, in one direction: out matches packets
// they send, in packets they receive.
void flowRules(const std::vector<Flow>& flows, bool out, const std::string& verdict, std::vector<std::string>& rules) {
  std::vector<std::string> ports, v4, v6;
  for (const auto& f : flows) {
    std::string proto = f.tcp ? "tcp" : "udp";
    if (f.remote.empty()) {
      ports.push_back(base::Sprintf("%s . %d", proto, f.localPort));
      continue;
    }
    auto& to = f.v6 ? v6 : v4;
    if (out)
      to.push_back(base::Sprintf("%s . %s . %d . %d", proto, f.remote, f.localPort, f.remotePort));
    else
      to.push_back(base::Sprintf("%s . %s . %d . %d", proto, f.remote, f.remotePort, f.localPort));
  }
  std::string mine = out ? "th sport" : "th dport";
  if (!ports.empty()) rules.push_back(base::Sprintf("meta l4proto . %s %s %s", mine, set(ports), verdict));
  std::string peer = out ? "daddr" : "saddr";
  if (!v4.empty())
    rules.push_back(base::Sprintf("meta l4proto . ip %s . th sport . th dport %s %s", peer, set(v4), verdict));
  if (!v6.empty())
    rules.push_back(base::Sprintf("meta l4proto . ip6 %s . th sport . th dport %s %s", peer, set(v6), verdict));
}

// The rules of one direction, first match wins: the permits of the program,
// loopback, address configuration and the tunnels; then the blocks of DNS and
// the protected programs outside the tunnel; then, with the kill switch, the
// local networks and nothing else.
std::vector<std::string> chainRules(const Plan& p, bool out) {
  std::vector<std::string> r;
  if (!out) {
    // Only new incoming traffic is judged; replies belong to traffic that
    // this chain's output side let out.
    r.push_back("ct state established,related accept");
  }
  if (p.self) r.push_back(groupMatch(*p.self) + " accept");
  flowRules(p.ownFlows, out, "accept", r);
  r.push_back(out ? "meta oiftype loopback accept" : "meta iiftype loopback accept");
  if (out) {
    r.push_back("meta nfproto ipv4 udp sport 68 udp dport 67 accept");
    r.push_back("meta nfproto ipv6 udp sport 546 udp dport 547 ip6 daddr ff02::1:2 accept");
  } else {
    r.push_back("meta nfproto ipv4 udp sport 67 udp dport 68 accept");
    r.push_back("meta nfproto ipv6 udp sport 547 udp dport 546 accept");
  }
  r.push_back("icmpv6 type { 130-137, 143 } icmpv6 code 0 accept");
  if (!p.tunnels.empty()) {
    std::vector<std::string> idx;
    for (uint64_t t : p.tunnels) idx.push_back(std::to_string(t));
    r.push_back(base::Sprintf("meta %s %s accept", out ? "oif" : "iif", set(idx)));
  }
  // Outgoing, a blocked connection fails at once, as it does on Windows
  // (a dropped SYN would leave the program waiting for its time-out).
  std::string block = out ? "jump block" : "drop";
  if (p.blockDNS && out) r.push_back("meta l4proto { tcp, udp } th dport { 53, 853 } " + block);
  if (p.apps) r.push_back(groupMatch(*p.apps) + " " + block);
  // Only connections: a local port alone might be another program's as well.
  std::vector<Flow> conns;
  for (const auto& f : p.appFlows)
    if (!f.remote.empty()) conns.push_back(f);
  flowRules(conns, out, block, r);
  if (p.killSwitch) {
    std::string peer = out ? "daddr" : "saddr";
    r.push_back(base::Sprintf("ip %s %s accept", peer, set(kLocalNetworks4)));
    r.push_back(base::Sprintf("ip6 %s %s accept", peer, set(kLocalNetworks6)));
    r.push_back(block);
  }
  return r;
}

// Mount points in mountinfo escape blanks and backslashes as octal.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

int depth(std::string_view path) {
  int n = 0;
  for (const auto& part : base::Split(path, "/"))
    if (!part.empty()) ++n;
  return n;
}

bool hexValue(std::string_view s, uint64_t& v) {
  if (s.empty() || s.size() > 16) return false;
  v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return true;
}

// "0100007F:0277" (the address as the kernel's words in this machine's byte
// order) → address bytes and port.
bool hexEndpoint(std::string_view s, bool v6, uint8_t (&addr)[16], uint16_t& port) {
  size_t colon = s.find(':');
  size_t words = v6 ? 4 : 1;
  if (colon != words * 8) return false;
  for (size_t w = 0; w < words; ++w) {
    uint64_t v;
    if (!hexValue(s.substr(w * 8, 8), v)) return false;
    uint32_t word = static_cast<uint32_t>(v);
    std::memcpy(addr + w * 4, &word, 4);
  }
  uint64_t p;
  if (!hexValue(s.substr(colon + 1), p) || p > 0xffff) return false;
  port = static_cast<uint16_t>(p);
  return true;
}

std::string formatAddr(const uint8_t* a, bool v6) {
  if (!v6) return base::Sprintf("%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  std::vector<std::string> groups;
  for (int i = 0; i < 16; i += 2) groups.push_back(base::Sprintf("%x", a[i] * 256 + a[i + 1]));
  return base::Join(groups, ":");
}

// The forwarded traffic: what this machine routes for others (containers,
// virtual machines, a shared connection). Through the tunnels it passes; DNS
// outside them is blocked as the program's own is, the LAN's resolver
// included (before conntrack's verdict, so that a question flow from before
// the VPN does not go on). With the kill switch the rest stays between local
// networks; replies pass and anything else is refused like the program's own
// blocked traffic.
std::vector<std::string> forwardRules(const Plan& p) {
  std::vector<std::string> r;
  if (!p.tunnels.empty()) {
    std::vector<std::string> idx;
    for (uint64_t t : p.tunnels) idx.push_back(std::to_string(t));
    r.push_back(base::Sprintf("meta oif %s accept", set(idx)));
    r.push_back(base::Sprintf("meta iif %s accept", set(idx)));
  }
  if (p.blockDNS) r.push_back("meta l4proto { tcp, udp } th dport { 53, 853 } jump block");
  if (!p.killSwitch) return r;
  r.push_back("ct state established,related accept");
  r.push_back(base::Sprintf("ip saddr %s ip daddr %s accept", set(kLocalNetworks4), set(kLocalNetworks4)));
  r.push_back(base::Sprintf("ip6 saddr %s ip6 daddr %s accept", set(kLocalNetworks6), set(kLocalNetworks6)));
  r.push_back("jump block");
  return r;
}

}  // namespace

std::string Batch(const Plan& plan) {
  std::string t = base::Sprintf("%s %s", kFamily, kTable);
  std::string b;
  b += "add table " + t + " { flags owner; }\n";
  b += "flush table " + t + "\n";
  // The outgoing block: TCP is answered with a reset (the program sees
  // "connection refused"), everything else dropped (the send fails with
  // "operation not permitted").
  b += base::Sprintf("add chain %s block\n", t);
  b += base::Sprintf("add rule %s block meta l4proto tcp reject with tcp reset\n", t);
  b += base::Sprintf("add rule %s block drop\n", t);
  for (bool out : {true, false}) {
    const char* chain = out ? "output" : "input";
    b += base::Sprintf("add chain %s %s { type filter hook %s priority 0; policy accept; }\n", t, chain, chain);
    for (const auto& r : chainRules(plan, out)) b += base::Sprintf("add rule %s %s %s\n", t, chain, r);
  }
  if (plan.killSwitch || plan.blockDNS) {
    b += base::Sprintf("add chain %s forward { type filter hook forward priority 0; policy accept; }\n", t);
    for (const auto& r : forwardRules(plan)) b += base::Sprintf("add rule %s forward %s\n", t, r);
  }
  return b;
}

std::string OneLineError(std::string_view text) {
  auto lines = base::Split(text, "\n");
  std::vector<std::string> errs;
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t at = lines[i].find("Error: ");
    if (at == std::string::npos) continue;
    std::string e = lines[i].substr(at + 7);
    if (i + 1 < lines.size() && lines[i + 1].find("Error: ") == std::string::npos &&
        !base::TrimSpace(lines[i + 1]).empty())
      e += ": " + std::string(base::TrimSpace(lines[i + 1]));
    errs.push_back(e);
  }
  if (!errs.empty()) return base::Join(errs, "; ");
  std::string t(base::TrimSpace(text));
  for (char& c : t)
    if (c == '\n') c = ' ';
  return t.empty() ? "ошибка без текста" : t;
}

namespace {

// One line of mountinfo: "ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER".
struct MountLine {
  std::string id, parent, root, point, type;
  bool readOnly = false;
};

bool hasOption(std::string_view options, std::string_view name) {
  for (const auto& o : base::Split(options, ","))
    if (o == name) return true;
  return false;
}

std::vector<MountLine> mountLines(std::string_view mountinfo) {
  std::vector<MountLine> out;
  for (const auto& line : base::Split(mountinfo, "\n")) {
    auto f = fields(line);
    size_t dash = 0;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash < 6 || dash + 1 >= f.size()) continue;
    MountLine m{std::string(f[0]), std::string(f[1]), unescape(f[3]), unescape(f[4]), std::string(f[dash + 1])};
    m.readOnly = hasOption(f[5], "ro") || (dash + 3 < f.size() && hasOption(f[dash + 3], "ro"));
    out.push_back(std::move(m));
  }
  return out;
}

// True when place is at or below dir.
bool atOrBelow(std::string_view place, std::string_view dir) {
  if (dir == "/" || place == dir) return true;
  return place.size() > dir.size() && base::HasPrefix(place, dir) && place[dir.size()] == '/';
}

// True when a path to the mount reaches it: every other mount on its place
// or on a folder above it is one of the mounts it sits on.
bool visible(const std::vector<MountLine>& all, size_t i) {
  std::vector<size_t> beneath;  // the mounts it sits on, nearest first
  std::string parent = all[i].parent;
  for (size_t steps = 0; steps < all.size(); ++steps) {
    auto it = std::find_if(all.begin(), all.end(), [&](const MountLine& m) { return m.id == parent; });
    if (it == all.end()) break;
    size_t k = static_cast<size_t>(it - all.begin());
    if (std::find(beneath.begin(), beneath.end(), k) != beneath.end()) break;
    beneath.push_back(k);
    parent = it->parent;
  }
  for (size_t j = 0; j < all.size(); ++j) {
    if (j == i || !atOrBelow(all[i].point, all[j].point)) continue;
    if (std::find(beneath.begin(), beneath.end(), j) == beneath.end()) return false;
  }
  return true;
}

}  // namespace

std::vector<Cgroup2Mount> Cgroup2Mounts(std::string_view mountinfo) {
  auto all = mountLines(mountinfo);
  std::vector<Cgroup2Mount> usual, other;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& l = all[i];
    if (l.type != "cgroup2" || l.readOnly || !visible(all, i)) continue;
    Cgroup2Mount m{l.point, l.root};
    (m.point == "/sys/fs/cgroup" || m.point == "/sys/fs/cgroup/unified" ? usual : other).push_back(std::move(m));
  }
  usual.insert(usual.end(), other.begin(), other.end());
  return usual;
}

std::optional<Cgroup2Mount> FindCgroup2(std::string_view mountinfo) {
  auto all = Cgroup2Mounts(mountinfo);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::string V2Group(std::string_view procCgroup) {
  for (const auto& line : base::Split(procCgroup, "\n"))
    if (base::HasPrefix(line, "0::")) return std::string(base::TrimSpace(std::string_view(line).substr(3)));
  return "";
}

Group NameGroup(const Cgroup2Mount& m, std::string_view dir) {
  std::string_view rel = dir.substr(std::min(dir.size(), m.point.size()));
  Group g;
  g.level = depth(m.root) + depth(rel);
  constexpr std::string_view kBase = "/sys/fs/cgroup";
  std::string_view d = dir;
  if (d == kBase)
    g.path = "";
  else if (base::HasPrefix(d, std::string(kBase) + "/"))
    g.path = std::string(d.substr(kBase.size() + 1));
  else
    g.path = "../../.." + std::string(d);
  return g;
}

std::vector<Flow> ParseSockets(std::string_view table, bool tcp, bool v6, const std::vector<uint64_t>& inodes) {
  std::vector<Flow> out;
  bool header = true;
  for (const auto& line : base::Split(table, "\n")) {
    if (header) {
      header = false;
      continue;
    }
    auto f = fields(line);
    // sl local rem st queues timer retr uid timeout inode ...
    if (f.size() < 10) continue;
    uint64_t inode = 0;
    std::string in(f[9]);
    char* end = nullptr;
    inode = std::strtoull(in.c_str(), &end, 10);
    if (!end || *end || inode == 0) continue;
    bool mine = false;
    for (uint64_t i : inodes) mine = mine || i == inode;
    if (!mine) continue;
    Flow fl;
    fl.tcp = tcp;
    uint8_t la[16]{}, ra[16]{};
    uint16_t lp = 0, rp = 0;
    if (!hexEndpoint(f[1], v6, la, lp) || !hexEndpoint(f[2], v6, ra, rp)) continue;
    bool v6wire = v6;
    const uint8_t* l = la;
    const uint8_t* r = ra;
    // A dual-stack socket talking IPv4 shows ::ffff:a.b.c.d; on the wire it is IPv4.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (v6 && std::memcmp(ra, mapped, 12) == 0) {
      v6wire = false;
      l = la + 12;
      r = ra + 12;
    }
    // Loopback traffic passes anyway.
    if ((!v6wire && l[0] == 127) || (v6wire && std::memcmp(l, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16) == 0))
      continue;
    fl.v6 = v6wire;
    fl.local = formatAddr(l, v6wire);
    fl.localPort = lp;
    bool unconnected = rp == 0;
    if (!unconnected) {
      fl.remote = formatAddr(r, v6wire);
      fl.remotePort = rp;
    }
    out.push_back(fl);
  }
  return out;
}

}  // namespace wfp::nft
