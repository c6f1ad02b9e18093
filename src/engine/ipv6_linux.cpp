// Linux: IPv6 is switched off per interface through its sysctl
// net.ipv6.conf.<if>.disable_ipv6, and the firewall rule is an nftables table
// of the program's own that drops IPv6 to the internet, both the computer's
// own and what it forwards for containers and virtual machines; it stays
// until it is deleted, like the Windows rule. The switch drops the link's
// static IPv6 addresses and routes, so they are read first and put back.
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "engine/ipv6.hpp"
#include "engine/netlink_linux.hpp"
#include "engine/nft_linux.hpp"
#include "engine/routes.hpp"

namespace engine {

namespace nft {

namespace {
std::mutex nftMu;  // one context at a time: the library keeps global state
}

base::Result<std::string> Run(std::string_view commands) {
  std::lock_guard lk(nftMu);
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx) return base::Fail("nftables: контекст не создан");
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  std::string cmd(commands);
  int rc = nft_run_cmd_from_buffer(ctx, cmd.c_str());
  std::string out = nft_ctx_get_output_buffer(ctx) ? nft_ctx_get_output_buffer(ctx) : "";
  std::string err = nft_ctx_get_error_buffer(ctx) ? nft_ctx_get_error_buffer(ctx) : "";
  nft_ctx_free(ctx);
  if (rc != 0) return base::Fail("nftables: %s", std::string(base::TrimSpace(err.empty() ? out : err)));
  return out;
}

bool HasTable(std::string_view family, std::string_view name) {
  return Run(base::Sprintf("list table %s %s", family, name)).has_value();
}

std::string TableFor(std::string_view ruleName) {
  std::string out;
  for (char c : ruleName) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_');
  }
  return out;
}

}  // namespace nft

namespace {

// An interface name that is safe as one path element.
bool validName(const std::string& n) {
  return !n.empty() && n.size() < 16 && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

std::string sysctlPath(const std::string& name) { return "/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6"; }

// The sysctl's value, or empty when it cannot be read.
std::string readSysctl(const std::string& name) {
  std::ifstream f(sysctlPath(name));
  std::string v;
  if (!(f >> v)) return "";
  return v;
}

// Writes the value; errno on failure.
int writeSysctl(const std::string& name, const char* value) {
  FILE* f = std::fopen(sysctlPath(name).c_str(), "we");
  if (!f) return errno;
  int err = 0;
  if (std::fputs(value, f) < 0) err = errno;
  if (std::fclose(f) != 0 && err == 0) err = errno;
  return err;
}

// Links that carry the machine's own traffic: Ethernet and Wi-Fi (a veth is
// one too, a container's only link), never loopback, bridges, bonds, TAP
// devices or the program's tunnels.
bool hardware(const nl::Link& l) {
  if (l.type != ARPHRD_ETHER) return false;
  if (!l.kind.empty() && l.kind != "veth") return false;
  return !base::EqualFold(l.name, kXrayAdapter) && !base::EqualFold(l.name, kAWGAdapter);
}

const char* kFamily = "inet";

base::Result<void> deleteTable(const std::string& rule) {
  std::string table = nft::TableFor(rule);
  if (!nft::HasTable(kFamily, table)) return {};
  auto r = nft::Run(base::Sprintf("delete table %s %s", kFamily, table));
  if (!r) return base::Unexpected(r.error());
  return {};
}

// An IPv6 prefix as nft may read it: hex digits, colons, one slash, digits.
bool validPrefix(const std::string& p) {
  auto slash = p.find('/');
  if (slash == std::string::npos) return false;
  in6_addr a{};
  std::string addr = p.substr(0, slash), len = p.substr(slash + 1);
  if (::inet_pton(AF_INET6, addr.c_str(), &a) != 1 || len.empty() || len.size() > 3) return false;
  return std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; }) && std::stoi(len) <= 128;
}

bool route6Present(uint32_t index, const std::array<uint8_t, 16>& dst, uint8_t len) {
  bool found = false;
  (void)nl::Routes(AF_INET6, [&](const nl::Route& r) {
    if (r.oif == index && r.dstLen == len && r.dst == dst) found = true;
  });
  return found;
}

