#include "engine/awgrun.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "base/dns.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "engine/routes.hpp"
#include "journal/journal.hpp"

namespace engine {

using namespace std::chrono_literals;

namespace {

constexpr int kAddressTries = 20;
constexpr auto kAddressPause = 300ms;
constexpr int kTunnelMetric = 5;
constexpr const char* kUnknownType = "Received message with unknown type";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The prefix length of a dotted mask, or -1 when it is not contiguous.
int maskBits(const std::string& mask) {
  uint32_t v = 0;
  if (!parseIPv4(mask, v)) return -1;
  uint32_t host = (v & 0xFF) << 24 | (v >> 8 & 0xFF) << 16 | (v >> 16 & 0xFF) << 8 | (v >> 24);
  int bits = 0;
  while (bits < 32 && (host & (0x80000000u >> bits))) ++bits;
  if (bits < 32 && (host << bits) != 0) return -1;
  return bits;
}

std::string dottedMask(int bits) {
  uint32_t host = bits == 0 ? 0 : ~0u << (32 - bits);
  return base::Sprintf("%d.%d.%d.%d", host >> 24, host >> 16 & 0xFF, host >> 8 & 0xFF, host & 0xFF);
}

}  // namespace

std::vector<std::string> awgStep::Netsh() const {
  const std::vector<std::string> v4 = {"interface", "ipv4"};
  auto with = [&](std::initializer_list<std::string> rest) {
    std::vector<std::string> out = v4;
    out.insert(out.end(), rest);
    return out;
  };
  switch (kind) {
    case Kind::Address: return with({"set", "address", "name=" + adapter, "static", ip, mask});
    case Kind::MTU: return with({"set", "subinterface", adapter, base::Sprintf("mtu=%d", value), "store=active"});
    case Kind::Metric: return with({"set", "interface", adapter, base::Sprintf("metric=%d", value)});
    case Kind::HostRoute:
    case Kind::DelHostRoute:
      return with({kind == Kind::HostRoute ? "add" : "delete", "route", "prefix=" + ip + "/32",
                   base::Sprintf("interface=%d", ifIndex), "nexthop=" + gw, "store=active"});
    case Kind::HalfRoute:
      return with({"add", "route", "prefix=" + ip + "/1", "interface=" + adapter, "nexthop=0.0.0.0",
                   base::Sprintf("metric=%d", value), "store=active"});
    case Kind::DNS:
      if (value <= 1)
        return with({"set", "dnsservers", "name=" + adapter, "source=static", "address=" + ip, "register=none",
                     "validate=no"});
      return with({"add", "dnsservers", "name=" + adapter, "address=" + ip, base::Sprintf("index=%d", value),
                   "validate=no"});
  }
  return {};
}

int awgStep::Bits() const { return maskBits(mask); }

std::string awgStep::Text() const {
  switch (kind) {
    case Kind::Address: return base::Sprintf("ip address add %s/%d dev %s", ip, Bits(), adapter);
    case Kind::MTU: return base::Sprintf("ip link set %s mtu %d up", adapter, value);
    case Kind::Metric: return base::Sprintf("метрика %d — у маршрутов через %s", value, adapter);
    case Kind::HostRoute: return base::Sprintf("ip route replace %s/32 via %s oif %d", ip, gw, ifIndex);
    case Kind::DelHostRoute: return base::Sprintf("ip route del %s/32 via %s oif %d", ip, gw, ifIndex);
    case Kind::HalfRoute: return base::Sprintf("ip route add %s/1 dev %s metric %d", ip, adapter, value);
    case Kind::DNS: return base::Sprintf("resolvectl dns %s %s", adapter, base::Join(servers, " "));
  }
  return {};
}

std::vector<awgStep> awgConfigurePlan(const std::string& adapter, const std::string& address, const std::string& mask,
                                      int mtu, const std::vector<std::string>& dns, const std::string& srvIP, int gwIdx,
                                      const std::string& gwHop) {
  using K = awgStep::Kind;
  std::vector<awgStep> plan;
  plan.push_back({.kind = K::Address, .adapter = adapter, .ip = address, .mask = mask});
  plan.push_back({.kind = K::MTU, .adapter = adapter, .value = mtu});
  plan.push_back({.kind = K::Metric, .adapter = adapter, .value = kTunnelMetric});
  plan.push_back(awgHostRoute(srvIP, gwIdx, gwHop));
  for (const char* half : {"0.0.0.0", "128.0.0.0"})
    plan.push_back({.kind = K::HalfRoute, .adapter = adapter, .ip = half, .value = kTunnelMetric});
  std::vector<std::string> so;
  for (size_t i = 0; i < dns.size(); ++i) {
    so.push_back(dns[i]);
    plan.push_back({.kind = K::DNS, .adapter = adapter, .ip = dns[i], .value = static_cast<int>(i + 1), .servers = so});
  }
  return plan;
}

awgStep awgHostRoute(const std::string& srvIP, int ifIndex, const std::string& gw, bool del) {
  return {.kind = del ? awgStep::Kind::DelHostRoute : awgStep::Kind::HostRoute, .ip = srvIP, .ifIndex = ifIndex, .gw = gw};
}

std::string wintunPathFor(const std::string& exePath) {
  auto sep = exePath.find_last_of("\\/");
  if (sep == std::string::npos) return "wintun.dll";
  return exePath.substr(0, sep + 1) + "wintun.dll";
}

base::Result<std::string> b64hex(std::string_view key, std::string_view word) {
  auto raw = base::Base64Decode(base::TrimSpace(key), base::B64::Std);
  if (!raw || raw->size() != 32) return base::Fail("неверный ключ %s", std::string(word));
  return base::HexEncode(*raw);
}

base::Result<std::pair<std::string, std::string>> cidrMask(std::string_view address) {
  std::string text(address);
  std::string ip = text;
  int bits = 32;  // a plain address
  if (auto slash = text.find('/'); slash != std::string::npos) {
    ip = text.substr(0, slash);
    std::string_view len = std::string_view(text).substr(slash + 1);
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
    int max = ip.find(':') != std::string::npos ? 128 : 32;
    if (len.empty() || ec != std::errc() || end != len.data() + len.size() || bits < 0 || bits > max)
      return base::Fail("неверный адрес клиента %q", text);
  }
  if (!base::dns::ParseIP(ip)) return base::Fail("неверный адрес клиента %q", text);
  uint32_t v4 = 0;
  if (!parseIPv4(ip, v4)) return base::Fail("адрес клиента %q не IPv4", text);
  return std::pair{ip, dottedMask(bits)};
}

base::Result<std::string> resolve4(const std::string& host,
                                   const std::function<base::Result<std::vector<std::string>>(const std::string&)>& lookup) {
  uint32_t v4 = 0;
  if (parseIPv4(host, v4)) return host;
  if (base::dns::ParseIP(host)) return base::Fail("адрес сервера %s не IPv4", host);
  auto addrs = lookup(host);
  if (!addrs) return base::Fail("не удалось определить IPv4 сервера %s: %v", host, addrs.error());
  for (const auto& a : *addrs)
    if (parseIPv4(a, v4)) return a;
  return base::Fail("не удалось определить IPv4 сервера %s: %v", host, base::Errorf("нет адресов IPv4"));
}

std::string awgEndpoint(const std::string& ip, int port) {
  if (ip.find(':') != std::string::npos) return base::Sprintf("[%s]:%d", ip, port);
  return base::Sprintf("%s:%d", ip, port);
}

std::string awgIpcText(const std::string& privHex, const std::string& pubHex, const std::string& pskHex,
                       const std::string& endpoint, const awgSettings& s) {
  std::string out;
  auto line = [&](std::string_view key, const std::string& value) {
    out.append(key).append("=").append(value).append("\n");
  };
  line("private_key", privHex);
  line("jc", std::to_string(s.Obf.Jc));
  line("jmin", std::to_string(s.Obf.Jmin));
  line("jmax", std::to_string(s.Obf.Jmax));
  line("s1", std::to_string(s.Obf.S1));
  line("s2", std::to_string(s.Obf.S2));
  line("h1", std::to_string(s.Obf.H1));
  line("h2", std::to_string(s.Obf.H2));
  line("h3", std::to_string(s.Obf.H3));
  line("h4", std::to_string(s.Obf.H4));
  line("replace_peers", "true");
  line("public_key", pubHex);
  if (!pskHex.empty()) line("preshared_key", pskHex);
  line("endpoint", endpoint);
  line("persistent_keepalive_interval", std::to_string(s.Keepalive));
  line("replace_allowed_ips", "true");
  line("allowed_ip", "0.0.0.0/0");
  return out;
}

base::Result<std::string> ensureFirewallApp(const awgOps& ops) {
  if (!ops.firewall) return std::string();  // no such rule on this system
  static std::mutex mu;
  static std::vector<std::string> known;  // executables whose rule is in place, lower case
  auto exe = ops.exePath();
  if (!exe) return base::Fail("правило брандмауэра для AmneziaWG: %w", exe.error());
  std::string lower = base::ToLower(*exe);
  std::lock_guard lk(mu);
  if (std::find(known.begin(), known.end(), lower) != known.end()) return std::string();
  const std::string name = std::string("name=") + kAWGFirewallRule;
  auto shown = ops.netsh({"advfirewall", "firewall", "show", "rule", name, "verbose"});
  if (base::ToLower(shown.value).find(lower) != std::string::npos) {
    known.push_back(lower);
    return std::string();
  }
  (void)ops.netsh({"advfirewall", "firewall", "delete", "rule", name});
  (void)ops.netsh({"advfirewall", "firewall", "delete", "rule", std::string("name=") + kAWGFirewallRuleOld});
  auto added = ops.netsh({"advfirewall", "firewall", "add", "rule", name, "dir=in", "action=allow", "protocol=UDP",
                          "profile=any", "program=" + *exe});
  if (!added.ok()) return base::Fail("правило брандмауэра для AmneziaWG: %w", *added.err);
  known.push_back(lower);
  return base::Sprintf("добавлено правило брандмауэра «%s» (входящий UDP для программы)", kAWGFirewallRule);
}

// --- awgRun

awgRun::awgRun(awgOps ops, std::unique_ptr<awgDevice> dev, std::string name, awgLog logf, std::string srvIP, int gwIdx,
               std::string gwHop)
    : ops_(std::move(ops)), dev_(std::move(dev)), name_(std::move(name)), logf_(std::move(logf)),
      srvIP_(std::move(srvIP)), gwIdx_(gwIdx), gwHop_(std::move(gwHop)) {}

awgRun::~awgRun() { (void)Close(); }

std::pair<int, std::string> awgRun::gateway() const {
  std::lock_guard lk(mu_);
  return {gwIdx_, gwHop_};
}

CmdResult awgRun::run(const awgStep& step) { return ops_.apply(step); }

base::Result<void> awgRun::configure(const std::string& address, const std::string& mask, int mtu,
                                     const std::vector<std::string>& dns) {
  auto [idx, hop] = gateway();
  auto plan = awgConfigurePlan(name_, address, mask, mtu, dns, srvIP_, idx, hop);
  for (const auto& step : plan) {
    if (step.kind == awgStep::Kind::Address) {
      // The adapter may not be ready for an address yet.
      CmdResult r;
      for (int i = 0; i < kAddressTries; ++i) {
        if (i > 0) ops_.sleep(kAddressPause);
        r = run(step);
        if (r.ok()) break;
      }
      logf_(journal::kDebug, ops_.describe(step) + " → " + trimmed(r.value));
      if (!r.ok()) return base::Fail("назначение адреса адаптеру %s: %w", name_, *r.err);
      continue;
    }
    CmdResult r = run(step);
    logf_(journal::kDebug, ops_.describe(step) + " → " + trimmed(r.value));
    if (!r.ok()) return base::Unexpected(*r.err);
  }
  ops_.flushDNS();
  logf_(journal::kInfo,
        base::Sprintf("адрес %s, MTU %d, DNS %s, весь IPv4 — в туннель", address, mtu, base::Join(dns, ", ")));
  return {};
}

void awgRun::startKeeper() {
  keeper_ = std::jthread([this](std::stop_token stop) { keepRoute(stop); });
}

void awgRun::keepRoute(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lk(waitMu_);
      wake_.wait_for(lk, stop, ops_.period, [] { return false; });
    }
    if (stop.stop_requested()) return;
    routeTick();
  }
}

