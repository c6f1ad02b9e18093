/*
 * Finds the computer's visible IPv4 address by asking every echo service of a ServiceTable at
 * once, accepting an address only when at least two agree, then enriches it with reputation,
 * geolocation, an IPv6 echo and the DNS resolver's identity. IPv4 service traffic goes through
 * dial4, which resolves names with the system resolver and then the table's own DNS servers, and
 * connects over IPv4 only. The IPv6 echo dials over IPv6 through systemDial instead. Checker holds
 * the table and a per-address cache of full results guarded by mu_. Quick votes and copies any
 * cached data; Full calls Quick, then either serves a cached entry younger than kCacheAge or runs
 * the look-ups in parallel and stores the new Info.
 */
#include "ipinfo/ipinfo.hpp"

#include <thread>

#include "base/dns.hpp"
#include "base/format.hpp"
#include "base/http.hpp"
#include "base/queue.hpp"
#include "ipinfo/text.hpp"

namespace ipinfo {

using namespace std::chrono;
using base::Context;
using base::Error;
using base::Result;

namespace {

// Full reuses a cached Info only while its Checked time is less than this old; force skips the
// cache whatever its age.
constexpr auto kCacheAge = minutes(20);

// One echo service's answer.
struct res {
  std::string ip;
  std::string local;
  // Time from the request's start to the validated answer; set only on success, where VisibleIP
  // keeps the smallest.
  nanoseconds d{0};
  // Set on transport failure, a status other than 200, or an answer that is not an IPv4 address;
  // ip and local are then empty.
  std::optional<Error> err;
};

res askEcho(const Context& ctx, const ServiceTable& t, const std::string& url) {
  auto start = steady_clock::now();
  base::http::Request r;
  r.url = url;
  r.userAgent = "curl/8.0";
  r.timeout = seconds(8);
  r.tlsHandshakeTimeout = seconds(8);
  r.maxBody = 2048;
  r.extraCAFile = t.extraCA;
  r.dial = dial4With(t);
  auto resp = base::http::Do(ctx, r);
  if (!resp) return res{.err = resp.error()};
  std::string answer = url.find("/cdn-cgi/trace") != std::string::npos ? traceIP(resp->body) : trim(resp->body);
  auto ip = base::dns::ParseIP(answer);
  // The status is checked only after parsing; an IPv6 answer is rejected too, since the vote is
  // about the IPv4 address.
  if (resp->status != 200 || !ip || !ip->Is4()) return res{.err = base::Errorf("%s: неверный ответ", url)};
  return res{.ip = answer, .local = resp->localAddr, .d = steady_clock::now() - start};
}

}  // namespace

// Dials through the system resolver (or the table's stand-in for it).
base::http::DialFunc systemDial(int family, std::chrono::nanoseconds connectTimeout, std::string systemDNS) {
  // The lambda copies family, timeout and systemDNS, so the dialer stays usable after this call
  // returns. A host that already parses as an address skips the look-up; otherwise only the first
  // address returned for that family is dialled, with no retry on later ones.
  return [=](const Context& ctx, const std::string& hostport) -> Result<std::unique_ptr<base::Conn>> {
    auto hp = base::SplitHostPort(hostport);
    if (!hp) return base::Unexpected(hp.error());
    std::string ip = hp->first;
    if (!base::dns::ParseIP(ip)) {
      auto r = base::dns::SystemLookup(ctx, ip, family, nanoseconds(0), systemDNS);
      if (!r) return base::Fail("DNS: %s не найден: %v", hp->first, r.error());
      ip = r->front();
    }
    base::DialOptions o;
    o.timeout = connectTimeout;
    o.keepAlive = nanoseconds(0);
    o.family = family;
    return base::DialTCP(ctx, base::JoinHostPort(ip, hp->second), o);
  };
}

std::string traceIP(std::string_view body) {
  std::string ip;
  size_t pos = 0;
  // The <= lets an empty body, or one ending in a newline, still run once for its final empty
  // line; the break on npos ends the loop.
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    std::string line = trim(body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (line.rfind("ip=", 0) == 0) ip = line.substr(3);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return ip;
}

// An IPv4 literal is returned unchanged and an IPv6 literal is refused. A name is tried with the
// system resolver under a 2.5 s limit. Any failure or empty answer there is dropped silently, and
// the table's DNS servers are asked under a fresh 3 s limit, so only that second error reaches the
// caller. Both limits derive from ctx, so cancelling ctx cuts either short.
Result<std::string> resolve4(const Context& ctx, const ServiceTable& t, const std::string& host) {
  if (auto lit = base::dns::ParseIP(host)) {
    if (!lit->Is4()) return base::Fail("dial tcp4 %s: не IPv4-адрес", host);
    return host;
  }
  {
    auto [c, cancel] = base::WithTimeout(ctx, milliseconds(2500));
    base::CancelGuard g(cancel);
    auto r = base::dns::SystemLookup(c, host, 4, milliseconds(2500), t.systemDNS);
    if (r && !r->empty()) return r->front();
  }
  auto [c, cancel] = base::WithTimeout(ctx, seconds(3));
  base::CancelGuard g(cancel);
  auto r = base::dns::QueryIPv4(c, t.dnsServers, host);
  if (!r) return base::Fail("DNS: %s не найден: %v", host, r.error());
  return r->front();
}

// Family 4 and an IPv4 address together keep the socket on IPv4 even when the name also has IPv6
// addresses.
Result<std::unique_ptr<base::Conn>> dial4(const Context& ctx, const ServiceTable& t, const std::string& hostport) {
  auto hp = base::SplitHostPort(hostport);
  if (!hp) return base::Unexpected(hp.error());
  auto ip = resolve4(ctx, t, hp->first);
  if (!ip) return base::Unexpected(ip.error());
  base::DialOptions o;
  o.timeout = seconds(6);
  o.keepAlive = nanoseconds(0);
  o.family = 4;
  return base::DialTCP(ctx, base::JoinHostPort(*ip, hp->second), o);
}

// Captures the table by value, so the dialer stays valid after the caller's table goes away.
base::http::DialFunc dial4With(const ServiceTable& t) {
  return [t](const Context& ctx, const std::string& hostport) { return dial4(ctx, t, hostport); };
}

Result<std::string> get(const Context& ctx, const ServiceTable& t, const std::string& url, size_t limit) {
  base::http::Request r;
  r.url = url;
  r.userAgent = "QUARN-VPN";
  r.timeout = seconds(10);
  r.tlsHandshakeTimeout = seconds(8);
  r.maxBody = limit;
  r.extraCAFile = t.extraCA;
  r.dial = dial4With(t);
  auto resp = base::http::Do(ctx, r);
  if (!resp) return base::Unexpected(resp.error());
  // Unlike askEcho, a failure here reports only the status, never the body.
  if (resp->status != 200) return base::Fail("HTTP %d", resp->status);
  return std::move(resp->body);
}

// Starts one thread per service, each pushing exactly one res into a queue sized to the service
// count. The loop reads n results, so it ends once every service has answered or failed. A failure
// only records its message; a success adds a vote and, if it is the fastest so far, sets latency
// and local.
Visible VisibleIP(const Context& ctx, const ServiceTable& t) {
  const size_t n = t.visible.size();
  base::Queue<res> results(n);
  std::vector<std::jthread> tasks;
  tasks.reserve(n);
  for (const auto& url : t.visible)
    tasks.emplace_back([&results, &ctx, &t, url] { results.TrySend(askEcho(ctx, t, url)); });

  Visible v;
  std::vector<std::string> errs;
  bool anySuccess = false;
  for (size_t i = 0; i < n; i++) {
    auto r = results.Recv();
    if (!r) break;
    if (r->err) {
      errs.push_back(r->err->msg);
      continue;
    }
    v.votes[r->ip]++;
    // The first success must always set latency, since v.latency starts at zero and would
    // otherwise beat every real duration.
    if (!anySuccess || r->d < v.latency) {
      v.latency = r->d;
      v.local = r->local;
    }
    anySuccess = true;
  }
  tasks.clear();  // all have reported; this only joins them

  // Starting at 1 means an address needs at least two votes. Only a strictly larger count replaces
  // the choice, so a tie keeps the address first in the map's ascending order. Example: {a:2, b:2}
  // picks a; {a:1, b:1, c:1} picks none, and the code below reports disagreement.
  int best = 1;
  for (const auto& [ip, count] : v.votes) {
    if (count > best) {
      best = count;
      v.ip = ip;
    }
  }
  if (!v.ip.empty()) return v;
  // Without a winner, the latency and local address of the fastest reply are cleared so they
  // aren't shown for an unaccepted address; the votes stay for display.
  v.latency = nanoseconds(0);
  v.local.clear();
  // Any success means the services answered but disagreed; only when every service failed are
  // their messages joined with "; ".
  if (anySuccess) {
    v.err = Error("сервисы назвали разные IP — результат не принят");
  } else {
    std::string joined;
    for (const auto& e : errs) joined += (joined.empty() ? "" : "; ") + e;
    v.err = Error("сервисы определения IP недоступны: " + joined);
  }
  return v;
}

// Every failure, and any answer that is IPv4 or not an address, gives an empty string, so callers
// cannot tell a failed request from an absent IPv6 route.
std::string externalIPv6(const Context& ctx, const ServiceTable& t) {
  base::http::Request r;
  r.url = t.ipv6Echo;
  r.timeout = seconds(7);
  r.maxBody = 64;
  r.extraCAFile = t.extraCA;
  r.dial = systemDial(6, seconds(5), t.systemDNS);
  auto resp = base::http::Do(ctx, r);
  if (!resp) return "";
  std::string s = trim(resp->body);
  auto ip = base::dns::ParseIP(s);
  if (!ip || ip->Is4()) return "";
  return s;
}

std::string dnsResolver(const Context& ctx, const ServiceTable& t) {
  auto r = base::dns::SystemLookupTXT(ctx, t.whoami, t.systemDNS);
  if (!r) return "";
  for (const auto& s : *r) {
    auto f = fields(s);
    if (f.size() == 2 && f[0] == "ns") return f[1];
  }
  return "";
}

std::string Info::VotesText() const {
  if (Votes.empty()) return "нет ответа";
  // A single key means every successful service agreed, e.g. 3 of 4 when one failed; several keys
  // list each address with its count.
  if (Votes.size() == 1) return base::Sprintf("совпали %d из %d сервисов", Votes.begin()->second, Services);
  std::string out = "сервисы расходятся: ";
  bool first = true;
  for (const auto& [ip, n] : Votes) {  // std::map: ascending text order
    if (!first) out += ", ";
    out += base::Sprintf("%s ×%d", ip, n);
    first = false;
  }
  return out;
}

// The order of these calls is the order of the JSON members; repErr alone carries kOmitEmpty.
void jsonFields(base::json::IO& io, Info& v) {
  io.field("ip", v.IP);
  io.field("votes", v.Votes);
  io.field("services", v.Services);
  io.field("latencyMs", v.LatencyMS);
  io.field("local", v.Local);
  io.field("country", v.Country);
  io.field("countryCode", v.CountryCode);
  io.field("countryRu", v.CountryRU);
  io.field("region", v.Region);
  io.field("city", v.City);
  io.field("provider", v.Provider);
  io.field("asn", v.ASN);
  io.field("hostname", v.Hostname);
  io.field("timezone", v.Timezone);
  io.field("netType", v.NetType);
  io.field("proxy", v.Proxy);
  io.field("risk", v.Risk);
  io.field("repErr", v.RepErr, base::json::kOmitEmpty);
  io.field("ipv6", v.IPv6);
  io.field("dns", v.DNS);
  io.field("dnsGeo", v.DNSGeo);
  io.field("dnsCc", v.DNSCC);
  io.field("dnsOwner", v.DNSOwner);
  io.field("checked", v.Checked);
}

std::unique_ptr<Checker> NewChecker(ServiceTable services) { return std::make_unique<Checker>(std::move(services)); }

// On a failed vote only the votes are returned, with the vote's error. Otherwise the cached Info
// for the address is copied under the lock, or a blank one with Risk -1 when no full check exists
// yet. This vote's fields then overwrite the copy, never the cache itself.
InfoResult Checker::Quick(const Context& ctx) {
  Visible v = VisibleIP(ctx, services_);
  if (v.err) {
    Info only;
    only.Votes = std::move(v.votes);
    return {std::move(only), v.err};
  }
  Info info;
  {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(v.ip); it != cache_.end()) {
      info = it->second;
    } else {
      info.IP = v.ip;
      info.Risk = -1;
    }
  }
  info.Votes = std::move(v.votes);
  info.Services = static_cast<int>(services_.visible.size());
  info.LatencyMS = duration_cast<milliseconds>(v.latency).count();
  info.Local = v.local;
  return {std::move(info), std::nullopt};
}

InfoResult Checker::Full(const Context& ctx, bool force) {
  InfoResult quick = Quick(ctx);
  if (quick.second) return quick;
  Info info = std::move(quick.first);
  {
    std::lock_guard lk(mu_);
    auto it = cache_.find(info.IP);
    // Age is measured with the injected clock now_, so tests can move time without waiting.
    if (it != cache_.end() && !force && now_().utc - it->second.Checked.utc < kCacheAge)
      return {std::move(info), std::nullopt};
  }
  // A check starts from the fresh vote alone, so that nothing of an earlier
  // check (a failure text, a score, the resolver's country) outlives it.
  Info fresh;
  fresh.IP = info.IP;
  fresh.Votes = std::move(info.Votes);
  fresh.Services = info.Services;
  fresh.LatencyMS = info.LatencyMS;
  fresh.Local = info.Local;
  fresh.Risk = -1;
  info = std::move(fresh);

  std::optional<Error> repErr;
  std::pair<ipapiResp, std::optional<Error>> geo;
  std::string v6, resolver;
  {
    // A separate copy of the address, because the reputation thread writes into info while the
    // other threads read ip.
    const std::string ip = info.IP;
    // Each jthread joins when the block closes, so the four look-ups run in parallel and all have
    // finished before their results are read below. Only reputation writes into info; the others
    // fill their own locals.
    std::jthread rep([&] {
      if (auto r = reputation(ctx, services_, ip, info); !r) repErr = r.error();
    });
    std::jthread loc([&] { geo = ipapi(ctx, services_, ip); });
    std::jthread six([&] { v6 = externalIPv6(ctx, services_); });
    std::jthread dns([&] { resolver = dnsResolver(ctx, services_); });
  }
  info.IPv6 = v6;
  info.DNS = resolver;
  // A reputation failure keeps its message and resets the risk to unknown, whatever reputation
  // wrote before failing.
  if (repErr) {
    info.RepErr = repErr->msg;
    info.Risk = -1;
  }
  const ipapiResp& g = geo.first;
  info.Hostname = g.Hostname;
  // Geolocation only fills what reputation left empty. Country, region and city are taken from it
  // together, and only when reputation gave no country.
  if (info.Provider.empty()) info.Provider = g.Company;
  if (info.ASN.empty()) {
    // The geolocation ASN reads like "AS64500 Org", so its first word, "AS64500", matches how
    // reputation writes the number.
    auto f = fields(g.ASN);
    if (!f.empty()) info.ASN = f.front();
  }
  if (info.Country.empty()) {
    info.Country = g.Country;
    info.Region = g.Region;
    info.City = g.City;
  }
  if (info.Timezone.empty()) info.Timezone = g.Timezone;
  // The resolver address is geolocated after the threads, one request at a time; a failure there
  // leaves DNSGeo and DNSOwner empty and is not reported.
  if (!info.DNS.empty()) {
    auto [dg, derr] = ipapi(ctx, services_, info.DNS);
    if (!derr) {
      info.DNSGeo = dg.Country;
      info.DNSOwner = dg.Company;
    }
  }
  // Stamped with now_, from which the next Full measures the entry's age.
  info.Checked = now_();
  {
    std::lock_guard lk(mu_);
    cache_[info.IP] = info;
  }
  return {std::move(info), std::nullopt};
}

}  // namespace ipinfo
