#pragma once
// Traffic filters: a small declarative description of the wanted filtering
// (Spec) made real by the system's firewall for as long as the program runs.
// Windows: filters of a dynamic WFP session. Linux: an nftables table owned by
// the process, with the protected programs told apart by cgroup v2 groups.
// Either way the filters go when the process ends, whatever the reason.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/partial.hpp"
#include "base/error.hpp"

namespace wfp {

struct Spec {
  bool Active = false;
  std::vector<uint64_t> Tunnels;  // Windows: interface LUIDs; Linux: interface indexes
  std::vector<std::string> Apps;  // full executable paths of the protected programs
  bool BlockDNS = false;
  bool KillSwitch = false;
  // The running proxy core, which passes like the program itself, whenever it
  // was started. Linux tells it by its process (CorePID, moved into the
  // program's own group), Windows by its executable (Core, a permit by
  // application identifier). 0 and empty: no core runs.
  int CorePID = 0;
  std::string Core;
  // IPv6 that this machine forwards for others (virtual machines, a shared
  // connection) passes through a tunnel, between local networks, or not at
  // all; the kill switch covers it already. Wanted on Windows while the IPv6
  // guard's firewall rule stands in for adapters that kept IPv6: rules of the
  // Windows firewall do not judge forwarded traffic. Linux ignores it (the
  // guard's own nftables rule has a forward chain).
  bool BlockForward6 = false;

  // Every field equal, lists element by element.
  bool Equal(const Spec& o) const;
  // Inactive becomes the empty Spec; tunnels sorted and unique; paths in
  // lower case on Windows (exact on Linux), the programs' sorted and unique; BlockForward6 off under the kill
  // switch, which covers it.
  Spec Normalize() const;
  // Russian summary for the journal ("фильтров нет" when inactive).
  std::string Describe() const;
};

// The filters of one Spec in place; destroying it removes them.
class Session {
 public:
  virtual ~Session() = default;
};

struct Built {
  std::unique_ptr<Session> session;
  std::vector<std::string> unfilterable;  // programs that could not be identified
};
using BuildResult = base::Partial<Built>;

// Makes the filters of an active, normalised Spec. current is the session in
// place (null when none). A platform may change current in place, atomically,
// and answer without a session; otherwise the answer holds a complete new
// session, and current stays untouched until the caller drops it. On error
// nothing in place has changed.
using Builder = std::function<BuildResult(const Spec& spec, Session* current)>;
// This system's builder.
BuildResult build(const Spec& spec, Session* current);
// A program's path as this system compares it: lower case on Windows, whose
// file names have no letter case; as given on Linux.
std::string PathKey(const std::string& path);

class Filters {
 public:
  explicit Filters(Builder b = build);
  Filters(const Filters&) = delete;
  Filters& operator=(const Filters&) = delete;
  ~Filters();

  // Brings the filters in line with want; gives the programs that cannot be
  // filtered and the error. An equal Spec does nothing; on error the previous
  // filters stay.
  base::Partial<std::vector<std::string>> Apply(const Spec& want);
  // The current normalised Spec.
  Spec Current();

 private:
  std::mutex mu_;
  Builder build_;
  std::unique_ptr<Session> session_;
  Spec spec_;
};

// The identifiers of those adapters that exist now (Windows: LUIDs through
// ConvertInterfaceAliasToLuid; Linux: interface indexes of this network
// namespace). Names that do not resolve are left out.
std::vector<uint64_t> TunnelLUIDs(const std::vector<std::string>& names);

}  // namespace wfp
