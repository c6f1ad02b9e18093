#pragma once
// The cgroup v2 groups of one filter session: <mount>/quarn-vpn-<pid>-<n>
// with "self" (the program's own processes) and "apps" (the protected
// programs). A socket belongs to the group of the process that made it, which
// is what the table's rules match. While the groups exist, the children the
// program starts go back to the group the program came from (base::Process
// puts them there before they run), so that only the program itself and what
// the filters name sit in "self". The groups go with the session: every
// process in them goes back to the group it came from (the root when that is
// unknown or gone). Groups left by a run that was killed are removed by the
// next session.
//
// Internal to the wfp package; header-only, because the package builds one
// Linux source per Windows source.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "wfp/nftplan.hpp"
#include "wfp/proc_linux.hpp"

namespace wfp::cg {

inline constexpr std::string_view kPrefix = "quarn-vpn-";

enum class Kind { Self, Apps };

// Writes a process into a group; false when the kernel refused (a process
// that has just ended counts as moved).
inline bool WritePid(const std::string& dir, int pid) {
  int fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string s = std::to_string(pid);
  bool ok = ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()) || errno == ESRCH;
  ::close(fd);
  return ok;
}

inline std::vector<int> Members(const std::string& dir) {
  std::vector<int> out;
  auto text = base::ReadFile(dir + "/cgroup.procs");
  if (!text) return out;
  for (const auto& l : base::Split(*text, "\n"))
    if (int pid = std::atoi(l.c_str()); pid > 0) out.push_back(pid);
  return out;
}

