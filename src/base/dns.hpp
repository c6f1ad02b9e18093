#pragma once
// Name resolution: address literals, the system resolver (host addresses and
// TXT records, each with a time limit), and a small resolver of our own that
// asks a fixed list of DNS servers over UDP.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace base::dns {

// An IP address as 16 bytes; IPv4 addresses are kept in the IPv4-mapped form
// (::ffff:a.b.c.d), like Go's net.IP.
struct IP {
  std::array<uint8_t, 16> b{};

  // True for IPv4 addresses and for the IPv4-mapped IPv6 form.
  bool Is4() const;
  // Dotted quad for IPv4, RFC 5952 text otherwise.
  std::string String() const;
};

// Parses "a.b.c.d" (no leading zeros) or an IPv6 text ("::1", "2001:db8::1",
// "::ffff:1.2.3.4"); zones and brackets are not accepted.
std::optional<IP> ParseIP(std::string_view s);

// DNS record types used here.
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;

// Error kinds.
inline constexpr const char* kErrNotFound = "dns.NotFound";  // no such name
inline constexpr const char* kErrNoData = "dns.NoData";      // the name has no record of the type
inline constexpr const char* kErrTimeout = "dns.Timeout";

// One query message (recursion desired) for name and type.
std::string BuildQuery(uint16_t id, std::string_view name, uint16_t qtype);

// The records of qtype in the answer section of a reply to query id: A and
// AAAA as address texts, TXT as the record's strings joined with single
// blanks. A reply with another id, a non-zero response code or no record of
// the type is an error (kErrNotFound for NXDOMAIN, kErrNoData for an answer
// without records of the type).
Result<std::vector<std::string>> ParseReply(std::string_view msg, uint16_t id, uint16_t qtype);

// The system resolver. host addresses of family 4, 6 or 0 (both), within
// limit (0: only ctx limits it). server, when set ("ip:port"), sends the
// lookup to that DNS server instead of the configured ones (used by tests).
Result<std::vector<std::string>> SystemLookup(const Context& ctx, std::string_view host, int family,
                                              std::chrono::nanoseconds limit, std::string_view server = {});

// TXT records of name through the system resolver; each record is its strings
// joined with single blanks. server as above.
Result<std::vector<std::string>> SystemLookupTXT(const Context& ctx, std::string_view name,
                                                 std::string_view server = {});

// Our own resolver: asks for the A records of host over UDP. The servers
// ("ip:port") are tried in order until a UDP socket can be connected to one
// (connecting a datagram socket sends nothing and does not wait: it fails at
// once when there is no way to the server); that server is then asked, the
// query repeated every second, until it answers or ctx ends.
Result<std::vector<std::string>> QueryIPv4(const Context& ctx, const std::vector<std::string>& servers,
                                           std::string_view host);

// The exchange behind QueryIPv4, described there, returning the first reply
// whose id matches.
Result<std::string> exchangeUDP(const Context& ctx, const std::vector<std::string>& servers, const std::string& query,
                                uint16_t id);

// Addresses of family 4, 6 or 0 (both) from one query per record type (A,
// then AAAA): the records of every type asked, or the first error when none
// gave any.
Result<std::vector<std::string>> queryAddrs(int family,
                                            const std::function<Result<std::vector<std::string>>(uint16_t)>& query);

// Platform part behind exchangeUDP: a datagram socket connected to one server
// ("ip:port"). The error of dialUDP is the whole note on that server.
Result<intptr_t> dialUDP(std::string_view server);
// Sends one datagram; a full send buffer is no error (the query is repeated).
Result<void> sendUDP(intptr_t s, std::string_view msg);
// One datagram, or nullopt when none arrived within wait.
Result<std::optional<std::string>> recvUDP(intptr_t s, std::chrono::milliseconds wait);
void closeUDP(intptr_t s);

// Runs a blocking look-up on a thread of its own and waits for it until ctx
// ends or limit passes (0: no limit of its own); a look-up that outlives the
// wait finishes unobserved. Shared by the platform resolvers.
Result<std::vector<std::string>> RunBounded(const Context& ctx, std::chrono::nanoseconds limit,
                                            std::function<Result<std::vector<std::string>>()> fn);

}  // namespace base::dns