// Addresses and routes the system does not bring back by itself when IPv6 is
// switched on again: permanent addresses other than link-local, and routes
// of the main table neither the kernel nor router advertisements made.
base::Result<std::vector<ipv6Static>> readStatic(const std::vector<std::string>& names) {
  auto links = nl::Links();
  if (!links) return base::Unexpected(links.error());
  auto addrs = nl::Addrs(AF_INET6);
  if (!addrs) return base::Unexpected(addrs.error());
  std::vector<nl::Route> routes;
  auto r = nl::Routes(AF_INET6, [&](const nl::Route& rt) {
    if (rt.table == RT_TABLE_MAIN && rt.type == RTN_UNICAST && rt.protocol != RTPROT_KERNEL && rt.protocol != RTPROT_RA &&
        rt.protocol != RTPROT_REDIRECT)
      routes.push_back(rt);
  }, RT_TABLE_MAIN);
  if (!r) return base::Unexpected(r.error());
  std::vector<ipv6Static> out;
  for (const auto& l : *links) {
    if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return n == l.name; })) continue;
    ipv6Static st{l.name, {}, {}};
    for (const auto& a : *addrs) {
      bool linkLocal = a.addr[0] == 0xfe && (a.addr[1] & 0xc0) == 0x80;
      if (a.index != l.index || !(a.flags & IFA_F_PERMANENT) || linkLocal) continue;
      st.Addrs.push_back(nl::AddrText(AF_INET6, a.addr.data()) + "/" + std::to_string(a.prefixLen));
    }
    for (const auto& rt : routes) {
      if (rt.oif != l.index) continue;
      std::string line = nl::AddrText(AF_INET6, rt.dst.data()) + "/" + std::to_string(rt.dstLen);
      if (rt.hasGw) line += " via " + nl::AddrText(AF_INET6, rt.gw.data());
      line += " metric " + std::to_string(rt.priority);
      st.Routes.push_back(std::move(line));
    }
    out.push_back(std::move(st));
  }
  return out;
}

bool parseAddr6(const std::string& text, std::array<uint8_t, 16>& out) {
  return ::inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

// "addr/len" into its parts.
bool parsePrefix6(const std::string& text, std::array<uint8_t, 16>& addr, uint8_t& len) {
  if (!validPrefix(text)) return false;
  auto slash = text.find('/');
  len = static_cast<uint8_t>(std::stoi(text.substr(slash + 1)));
  return parseAddr6(text.substr(0, slash), addr);
}

base::Result<void> putStatic(const std::vector<ipv6Static>& saved) {
  auto links = nl::Links();
  if (!links) return base::Unexpected(links.error());
  std::vector<std::string> errs;
  for (const auto& st : saved) {
    auto it = std::find_if(links->begin(), links->end(), [&](const nl::Link& l) { return l.name == st.Adapter; });
    // An adapter that is gone has nothing to put back.
    if (it == links->end()) continue;
    for (const auto& a : st.Addrs) {
      std::array<uint8_t, 16> addr{};
      uint8_t len = 0;
      if (!parsePrefix6(a, addr, len)) {
        errs.push_back(st.Adapter + ": адрес " + a + ": недопустимая запись");
      } else if (auto r = nl::AddAddr(AF_INET6, it->index, addr, len); !r) {
        errs.push_back(st.Adapter + ": адрес " + a + ": " + r.error().msg);
      }
    }
    // The addresses first: a gateway is reached through their prefixes.
    for (const auto& line : st.Routes) {
      auto parts = base::Split(line, " ");
      std::array<uint8_t, 16> dst{}, gw{};
      uint8_t len = 0;
      bool hasGw = false, ok = !parts.empty() && parsePrefix6(parts[0], dst, len);
      uint32_t metric = 0;
      for (size_t i = 1; ok && i + 1 < parts.size(); i += 2) {
        if (parts[i] == "via") {
          ok = parseAddr6(parts[i + 1], gw);
          hasGw = true;
        } else if (parts[i] == "metric") {
          ok = !parts[i + 1].empty() && parts[i + 1].size() <= 10 &&
               std::all_of(parts[i + 1].begin(), parts[i + 1].end(), [](char c) { return c >= '0' && c <= '9'; });
          if (ok) metric = static_cast<uint32_t>(std::stoul(parts[i + 1]));
        } else {
          ok = false;
        }
      }
      if (!ok || parts.size() % 2 == 0) {
        errs.push_back(st.Adapter + ": маршрут " + line + ": недопустимая запись");
      } else if (auto r = nl::AddRoute(AF_INET6, dst, len, hasGw, gw, it->index, metric, true); !r) {
        errs.push_back(st.Adapter + ": маршрут " + line + ": " + r.error().msg);
      }
    }
  }
  if (errs.empty()) return {};
  return base::Fail("%s", base::Join(errs, "; "));
}

// The nftables commands of the rule: one table with a chain on the output
// hook (the computer's own traffic) and one on the forward hook (containers,
// virtual machines, a shared connection), each dropping IPv6 to the prefixes.
std::string ipv6RuleScript(const std::string& table, const std::vector<std::string>& prefixes) {
  std::string set = base::Join(prefixes, ", ");
  std::string out = base::Sprintf("add table %s %s\n", kFamily, table);
  for (const char* hook : {"output", "forward"}) {
    out += base::Sprintf("add chain %s %s %s { type filter hook %s priority 0 ; policy accept ; }\n", kFamily, table,
                         hook, hook);
    out += base::Sprintf("add rule %s %s %s ip6 daddr { %s } drop\n", kFamily, table, hook, set);
  }
  return out;
}

}  // namespace