void awgRun::routeTick() {
  auto cur = ops_.defaultRoute4({kAWGAdapter, kXrayAdapter});
  if (!cur) return;  // no physical route now: the next tick looks again
  auto [idx, gw] = *cur;
  std::string warn;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    auto present = ops_.hostRoute4(srvIP_, idx, gw);
    if (!present || *present) return;
    bool changed = idx != gwIdx_ || gw != gwHop_;
    if (changed) (void)run(awgHostRoute(srvIP_, gwIdx_, gwHop_, true));
    auto r = run(awgHostRoute(srvIP_, idx, gw));
    if (!r.ok()) {
      warn = base::Sprintf("маршрут до сервера %s пропал, восстановить не удалось: %s", srvIP_, trimmed(r.value));
    } else {
      gwIdx_ = idx;
      gwHop_ = gw;
      warn = changed ? base::Sprintf("сменилась сеть: маршрут до сервера %s теперь через интерфейс %d, шлюз %s", srvIP_,
                                     idx, gw)
                     : base::Sprintf("маршрут до сервера %s пропал (сеть переподключалась) — восстановлен", srvIP_);
    }
  }
  logf_(journal::kWarn, warn);
}

base::Result<void> awgRun::Close() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return {};
    stopped_ = true;
  }
  // The keeper ends ("done"); it looks at stopped under the lock, so it is
  // joined outside it.
  if (keeper_.joinable()) {
    keeper_.request_stop();
    keeper_.join();
  }
  auto [idx, hop] = gateway();
  (void)run(awgHostRoute(srvIP_, idx, hop, true));
  if (dev_) dev_->Close();
  ops_.flushDNS();
  return {};
}

