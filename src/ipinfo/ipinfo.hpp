#pragma once
// IP analysis: the visible IPv4 address by vote of four echo services, the
// IPv6 leak and DNS resolver checks, reputation and geolocation of the
// address, and the graded analysis with its rating 0-100.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/net.hpp"
#include "base/timeutil.hpp"

namespace ipinfo {

// ---- the public services asked, in one table ----

struct ServiceTable {
  // The four echo services that vote on the visible IPv4 address, in order.
  // A service whose URL contains "/cdn-cgi/trace" answers key=value lines.
  std::vector<std::string> visible;
  // The three echo services of ExternalIP, asked in this order.
  std::vector<std::string> external;
  std::string ipv6Echo;          // plain-text echo reachable over IPv6 only
  std::string whoami;            // DNS name whose TXT records name the resolver that asked
  std::string reputation;        // base URL of the reputation service
  std::string reputationDomain;  // its domain name, as shown in the analysis
  std::string geo;               // base URL of the geolocation service
  // Servers ("ip:port") of our own resolver, used when the system resolver
  // cannot find a service host; the next one only when no socket to the
  // previous one can be made.
  std::vector<std::string> dnsServers;
  // Empty: system look-ups use the system's configuration. "ip:port": they
  // are sent to that DNS server instead (tests).
  std::string systemDNS;
  // PEM certificates trusted besides the system's (tests).
  std::string extraCA;
};

// The public services. Every look-up below is given the table it asks, so
// that tests point one checker at local stand-ins without touching another.
ServiceTable DefaultServices();

// ---- visible IP ----

// What is known about the visible address. JSON members in this order.
struct Info {
  std::string IP;
  std::map<std::string, int> Votes;
  int Services = 0;
  int64_t LatencyMS = 0;
  std::string Local;
  std::string Country;
  std::string CountryCode;
  std::string CountryRU;
  std::string Region;
  std::string City;
  std::string Provider;
  std::string ASN;
  std::string Hostname;
  std::string Timezone;
  std::string NetType;
  std::string Proxy;
  int Risk = 0;
  std::string RepErr;
  std::string IPv6;
  std::string DNS;
  std::string DNSGeo;
  std::string DNSCC;
  std::string DNSOwner;
  base::Time Checked;

  // "нет ответа", "совпали %d из %d сервисов" or "сервисы расходятся: ...".
  std::string VotesText() const;
};
void jsonFields(base::json::IO& io, Info& v);

// Result of one vote among the echo services.
struct Visible {
  std::string ip;
  std::map<std::string, int> votes;
  std::chrono::nanoseconds latency{0};  // fastest successful service
  std::string local;                    // local "ip:port" of that reply
  std::optional<base::Error> err;
};

// Asks the four echo services at once and takes the address that at least
// two of them name (the most named one).
Visible VisibleIP(const base::Context& ctx, const ServiceTable& t);

// An Info with an error; on error the Info carries only what the Part that
// failed could still give (the votes).
using InfoResult = std::pair<Info, std::optional<base::Error>>;

class Checker {
 public:
  using Clock = std::function<base::Time()>;
  explicit Checker(ServiceTable services, Clock now = &base::Time::Now)
      : services_(std::move(services)), now_(std::move(now)) {}
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // The services this checker asks; fixed for its life.
  const ServiceTable& Services() const { return services_; }

  // The voted address with the data of its last full check, if any.
  InfoResult Quick(const base::Context& ctx);
  // Quick plus reputation, geolocation, IPv6 and DNS checks; cached per
  // address for 20 minutes unless force.
  InfoResult Full(const base::Context& ctx, bool force);

