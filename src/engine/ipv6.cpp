/*
 * Guards against IPv6 leaks through a JSON state file that is written before each change, so a
 * crash is repaired from it at the next start. Disable lists the adapters, reads their static
 * configuration, saves the file, switches them off, waits for the network and adds the firewall
 * rule when global addresses remain. Keep runs on each watch tick under a try-lock and switches
 * off adapters that come back. Restore undoes what the file records. The file is deleted only when
 * every step succeeds. Also restores files of the older format and deletes rules by name.
 */
#include "engine/ipv6.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"

namespace engine {

using namespace std::chrono_literals;

namespace {
constexpr const char* kSrc = "IPV6";

// Compares case-insensitively, so "Ethernet" matches "ethernet".
bool hasName(const std::vector<std::string>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return base::EqualFold(s, name); });
}

// Keeps the order of to and appends only names not already present under any case.
void addNames(std::vector<std::string>& to, const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (!hasName(to, n)) to.push_back(n);
}

// The name of a "name: reason" entry of a failed switch.
std::string failedName(const std::string& entry) {
  // Cuts at the last ": ", so "Wi-Fi: access denied" gives "Wi-Fi". An entry without ": " is taken
  // whole.
  auto colon = entry.rfind(": ");
  return colon == std::string::npos ? entry : entry.substr(0, colon);
}

// Exact comparison, unlike addNames: used for addresses and routes, whose text must match to count
// as the same.
void addUnique(std::vector<std::string>& to, const std::vector<std::string>& items) {
  for (const auto& i : items)
    if (std::find(to.begin(), to.end(), i) == to.end()) to.push_back(i);
}
}  // namespace

std::vector<std::string> ipv6RulePrefixes() { return {"2000::/3", "fc00::/7", "64:ff9b::/96", "64:ff9b:1::/48"}; }

void jsonFields(base::json::IO& io, ipv6Static& s) {
  using base::json::kOmitEmpty;
  io.field("adapter", s.Adapter);
  io.field("addrs", s.Addrs, kOmitEmpty);
  io.field("routes", s.Routes, kOmitEmpty);
}

// Empty fields are left out of the file; "method" is always written.
void jsonFields(base::json::IO& io, ipv6State& s) {
  using base::json::kOmitEmpty;
  io.field("method", s.Method);
  io.field("adapters", s.Adapters, kOmitEmpty);
  io.field("firewall", s.Firewall, kOmitEmpty);
  io.field("index", s.Index, kOmitEmpty);
  io.field("routes", s.Routes, kOmitEmpty);
  io.field("static", s.Static, kOmitEmpty);
}

IPv6Guard::IPv6Guard(std::string path, journal::Journal* j, IPv6Ops ops)
    : path_(std::move(path)), j_(j), ops_(std::move(ops)) {}

// Depends only on the file on disk, not on holding_, so it is true after a crash as well as while
// holding.
bool IPv6Guard::Active() const { return base::FileExists(path_); }

base::Result<void> IPv6Guard::save(const ipv6State& st) {
  return base::WriteFileAtomic(path_, base::json::MarshalIndent(st));
}

void IPv6Guard::recordStatic(ipv6State& st, const std::vector<std::string>& names) {
  // Nothing is recorded where the system keeps static configuration itself or no names are given.
  if (!ops_.saveStatic || names.empty()) return;
  auto saved = ops_.saveStatic(names);
  if (!saved) {
    j_->Add(journal::kWarn, kSrc, "Не удалось прочитать статические IPv6-адреса и маршруты: %v — после отключения VPN их "
            "придётся вернуть вручную", saved.error());
    return;
  }
  for (auto& one : *saved) {
    // Adapters without static configuration are dropped, so the file lists only what must be put
    // back.
    if (one.Addrs.empty() && one.Routes.empty()) continue;
    // Matched by exact adapter name; a repeat from Keep merges into the existing entry, so no
    // address is put back twice.
    auto it = std::find_if(st.Static.begin(), st.Static.end(), [&](const ipv6Static& x) { return x.Adapter == one.Adapter; });
    if (it == st.Static.end()) {
      st.Static.push_back(std::move(one));
    } else {
      addUnique(it->Addrs, one.Addrs);
      addUnique(it->Routes, one.Routes);
    }
  }
}