// --- start

base::Result<std::unique_ptr<awgRun>> startAWGEmbedded(awgLog logf, const awgSettings& s, const awgOps& ops) {
  auto priv = b64hex(s.PrivateKey, "клиента");
  if (!priv) return base::Unexpected(priv.error());
  auto pub = b64hex(s.PublicKey, "сервера");
  if (!pub) return base::Unexpected(pub.error());
  std::string psk;
  if (!base::TrimSpace(s.PresharedKey).empty()) {
    auto p = b64hex(s.PresharedKey, "PresharedKey");
    if (!p) return base::Unexpected(p.error());
    psk = *p;
  }
  auto addr = cidrMask(s.Address);
  if (!addr) return base::Unexpected(addr.error());
  auto srvIP = resolve4(s.Host, ops.lookup4);
  if (!srvIP) return base::Unexpected(srvIP.error());

  auto route = ops.defaultRoute4({s.Name});
  if (!route) return base::Unexpected(route.error());
  auto [gwIdx, gwHop] = *route;
  logf(journal::kDebug, base::Sprintf("основной маршрут: интерфейс %d, шлюз %s; сервер %s", gwIdx, gwHop, *srvIP));

  if (auto fw = ensureFirewallApp(ops); !fw) {
    logf(journal::kWarn, fw.error().msg + " — Windows может спросить разрешение сам");
  } else if (!fw->empty()) {
    logf(journal::kInfo, *fw);
  }

  auto tun = ops.createTun(s.Name, s.MTU);
  if (!tun) return base::Fail("создание адаптера Wintun %s: %w", s.Name, tun.error());
  awg::Logger lg;
  lg.verbose = [logf](const std::string& text) {
    if (text.find(kUnknownType) != std::string::npos) return;
    logf(journal::kDebug, text);
  };
  lg.error = [logf](const std::string& text) { logf(journal::kError, text); };
  auto dev = ops.newDevice(std::move(*tun), std::move(lg));
  if (!dev) return base::Unexpected(dev.error());

  std::string ipc = awgIpcText(*priv, *pub, psk, awgEndpoint(*srvIP, s.Port), s);
  auto set = (*dev)->IpcSet(ipc);
  // The device holds the keys now; their texts go.
  for (std::string* t : {&ipc, &*priv, &psk})
    if (!t->empty()) OPENSSL_cleanse(t->data(), t->size());
  if (auto r = set; !r) {
    (*dev)->Close();
    return base::Fail("настройка AmneziaWG: %w", r.error());
  }
  if (auto r = (*dev)->Up(); !r) {
    (*dev)->Close();
    return base::Fail("запуск AmneziaWG: %w", r.error());
  }

  auto run = std::make_unique<awgRun>(ops, std::move(*dev), s.Name, logf, *srvIP, gwIdx, gwHop);
  if (auto r = run->configure(addr->first, addr->second, s.MTU, s.DNS); !r) {
    (void)run->Close();
    return base::Unexpected(r.error());
  }
  run->startKeeper();
  return run;
}

