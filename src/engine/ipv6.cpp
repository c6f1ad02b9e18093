#include "engine/ipv6.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"

namespace engine {

using namespace std::chrono_literals;

namespace {
constexpr const char* kSrc = "IPV6";
const std::vector<std::string> kBlocked{"2000::/3", "fc00::/7"};
}  // namespace

void jsonFields(base::json::IO& io, ipv6State& s) {
  using base::json::kOmitEmpty;
  io.field("method", s.Method);
  io.field("adapters", s.Adapters, kOmitEmpty);
  io.field("firewall", s.Firewall, kOmitEmpty);
  io.field("index", s.Index, kOmitEmpty);
  io.field("routes", s.Routes, kOmitEmpty);
}

IPv6Guard::IPv6Guard(std::string path, journal::Journal* j, IPv6Ops ops)
    : path_(std::move(path)), j_(j), ops_(std::move(ops)) {}

bool IPv6Guard::Active() const { return base::FileExists(path_); }

base::Result<void> IPv6Guard::save(const ipv6State& st) {
  return base::WriteFileAtomic(path_, base::json::MarshalIndent(st));
}

std::pair<DisableResult, base::Result<void>> IPv6Guard::Disable(const std::vector<std::string>& skip) {
  std::lock_guard lk(mu_);
  DisableResult res;
  if (Active()) return {res, {}};
  auto listed = ops_.listAdapters(skip);
  if (!listed) return {res, base::Unexpected(base::Errorf("список адаптеров: %w", listed.error()))};
  // Recorded before anything changes, so a crash during the switch is repaired.
  if (auto r = save({"adapter", *listed}); !r) return {res, r};

  base::Result<std::vector<std::string>> left = std::vector<std::string>{};
  if (!listed->empty()) {
    j_->Add(journal::kInfo, kSrc, "Отключаю IPv6 на адаптерах: %s", base::Join(*listed, ", "));
    auto [off, failed] = ops_.disable(*listed);
    res.off = off;
    res.failed = failed;
    (void)save({"adapter", off});
    for (const auto& f : failed) j_->Add(journal::kWarn, kSrc, "Не удалось отключить IPv6: %s", f);
    bool waited = false;
    if (!off.empty()) {
      // The adapters reconnect after the change.
      auto started = std::chrono::steady_clock::now();
      auto [addrs, err] = ops_.waitNetwork(waitLimit);
      if (err) {
        auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        j_->Add(journal::kInfo, kSrc, "Сеть после отключения IPv6 готова через %s", took);
        left = addrs;
        waited = true;
      } else {
        j_->Add(journal::kWarn, kSrc, "Сеть после отключения IPv6 не восстановилась за %s: %v", waitLimit, err.error());
      }
    }
    if (!waited) left = ops_.globalLeft();
  } else {
    j_->Add(journal::kInfo, kSrc, "IPv6 уже не включён ни на одном адаптере");
    left = ops_.globalLeft();
  }
  if (!left) {
    j_->Add(journal::kWarn, kSrc, "Не удалось проверить оставшиеся IPv6-адреса: %v — включаю страховку", left.error());
    left = std::vector<std::string>{"?"};
  }
  if (!left->empty()) {
    j_->Add(journal::kWarn, kSrc, "В системе остались IPv6-адреса (%s) — включаю страховку брандмауэром",
            base::Join(*left, ", "));
    // The rule is recorded before it is added, so that a crash in between
    // cannot leave it behind.
    (void)save({"adapter", res.off, true});
    if (auto r = ops_.addFirewall(kBlocked); !r) {
      j_->Add(journal::kError, kSrc, "Страховка брандмауэром не включилась: %v", r.error());
      (void)save({"adapter", res.off});
      return {res, base::Unexpected(base::Errorf("IPv6 отключён не полностью и страховка не включилась: %w", r.error()))};
    }
    j_->Add(journal::kInfo, kSrc, "Страховка включена: исходящий IPv6 в интернет запрещён брандмауэром");
    res.firewall = true;
    return {res, {}};
  }
  j_->Add(journal::kInfo, kSrc, "IPv6 отключён: глобальных IPv6-адресов в системе нет");
  res.noGlobalLeft = true;
  return {res, {}};
}

base::Result<void> IPv6Guard::Restore() {
  std::lock_guard lk(mu_);
  auto text = base::ReadFile(path_);
  if (!text) {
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
  if (st.Method == "routes") {
    if (auto r = ops_.delRoutes(st.Index, st.Routes); !r) problems.push_back(r.error().msg);
  }
  if (st.Firewall || st.Method == "firewall") {
    if (auto r = ops_.delFirewall(); !r) problems.push_back("правило брандмауэра: " + r.error().msg);
  }
  if (!st.Adapters.empty()) {
    if (auto r = ops_.enable(st.Adapters); !r) problems.push_back("адаптеры: " + r.error().msg);
  }
  if (!problems.empty()) {
    std::string joined = base::Join(problems, "; ");
    j_->Add(journal::kError, kSrc, "Не удалось полностью вернуть IPv6: %s (повторю при следующем запуске)", joined);
    return base::Fail("%s", joined);
  }
  if (auto r = base::RemoveFile(path_); !r) return r;
  if (st.Adapters.empty()) {
    j_->Add(journal::kInfo, kSrc, "IPv6 возвращён");
  } else {
    j_->Add(journal::kInfo, kSrc, "IPv6 возвращён на адаптеры: %s", base::Join(st.Adapters, ", "));
  }
  return {};
}

base::Result<void> RestoreLegacyIPv6(const std::string& path, const IPv6Ops& ops) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  std::vector<std::string> names;
  std::string_view t = base::TrimSpace(*text);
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
  if (auto r = ops.enable(names); !r) return r;
  return base::RemoveFile(path);
}

std::vector<std::string> firewallRuleNames() {
  return {"QUARN VPN AmneziaWG", "QUARN VPN IPv6", "QUARN_VPN AmneziaWG", "QUARN_VPN IPv6", "QUARN_VPN: hide IPv6"};
}

void RemoveFirewallRules(const IPv6Ops& ops) {
  for (const auto& name : firewallRuleNames()) (void)ops.delRule(name);
}

}  // namespace engine