base::Result<void> IPv6Guard::addRule(ipv6State& st) {
  // The rule is recorded before it is added, so that a crash in between
  // cannot leave it behind.
  bool had = st.Firewall;
  st.Firewall = true;
  (void)save(st);
  auto prefixes = ipv6RulePrefixes();
  if (auto r = ops_.addFirewall(prefixes); !r) {
    j_->Add(journal::kError, kSrc, "Страховка брандмауэром не включилась: %v", r.error());
    // Restores the previous flag, so a rule recorded by an earlier call stays recorded for
    // Restore.
    st.Firewall = had;
    (void)save(st);
    return r;
  }
  j_->Add(journal::kInfo, kSrc, "Страховка включена: IPv6 к адресам %s запрещён брандмауэром", base::Join(prefixes, ", "));
  return {};
}

base::Partial<DisableResult> IPv6Guard::Disable(const std::vector<std::string>& skip) {
  std::lock_guard lk(mu_);
  DisableResult res;
  // A file from an earlier run is adopted as it stands without touching adapters. If it cannot be
  // read or decoded, holding_ stays false and Keep does nothing.
  if (Active()) {
    // Held off already (a restore that failed): the watch keeps it so.
    if (auto text = base::ReadFile(path_)) {
      ipv6State st;
      if (auto doc = base::json::Parse(*text); doc && base::json::Decode(*doc, st)) {
        held_ = std::move(st);
        holding_ = true;
        skip_ = skip;
        heldChanged();
      }
    }
    return res;
  }
  auto listed = ops_.listAdapters(skip);
  // Fails before anything is written, so no state file exists afterwards.
  if (!listed) return {res, base::Errorf("список адаптеров: %w", listed.error())};
  // All listed adapters are recorded at first; after the switch only those really switched off
  // remain.
  ipv6State st{"adapter", *listed};
  recordStatic(st, *listed);
  // Recorded before anything changes, so a crash during the switch is repaired.
  if (auto r = save(st); !r) return {res, r.error()};
  skip_ = skip;
  ignored_.clear();
  refused_.clear();

  base::Result<std::vector<std::string>> left = std::vector<std::string>{};
  if (!listed->empty()) {
    j_->Add(journal::kInfo, kSrc, "Отключаю IPv6 на адаптерах: %s", base::Join(*listed, ", "));
    auto [off, failed] = ops_.disable(*listed);
    res.off = off;
    res.failed = failed;
    st.Adapters = off;
    (void)save(st);
    for (const auto& f : failed) {
      j_->Add(journal::kWarn, kSrc, "Не удалось отключить IPv6: %s", f);
      refused_.push_back(failedName(f));
    }
    bool waited = false;
    if (!off.empty()) {
      // The adapters reconnect after the change.
      auto started = std::chrono::steady_clock::now();
      auto ready = ops_.waitNetwork(waitLimit);
      if (ready.ok()) {
        auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        j_->Add(journal::kInfo, kSrc, "Сеть после отключения IPv6 готова через %s", took);
        // The wait's result serves as the list of global addresses still present, so globalLeft is
        // asked only when there was no wait or it failed.
        left = ready.value;
        waited = true;
      } else {
        j_->Add(journal::kWarn, kSrc, "Сеть после отключения IPv6 не восстановилась за %s: %v", waitLimit, *ready.err);
      }
    }
    if (!waited) left = ops_.globalLeft();
  } else {
    j_->Add(journal::kInfo, kSrc, "IPv6 уже не включён ни на одном адаптере");
    left = ops_.globalLeft();
  }
  held_ = st;
  holding_ = true;
  if (!left) {
    j_->Add(journal::kWarn, kSrc, "Не удалось проверить оставшиеся IPv6-адреса: %v — включаю страховку", left.error());
    // A check that could not be made counts as something left, so the rule is added; the journal
    // shows "?".
    left = std::vector<std::string>{"?"};
  }
  if (!left->empty()) {
    j_->Add(journal::kWarn, kSrc, "В системе остались IPv6-адреса (%s) — включаю страховку брандмауэром",
            base::Join(*left, ", "));
    // The rule goes into held_ itself, and heldChanged follows, so FirewallFallback turns true
    // only when the rule was added.
    auto added = addRule(held_);
    heldChanged();
    if (!added)
      return {res,
              base::Unexpected(base::Errorf("IPv6 отключён не полностью и страховка не включилась: %w", added.error()))};
    res.firewall = true;
    return res;
  }
  heldChanged();
  j_->Add(journal::kInfo, kSrc, "IPv6 отключён: глобальных IPv6-адресов в системе нет");
  res.noGlobalLeft = true;
  return res;
}