IPv6Ops SystemIPv6Ops() {
  IPv6Ops ops;
  ops.listAdapters = [](const std::vector<std::string>& skip) -> base::Result<std::vector<std::string>> {
    auto links = nl::Links();
    if (!links) return base::Unexpected(links.error());
    std::vector<std::string> out;
    for (const auto& l : *links) {
      if (!hardware(l) || !validName(l.name) || readSysctl(l.name) != "0") continue;
      bool skipped = std::any_of(skip.begin(), skip.end(), [&](const std::string& s) { return base::EqualFold(s, l.name); });
      if (!skipped) out.push_back(l.name);
    }
    return out;
  };
  ops.disable = [](const std::vector<std::string>& names) {
    std::pair<std::vector<std::string>, std::vector<std::string>> res;
    for (const auto& n : names) {
      if (!validName(n)) {
        res.second.push_back(n + ": недопустимое имя адаптера");
        continue;
      }
      if (int e = writeSysctl(n, "1"); e != 0) {
        res.second.push_back(n + ": " + std::string(std::strerror(e)));
      } else if (readSysctl(n) != "1") {
        // Checked afterwards, as the Windows binding is.
        res.second.push_back(n + ": IPv6 остался включён");
      } else {
        res.first.push_back(n);
      }
    }
    return res;
  };
  ops.enable = [](const std::vector<std::string>& names) -> base::Result<void> {
    std::vector<std::string> errs;
    for (const auto& n : names) {
      if (!validName(n)) {
        errs.push_back(n + ": недопустимое имя адаптера");
        continue;
      }
      int e = writeSysctl(n, "0");
      // An adapter that is gone has nothing to switch on.
      if (e != 0 && e != ENOENT) errs.push_back(n + ": " + std::string(std::strerror(e)));
    }
    if (errs.empty()) return {};
    return base::Fail("%s", base::Join(errs, "; "));
  };
  ops.globalLeft = [] { return sysGlobalIPv6Left(); };
  ops.delFirewall = []() -> base::Result<void> {
    (void)deleteTable("QUARN_VPN: hide IPv6");
    (void)deleteTable("QUARN_VPN IPv6");
    return deleteTable(kIPv6Rule);
  };
  ops.addFirewall = [del = ops.delFirewall](const std::vector<std::string>& remote) -> base::Result<void> {
    (void)del();
    for (const auto& p : remote)
      if (!validPrefix(p)) return base::Fail("недопустимый адрес для правила: %q", p);
    std::string t = nft::TableFor(kIPv6Rule);
    auto r = nft::Run(ipv6RuleScript(t, remote));
    if (!r) return base::Unexpected(r.error());
    if (!nft::HasTable(kFamily, t)) return base::Fail("правило %s не появилось в nftables", kIPv6Rule);
    return {};
  };
  ops.delRoutes = [](int index, const std::vector<std::string>& prefixes) -> base::Result<void> {
    std::vector<std::string> errs;
    for (const auto& p : prefixes) {
      if (!validPrefix(p)) {
        errs.push_back(base::Sprintf("маршрут %s: недопустимый префикс", p));
        continue;
      }
      auto slash = p.find('/');
      std::array<uint8_t, 16> dst{};
      (void)::inet_pton(AF_INET6, p.substr(0, slash).c_str(), dst.data());
      auto len = static_cast<uint8_t>(std::stoi(p.substr(slash + 1)));
      auto r = nl::DelRoute(AF_INET6, dst, len, static_cast<uint32_t>(index));
      if (!r && route6Present(static_cast<uint32_t>(index), dst, len))
        errs.push_back(base::Sprintf("маршрут %s: %v", p, r.error()));
    }
    if (errs.empty()) return {};
    return base::Fail("%s", base::Join(errs, "; "));
  };
  ops.waitNetwork = [](std::chrono::milliseconds limit) { return sysWaitNetwork(limit); };
  ops.delRule = [](const std::string& name) { return deleteTable(name); };
  // listAdapters is one netlink dump and a sysctl per link: the watch asks it.
  ops.saveStatic = [](const std::vector<std::string>& names) { return readStatic(names); };
  ops.restoreStatic = [](const std::vector<ipv6Static>& saved) { return putStatic(saved); };
  return ops;
}

}  // namespace engine