 private:
  std::mutex mu_;
  std::map<std::string, Info> cache_;
  const ServiceTable services_;
  Clock now_;
};

std::unique_ptr<Checker> NewChecker(ServiceTable services);

// ---- reputation, geolocation, analysis ----

// The geolocation reply, from either shape the service may send: flat text
// members or nested company, asn and location objects.
struct ipapiResp {
  std::string Hostname;
  std::string Company;
  std::string ASN;  // "AS64500 Org": the number as the reputation service writes it, then the organisation
  std::string City;
  std::string Region;
  std::string Country;
  std::string Timezone;
};

struct Geo {
  std::string countryCode;  // upper case
  std::string countryRU;    // Russian name, else the service's name
  std::string city;
};

// Country, city of a host name or address (the user's servers).
base::Result<Geo> LookupGeo(const base::Context& ctx, const ServiceTable& t, const std::string& hostOrAddr);

// Russian short name for an ISO 3166 alpha-2 code, else fallback.
std::string CountryRU(std::string_view code, std::string_view fallback);

// One line of the analysis.
struct Row {
  std::string Name;
  std::string Value;
  std::string Status;  // "ok", "warn", "bad", "info"
  int Effect = 0;      // points taken off the rating (0 or negative)
};
void jsonFields(base::json::IO& io, Row& v);

// Facts about the computer that the analysis compares with.
struct LocalInfo {
  base::Time Now;  // current time in the computer's zone (its offset matters)
  std::string Locale;
  std::string Tunnel;
  std::string ApprovedIP;
  std::vector<std::string> Servers;
  int Protected = 0;
  bool Protect = false;
};

struct Analysis {
  std::vector<Row> rows;
  int rating = 0;
};

// The 25 rows and the rating 0-100 (reputationDomain names the reputation
// service in its row). Never fails.
Analysis Analyze(const Info& info, const LocalInfo& local, std::string_view reputationDomain);

// ---- ExternalIP: the visible IP straight from one echo service ----

struct ExternalIPResult {
  std::string ip;       // as answered, trimmed
  std::string service;  // URL of the service that answered
  std::string local;    // local "ip:port" of that connection
};

// Asks the three echo services one after another until one answers.
base::Result<ExternalIPResult> ExternalIP(const base::Context& ctx, const ServiceTable& t);

// ---- package internals, shared by its files and its tests ----

// GET through dial4 (whole request 10 s, TLS handshake 8 s), User-Agent
// "QUARN-VPN", at most limit body bytes; the body on status 200, else "HTTP %d".
base::Result<std::string> get(const base::Context& ctx, const ServiceTable& t, const std::string& url, size_t limit);
// TCP over IPv4 with connect time-out 6 s; names through the system resolver
// (2.5 s), then our own resolver (3 s).
base::Result<std::unique_ptr<base::Conn>> dial4(const base::Context& ctx, const ServiceTable& t,
                                                const std::string& hostport);
// dial4 over the table, as an HTTP request's dialer.
base::http::DialFunc dial4With(const ServiceTable& t);
// Dials over the given family (0 any) through the system resolver, or the
// table's stand-in for it (systemDNS), with a connect time-out.
base::http::DialFunc systemDial(int family, std::chrono::nanoseconds connectTimeout, std::string systemDNS);
// The address behind a service host name as dial4 finds it.
base::Result<std::string> resolve4(const base::Context& ctx, const ServiceTable& t, const std::string& host);
// Global IPv6 address that the internet sees, or empty.
std::string externalIPv6(const base::Context& ctx, const ServiceTable& t);
// Address of the recursive DNS resolver serving this computer, or empty.
std::string dnsResolver(const base::Context& ctx, const ServiceTable& t);
// Reputation of addr written into target.
base::Result<void> reputation(const base::Context& ctx, const ServiceTable& t, const std::string& addr, Info& target);
// Geolocation of addr. Errors are those of the request and of the JSON as a
// whole; a member of an unexpected type is passed over and the others kept.
std::pair<ipapiResp, std::optional<base::Error>> ipapi(const base::Context& ctx, const ServiceTable& t,
                                                       const std::string& addr);

std::string utc(int32_t offsetSec);
std::string join(const std::string& a, const std::string& b);
std::string paren(const std::string& s);
std::string ratingStatus(int rating);

// Trace body "k=v" lines: the value of the last line starting with "ip=".
std::string traceIP(std::string_view body);

}  // namespace ipinfo