std::vector<std::string> IPv6Guard::Keep() {
  // Returns nothing at once while Disable or Restore holds mu_, rather than blocking the watch
  // tick.
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock() || !holding_) return {};
  const auto& watch = ops_.watchAdapters ? ops_.watchAdapters : ops_.listAdapters;
  auto seen = watch(skip_);
  if (!seen) return {};
  // Fresh means any seen name that is neither ignored nor refused: seen {Ethernet, vEth} with
  // ignored {vEth} makes Ethernet fresh.
  bool fresh = std::any_of(seen->begin(), seen->end(),
                           [&](const std::string& n) { return !hasName(ignored_, n) && !hasName(refused_, n); });
  if (!fresh) return {};
  std::vector<std::string> names = *seen;
  // The cheap watch may name more than listAdapters. Names it sees that listAdapters does not
  // return go to ignored_, so later ticks skip them without asking again.
  if (ops_.watchAdapters) {
    auto listed = ops_.listAdapters(skip_);
    if (!listed) return {};
    ignored_.clear();
    for (const auto& n : *seen)
      if (!hasName(*listed, n)) ignored_.push_back(n);
    names = *listed;
  }
  // Adapters that refused before are not retried on every tick; the rule covers them.
  std::erase_if(names, [&](const std::string& n) { return hasName(refused_, n); });
  if (names.empty()) return {};

  // Recorded first, as at the start: a crash now is repaired like any other.
  ipv6State st = held_;
  // Every name is recorded before the switch, so a crash during it switches them all on again at
  // the next start.
  addNames(st.Adapters, names);
  recordStatic(st, names);
  (void)save(st);
  j_->Add(journal::kWarn, kSrc, "IPv6 снова включён на адаптерах: %s — отключаю", base::Join(names, ", "));
  auto [off, failed] = ops_.disable(names);
  if (!off.empty()) j_->Add(journal::kInfo, kSrc, "IPv6 снова отключён на адаптерах: %s", base::Join(off, ", "));
  for (const auto& f : failed) {
    j_->Add(journal::kWarn, kSrc, "Не удалось отключить IPv6: %s", f);
    refused_.push_back(failedName(f));
  }
  // Only what was really switched off is switched on again later; what was
  // on before keeps its place.
  st.Adapters = held_.Adapters;
  // Example: held {Ethernet}, names {Wi-Fi, USB}, off {Wi-Fi} gives {Ethernet, Wi-Fi}.
  addNames(st.Adapters, off);
  (void)save(st);
  held_ = std::move(st);
  // The rule is added at most once per hold; its failure is only logged by addRule.
  if (!failed.empty() && !held_.Firewall) {
    j_->Add(journal::kWarn, kSrc, "IPv6 остался включён на адаптере — включаю страховку брандмауэром");
    (void)addRule(held_);
  }
  heldChanged();
  return off;
}

