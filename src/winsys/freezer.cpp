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

std::string scriptArg(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c") return "";
    if (a.empty() || a[0] != '-') return a;
  }
  return "";
}

std::vector<Proc> matchTree(const std::vector<Proc>& lst, const std::vector<std::string>& paths, uint32_t own) {
  std::vector<Program> progs;
  for (const auto& p : paths) progs.push_back(Program{{p}, {}});
  return matchTree(lst, progs, own);
}

std::vector<Proc> matchTree(const std::vector<Proc>& lst, const std::vector<Program>& progs, uint32_t own,
                            const std::function<std::string(uint32_t, const std::string&)>& argFile) {
  // An empty entry would match every process whose path cannot be read; it
  // names no program, so it is left out.
  std::unordered_set<std::string> want, interpreters;
  for (const auto& pr : progs) {
    for (const auto& f : pr.files)
      if (!f.empty()) want.insert(base::ToLower(f));
    for (const auto& i : pr.interpreters)
      if (!i.empty()) interpreters.insert(base::ToLower(i));
  }
  std::vector<char> chosen(lst.size(), 0);
  std::vector<std::string> scripts(lst.size());
  std::unordered_set<uint32_t> pids;  // the chosen processes' IDs
  for (size_t i = 0; i < lst.size(); ++i) {
    const Proc& p = lst[i];
    if (p.PID == 0 || p.PID == own || p.Path.empty()) continue;
    if (want.contains(base::ToLower(p.Path))) {
      chosen[i] = 1;
    } else if (interpreters.contains(base::ToLower(p.Path))) {
      // An interpreter: protected when it runs one of the scripts.
      std::string arg = scriptArg(p.Args);
      if (arg.empty()) continue;
      std::string file = argFile ? argFile(p.PID, arg) : arg;
      if (want.contains(base::ToLower(arg)) || (!file.empty() && want.contains(base::ToLower(file)))) {
        chosen[i] = 1;
        scripts[i] = arg;
      }
    }
    if (chosen[i]) pids.insert(p.PID);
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
    if (!chosen[i]) continue;
    out.push_back(lst[i]);
    out.back().Script = scripts[i];
  }
  return out;
}

Freezer::Freezer(FreezerOps ops) : ops_(std::move(ops)) {}

std::vector<Program> Freezer::programs(const std::vector<std::string>& paths) const {
  std::vector<Program> out;
  for (const auto& p : paths) out.push_back(ops_.resolve ? ops_.resolve(p) : Program{{p}, {}});
  return out;
}

Freezer::FreezeResult Freezer::Freeze(const std::vector<std::string>& paths) {
  FreezeResult res;
  std::lock_guard lock(mu_);
  for (auto& p : matchTree(ops_.listProcs(), programs(paths), ops_.ownPID, ops_.argFile)) {
    if (frozen_.contains(p.PID)) continue;
    // A failure (the process ended, or it is protected) is skipped; the next
    // call tries again.
    if (!ops_.suspend(p.PID, true)) continue;
    // A script's interpreter counts under the script's name.
    frozen_.emplace(p.PID, baseName(p.Script.empty() ? p.Path : p.Script));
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
  for (const auto& p : matchTree(ops_.listProcs(), programs(paths), ops_.ownPID, ops_.argFile)) {
    if (ops_.suspend(p.PID, false)) ++n;
  }
  return n;
}

}  // namespace winsys
