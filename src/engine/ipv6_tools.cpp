// The guard's operations on Windows, built on PowerShell's NetAdapter
// commands and netsh. Written against replaceable tools, so the exact
// scripts and arguments are checked on every platform.
#include <algorithm>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "engine/ipv6.hpp"
#include "engine/routes.hpp"

namespace engine {

namespace {

constexpr const char* kListScript =
    "$hw=@(Get-NetAdapter | Where-Object { $_.HardwareInterface } | ForEach-Object { $_.Name }); "
    "Get-NetAdapterBinding -ComponentID ms_tcpip6 | Where-Object { $_.Enabled -and ($hw -contains $_.Name) } | "
    "ForEach-Object { $_.Name }";
constexpr const char* kDisableScript =
    "foreach($n in $names){ try { Disable-NetAdapterBinding -Name $n -ComponentID ms_tcpip6 -Confirm:$false "
    "-ErrorAction Stop; if ((Get-NetAdapterBinding -Name $n -ComponentID ms_tcpip6).Enabled) { "
    "'FAIL'+$T+$n+$T+'still enabled' } else { 'OK'+$T+$n } } catch { 'FAIL'+$T+$n+$T+$_.Exception.Message } }";
constexpr const char* kEnableScript =
    "foreach($n in $names){ Enable-NetAdapterBinding -Name $n -ComponentID ms_tcpip6 -Confirm:$false "
    "-ErrorAction SilentlyContinue }";

std::vector<std::string> deleteRule(const std::string& name) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + name};
}

// A route of the older hiding method is still in the table.
bool routePresent(const Tools& t, int index, const std::string& prefix) {
  auto r = t.netsh({"interface", "ipv6", "show", "route"});
  std::string idx = std::to_string(index);
  for (const auto& line : base::Split(r.value, "\n")) {
    std::vector<std::string> fields;
    for (const auto& f : base::Split(line, " "))
      if (auto tf = base::TrimSpace(f); !tf.empty()) fields.emplace_back(tf);
    for (size_t i = 0; i + 1 < fields.size(); ++i)
      if (base::EqualFold(fields[i], prefix) && fields[i + 1] == idx) return true;
  }
  return false;
}

}  // namespace

IPv6Ops toolIPv6Ops(const Tools& t) {
  IPv6Ops ops;
  ops.listAdapters = [t](const std::vector<std::string>& skip) -> base::Result<std::vector<std::string>> {
    auto r = t.ps(kListScript, {});
    if (!r.ok()) return base::Unexpected(*r.err);
    std::vector<std::string> out;
    for (auto& name : psLines(r.value)) {
      bool skipped = std::any_of(skip.begin(), skip.end(), [&](const std::string& s) { return base::EqualFold(s, name); });
      if (!skipped) out.push_back(std::move(name));
    }
    return out;
  };
  ops.disable = [t](const std::vector<std::string>& names) {
    std::pair<std::vector<std::string>, std::vector<std::string>> res;
    auto r = t.ps(kDisableScript, names);
    if (!r.ok()) {
      for (const auto& n : names) res.second.push_back(n + ": " + r.err->msg);
      return res;
    }
    for (const auto& line : psLines(r.value)) {
      auto parts = base::Split(line, "\t");
      if (parts.size() > 3) {
        // At most three parts: the reason keeps its own tabs.
        for (size_t i = 3; i < parts.size(); ++i) parts[2] += "\t" + parts[i];
        parts.resize(3);
      }
      if (parts.size() >= 2 && parts[0] == "OK") {
        res.first.push_back(parts[1]);
      } else if (parts.size() >= 2 && parts[0] == "FAIL") {
        res.second.push_back(parts[1] + ": " + (parts.size() == 3 ? parts[2] : std::string()));
      }
    }
    return res;
  };
  ops.enable = [t](const std::vector<std::string>& names) -> base::Result<void> {
    auto r = t.ps(kEnableScript, names);
    return r.status();
  };
  ops.globalLeft = [] { return sysGlobalIPv6Left(); };
  ops.delFirewall = [t]() -> base::Result<void> {
    (void)t.netsh(deleteRule("QUARN_VPN: hide IPv6"));
    (void)t.netsh(deleteRule("QUARN_VPN IPv6"));
    auto r = t.netsh(deleteRule(kIPv6Rule));
    if (r.ok()) return {};
    std::string low = base::ToLower(r.value);
    if (low.find("no rules") != std::string::npos || low.find("нет правил") != std::string::npos) return {};
    return r.status();
  };
  ops.addFirewall = [t, del = ops.delFirewall](const std::vector<std::string>& remote) -> base::Result<void> {
    (void)del();
    auto r = t.netsh({"advfirewall", "firewall", "add", "rule", std::string("name=") + kIPv6Rule, "dir=out",
                      "action=block", "profile=any", "remoteip=" + base::Join(remote, ",")});
    if (!r.ok()) return r.status();
    auto st = t.netsh({"advfirewall", "show", "currentprofile", "state"});
    std::string low = base::ToLower(st.value);
    if (low.find(" off") != std::string::npos || low.find("выкл") != std::string::npos)
      return base::Fail("брандмауэр Windows выключен для текущей сети — правило не будет действовать");
    return {};
  };
  ops.delRoutes = [t](int index, const std::vector<std::string>& prefixes) -> base::Result<void> {
    std::vector<std::string> errs;
    for (const auto& p : prefixes) {
      auto r = t.netsh({"interface", "ipv6", "delete", "route", p, "interface=" + std::to_string(index)});
      if (!r.ok() && routePresent(t, index, p)) errs.push_back(r.err->msg);
    }
    if (errs.empty()) return {};
    return base::Fail("%s", base::Join(errs, "; "));
  };
  ops.waitNetwork = [](std::chrono::milliseconds limit) { return sysWaitNetwork(limit); };
  ops.delRule = [t](const std::string& name) { return t.netsh(deleteRule(name)).status(); };
  return ops;
}

}  // namespace engine