// --- the device of src/awg

namespace {

class realDevice final : public awgDevice {
 public:
  realDevice(std::unique_ptr<awg::Tun> tun, awg::Logger log) : dev_(std::move(tun), std::move(log)) {}
  base::Result<void> IpcSet(std::string_view text) override { return dev_.IpcSet(text); }
  base::Result<void> Up() override { return dev_.Up(); }
  void Close() override { dev_.Close(); }

 private:
  awg::Device dev_;
};

}  // namespace

base::Result<std::unique_ptr<awgDevice>> awgNewDevice(std::unique_ptr<awg::Tun> tun, awg::Logger log) {
  return std::unique_ptr<awgDevice>(new realDevice(std::move(tun), std::move(log)));
}

awgOps awgCommonOps() {
  awgOps o;
  o.defaultRoute4 = [](const std::vector<std::string>& skip) { return defaultRoute4(skip); };
  o.hostRoute4 = [](std::string_view ip, int idx, std::string_view hop) { return hostRoute4(ip, idx, hop); };
  o.lookup4 = [](const std::string& host) {
    return base::dns::SystemLookup(base::Context::Background(), host, 4, std::chrono::seconds(8));
  };
  o.checkWintun = [] { return checkWintun(); };
  o.createTun = [](const std::string& name, int mtu) { return awg::CreateTun(name, mtu); };
  o.newDevice = awgNewDevice;
  o.exePath = [] { return base::ExecutablePath(); };
  o.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return o;
}

}  // namespace engine