// Removes an empty group, waiting a little for processes that are ending.
inline void RemoveDir(const std::string& dir) {
  for (int i = 0; i < 50; ++i) {
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return;
    if (errno != EBUSY) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// True when the mount's place reaches a cgroup v2 hierarchy (not a mount that
// hides it) in which this process may make groups and move processes.
inline bool Usable(const nft::Cgroup2Mount& m) {
  struct statfs fs{};
  if (::statfs(m.point.c_str(), &fs) != 0 || fs.f_type != CGROUP2_SUPER_MAGIC) return false;
  struct statvfs vs{};
  if (::statvfs(m.point.c_str(), &vs) != 0 || (vs.f_flag & ST_RDONLY)) return false;
  return ::access((m.point + "/cgroup.procs").c_str(), W_OK) == 0 && ::access(m.point.c_str(), W_OK) == 0;
}

// The cgroup v2 mount this process uses: the first of /proc/self/mountinfo's
// candidates that is usable.
inline std::optional<nft::Cgroup2Mount> FindMount() {
  auto mi = base::ReadFile("/proc/self/mountinfo");
  if (!mi) return std::nullopt;
  for (auto& m : nft::Cgroup2Mounts(*mi))
    if (Usable(m)) return m;
  return std::nullopt;
}

class Groups {
 public:
  // The groups of a new session, with the calling process in "self"; none
  // when no cgroup v2 mount is reachable and writable.
  static std::unique_ptr<Groups> Make() {
    auto mi = base::ReadFile("/proc/self/mountinfo");
    if (!mi) return nullptr;
    static std::atomic<int> seq{0};
    // The first candidate where the session's folder can be made.
    std::unique_ptr<Groups> g;
    std::optional<nft::Cgroup2Mount> m;
    for (auto& c : nft::Cgroup2Mounts(*mi)) {
      if (!Usable(c)) continue;
      RemoveStale(c);
      std::string dir = base::Sprintf("%s/%s%d-%d", c.point, kPrefix, ::getpid(), ++seq);
      if (::mkdir(dir.c_str(), 0755) != 0) continue;
      m = c;
      g = std::unique_ptr<Groups>(new Groups);
      g->base_ = dir;
      break;
    }
    if (!g) return nullptr;
    g->m_ = *m;
    g->self_ = g->base_ + "/self";
    g->apps_ = g->base_ + "/apps";
    if (::mkdir(g->self_.c_str(), 0755) != 0 || ::mkdir(g->apps_.c_str(), 0755) != 0) {
      g->Dissolve();
      return nullptr;
    }
    // Children started from now on go where the program was (the root when
    // that refuses), not into "self" with it.
    std::string from = proc::GroupOf(::getpid());
    g->children_ = {from.empty() ? m->point : g->outside(from)};
    if (g->children_[0] != m->point) g->children_.push_back(m->point);
    base::SetChildGroups(g->children_);
    if (!g->Enter(::getpid(), Kind::Self)) {
      g->Dissolve();
      return nullptr;
    }
    if (auto own = proc::OwnExe()) g->ownExe_ = own->id;
    return g;
  }

  nft::Group SelfName() const { return nft::NameGroup(m_, self_); }
  nft::Group AppsName() const { return nft::NameGroup(m_, apps_); }
  const std::string& Dir(Kind k) const { return k == Kind::Self ? self_ : apps_; }
  FileID OwnExe() const { return ownExe_; }

  // True when the process sits in the group now.
  bool In(int pid, Kind k) const { return proc::GroupOf(pid) == inside(Dir(k)); }

  // Moves a process into a group, noting where it came from the first time.
  bool Enter(int pid, Kind k) {
    std::string from = proc::GroupOf(pid);
    {
      std::lock_guard lk(mu_);
      if (!from.empty() && from != inside(self_) && from != inside(apps_)) origin_.try_emplace(pid, outside(from));
    }
    return WritePid(Dir(k), pid);
  }

  // Puts a process back where it came from.
  void Leave(int pid) {
    std::string to;
    {
      std::lock_guard lk(mu_);
      if (auto it = origin_.find(pid); it != origin_.end()) {
        to = it->second;
        origin_.erase(it);
      }
    }
    if (to.empty() || !WritePid(to, pid)) WritePid(m_.point, pid);
  }

  // Empties and removes the groups. Children go back to starting in the
  // program's group once the program has left "self".
  void Dissolve() {
    for (const auto& dir : {apps_, self_})
      for (int pid : Members(dir)) Leave(pid);
    if (!children_.empty() && base::ChildGroups() == children_) base::SetChildGroups({});
    RemoveDir(apps_);
    RemoveDir(self_);
    RemoveDir(base_);
  }

  // Groups of runs whose process is gone: their processes go to the root.
  static void RemoveStale(const nft::Cgroup2Mount& m) {
    DIR* d = ::opendir(m.point.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (!base::HasPrefix(n, kPrefix)) continue;
      int pid = std::atoi(e->d_name + kPrefix.size());
      if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
      stale.push_back(m.point + "/" + std::string(n));
    }
    ::closedir(d);
    for (const auto& base : stale) {
      for (const char* sub : {"/apps", "/self"}) {
        for (int pid : Members(base + sub)) WritePid(m.point, pid);
        RemoveDir(base + sub);
      }
      RemoveDir(base);
    }
  }

 private:
  Groups() = default;

  // A folder under the mount as /proc/<pid>/cgroup names it, and back.
  std::string inside(const std::string& dir) const {
    std::string rel = dir.substr(m_.point.size());
    std::string root = m_.root == "/" ? "" : m_.root;
    std::string p = root + rel;
    return p.empty() ? "/" : p;
  }
  std::string outside(const std::string& group) const {
    std::string root = m_.root == "/" ? "" : m_.root;
    if (!root.empty() && !base::HasPrefix(group, root)) return m_.point;
    std::string rel = group.substr(root.size());
    return rel == "/" ? m_.point : m_.point + rel;
  }

  nft::Cgroup2Mount m_;
  std::string base_, self_, apps_;
  std::vector<std::string> children_;  // where the program's children start
  FileID ownExe_;
  std::mutex mu_;
  std::map<int, std::string> origin_;
};

}  // namespace wfp::cg
