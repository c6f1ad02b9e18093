// The portable part of the process freezer: which processes belong
// to the protected programs, and the bookkeeping of what was suspended. The
// system operations come from FreezerOps (freezer_linux.cpp,
// freezer_windows.cpp, or a test's fakes).
#include "winsys/freezer.hpp"

#include <unordered_set>
#include <utility>

#include "base/strings.hpp"

namespace winsys {

std::string baseName(std::string_view path) {
  size_t k = path.find_last_of("\\/");
  return std::string(k == std::string_view::npos ? path : path.substr(k + 1));
}

std::vector<Proc> matchTree(const std::vector<Proc>& lst, const std::vector<std::string>& paths, uint32_t own) {
  // An empty entry would match every process whose path cannot be read; it
  // names no program, so it is left out.
  std::unordered_set<std::string> want;
  for (const auto& p : paths) {
    if (!p.empty()) want.insert(base::ToLower(p));
  }
  std::vector<char> chosen(lst.size(), 0);
  std::unordered_set<uint32_t> pids;  // the chosen processes' IDs
  for (size_t i = 0; i < lst.size(); ++i) {
    const Proc& p = lst[i];
    if (p.PID == 0 || p.PID == own || p.Path.empty()) continue;
    if (want.contains(base::ToLower(p.Path))) {
      chosen[i] = 1;
      pids.insert(p.PID);
    }
  }
  if (pids.empty()) return {};
  for (bool more = true; more;) {
    more = false;
    for (size_t i = 0; i < lst.size(); ++i) {
      const Proc& p = lst[i];
      if (chosen[i] || p.PID == 0 || p.PID == own || p.PID == p.Parent || !pids.contains(p.Parent)) continue;
      chosen[i] = 1;
      pids.insert(p.PID);
      more = true;
    }
  }
  std::vector<Proc> out;
  for (size_t i = 0; i < lst.size(); ++i) {
    if (chosen[i]) out.push_back(lst[i]);
  }
  return out;
}

Freezer::Freezer(FreezerOps ops) : ops_(std::move(ops)) {}

Freezer::FreezeResult Freezer::Freeze(const std::vector<std::string>& paths) {
  FreezeResult res;
  std::lock_guard lock(mu_);
  for (auto& p : matchTree(ops_.listProcs(), paths, ops_.ownPID)) {
    if (frozen_.contains(p.PID)) continue;
    // A failure (the process ended, or it is protected) is skipped; the next
    // call tries again.
    if (!ops_.suspend(p.PID, true)) continue;
    frozen_.emplace(p.PID, baseName(p.Path));
    res.added.push_back(std::move(p));
  }
  for (const auto& [pid, name] : frozen_) ++res.table[name];
  return res;
}

int Freezer::ResumeAll() {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [pid, name] : frozen_) {
    if (ops_.suspend(pid, false)) ++n;
  }
  frozen_.clear();
  return n;
}

int Freezer::Count() {
  std::lock_guard lock(mu_);
  return static_cast<int>(frozen_.size());
}

int Freezer::ResumeLeftovers(const std::vector<std::string>& paths) {
  int n = 0;
  for (const auto& p : matchTree(ops_.listProcs(), paths, ops_.ownPID)) {
    if (ops_.suspend(p.PID, false)) ++n;
  }
  return n;
}

}  // namespace winsys