base::Result<void> IPv6Guard::Restore() {
  std::lock_guard lk(mu_);
  // Holding ends before any undo, so Keep stops even when the restore fails and the file stays.
  holding_ = false;
  held_ = {};
  heldChanged();
  auto text = base::ReadFile(path_);
  if (!text) {
    // No file means nothing was held off: success.
    if (text.error().Is(base::kErrNotExist)) return {};
    return base::Unexpected(text.error());
  }
  auto doc = base::json::Parse(*text);
  if (!doc) {
    (void)base::RemoveFile(path_);
    j_->Add(journal::kError, kSrc, "Файл состояния IPv6 повреждён и удалён: %v", doc.error());
    return base::Unexpected(doc.error());
  }
  ipv6State st;
  if (auto r = base::json::Decode(*doc, st); !r) {
    // What could be read is still undone; the rest is reported.
    j_->Add(journal::kWarn, kSrc, "Файл состояния IPv6 прочитан не полностью: %v", r.error());
  }
  std::vector<std::string> problems;
  // Each step runs even when an earlier one failed. Statics come last, after the adapters are on
  // again; the failures are joined with "; ".
  if (st.Method == "routes") {
    if (auto r = ops_.delRoutes(st.Index, st.Routes); !r) problems.push_back(r.error().msg);
  }
  if (st.Firewall || st.Method == "firewall") {
    if (auto r = ops_.delFirewall(); !r) problems.push_back("правило брандмауэра: " + r.error().msg);
  }
  if (!st.Adapters.empty()) {
    if (auto r = ops_.enable(st.Adapters); !r) problems.push_back("адаптеры: " + r.error().msg);
  }
  size_t statics = 0;
  // Counts addresses and routes together: two addresses and one route give 3 in the journal.
  for (const auto& s : st.Static) statics += s.Addrs.size() + s.Routes.size();
  if (statics > 0 && ops_.restoreStatic) {
    if (auto r = ops_.restoreStatic(st.Static); !r) problems.push_back("статические адреса и маршруты: " + r.error().msg);
  }
  if (!problems.empty()) {
    std::string joined = base::Join(problems, "; ");
    j_->Add(journal::kError, kSrc, "Не удалось полностью вернуть IPv6: %s (повторю при следующем запуске)", joined);
    return base::Fail("%s", joined);
  }
  // Reached only when every step succeeded; otherwise the file stays and the next start tries
  // again.
  if (auto r = base::RemoveFile(path_); !r) return r;
  if (st.Adapters.empty()) {
    j_->Add(journal::kInfo, kSrc, "IPv6 возвращён");
  } else {
    j_->Add(journal::kInfo, kSrc, "IPv6 возвращён на адаптеры: %s", base::Join(st.Adapters, ", "));
  }
  if (statics > 0 && ops_.restoreStatic)
    j_->Add(journal::kInfo, kSrc, "Статические IPv6-адреса и маршруты возвращены: %d", statics);
  return {};
}

base::Result<void> RestoreLegacyIPv6(const std::string& path, const IPv6Ops& ops) {
  auto text = base::ReadFile(path);
  // A missing or unreadable file leaves nothing to restore and counts as success.
  if (!text) return {};
  std::vector<std::string> names;
  std::string_view t = base::TrimSpace(*text);
  // Reads a list of quoted names by trimming brackets and quotes: ["Ethernet", "Wi-Fi"] gives
  // Ethernet and Wi-Fi. Text not starting with "[" gives no names, and enable is still called with
  // the empty list.
  if (base::HasPrefix(t, "[")) {
    while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
    for (const auto& piece : base::Split(t, ",")) {
      std::string_view p = base::TrimSpace(piece);
      while (!p.empty() && p.front() == '"') p.remove_prefix(1);
      while (!p.empty() && p.back() == '"') p.remove_suffix(1);
      if (!p.empty()) names.emplace_back(p);
    }
  }
  // The file is deleted only after enable succeeds, so a failure leaves it for another try.
  if (auto r = ops.enable(names); !r) return r;
  return base::RemoveFile(path);
}

std::vector<std::string> firewallRuleNames() {
  return {"QUARN VPN AmneziaWG", "QUARN VPN IPv6", "QUARN_VPN AmneziaWG", "QUARN_VPN IPv6", "QUARN_VPN: hide IPv6"};
}

void RemoveFirewallRules(const IPv6Ops& ops) {
  // Each name is tried; a rule that is missing or fails to go does not stop the rest.
  for (const auto& name : firewallRuleNames()) (void)ops.delRule(name);
}

}  // namespace engine
