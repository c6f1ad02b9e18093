// The Spec rules and the filter set's bookkeeping; the platform builders live
// in wfp_windows.cpp and wfp_linux.cpp.
#include "wfp/wfp.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/strings.hpp"

namespace wfp {

bool Spec::Equal(const Spec& o) const {
  return Active == o.Active && Tunnels == o.Tunnels && Apps == o.Apps && BlockDNS == o.BlockDNS &&
         KillSwitch == o.KillSwitch && CorePID == o.CorePID && Core == o.Core && BlockForward6 == o.BlockForward6;
}

// Inactive collapses to the empty Spec, so any two inactive Specs are equal whatever their other
// fields hold.
Spec Spec::Normalize() const {
  if (!Active) return Spec{};
  Spec n = *this;
  std::sort(n.Tunnels.begin(), n.Tunnels.end());
  n.Tunnels.erase(std::unique(n.Tunnels.begin(), n.Tunnels.end()), n.Tunnels.end());
  // Paths go through PathKey before sorting, so on Windows two spellings differing only in case
  // collapse into one entry.
  for (auto& a : n.Apps) a = PathKey(a);
  n.Core = PathKey(n.Core);
  std::sort(n.Apps.begin(), n.Apps.end());
  n.Apps.erase(std::unique(n.Apps.begin(), n.Apps.end()), n.Apps.end());
  if (n.CorePID < 0) n.CorePID = 0;
  // The kill switch already covers forwarded IPv6.
  if (n.KillSwitch) n.BlockForward6 = false;
  return n;
}

std::string Spec::Describe() const {
  if (!Active) return "фильтров нет";
  std::vector<std::string> parts;
  if (Tunnels.empty()) parts.push_back("туннель не поднят");
  if (!Apps.empty()) parts.push_back(base::Sprintf("программ только через туннель: %d", Apps.size()));
  if (BlockDNS) parts.push_back("DNS только через туннель");
  if (KillSwitch) parts.push_back("весь интернет только через туннель");
  if (BlockForward6 && !KillSwitch) parts.push_back("пересылаемый IPv6 только через туннель");
  return base::Join(parts, ", ");
}

Filters::Filters(Builder b) : build_(std::move(b)) {}

// Dropping the session under the lock keeps a running Apply from seeing it half gone.
Filters::~Filters() {
  std::lock_guard lk(mu_);
  session_.reset();
}

base::Partial<std::vector<std::string>> Filters::Apply(const Spec& want) {
  Spec spec = want.Normalize();
  std::lock_guard lk(mu_);
  // Skips only when the Spec is unchanged and a session exists exactly when one should.
  if (spec.Equal(spec_) && (session_ != nullptr) == spec.Active) return {};
  if (!spec.Active) {
    session_.reset();
    spec_ = std::move(spec);
    return {};
  }
  // The builder may change the current session in place and answer without a new one.
  BuildResult r = build_(spec, session_.get());
  // spec_ stays as before, so the same want is tried again on the next Apply.
  if (r.err) return {std::move(r.value.unfilterable), std::move(r.err)};
  // The new session is complete; only now do the old filters go.
  if (r.value.session) session_ = std::move(r.value.session);
  spec_ = std::move(spec);
  return std::move(r.value.unfilterable);
}

Spec Filters::Current() {
  std::lock_guard lk(mu_);
  return spec_;
}

}  // namespace wfp
