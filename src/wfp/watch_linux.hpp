#pragma once
// The watcher of a filter session: keeps the processes of the protected
// programs in the session's "apps" group and the program's own helpers in
// "self". A process that execs a protected program is stopped by fanotify
// (FAN_OPEN_EXEC_PERM on the executables) until it sits in the group, so its
// first socket is already filtered; a scan of /proc when the programs change
// and once a second catches what is already running and what fanotify missed.
// The watcher always lets the exec go on, also when moving fails.
//
// Internal to the wfp package; header-only, because the package builds one
// Linux source per Windows source.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "wfp/cgroup_linux.hpp"
#include "wfp/proc_linux.hpp"

namespace wfp {

class Watcher {
 public:
  static constexpr std::chrono::milliseconds kScanEvery{1000};

  explicit Watcher(cg::Groups* g) : g_(g) {
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without fanotify (no permission) the scan alone keeps the groups.
    fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    th_ = std::thread([this] { run(); });
  }

  ~Watcher() {
    uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) < 0) {
    }
    if (th_.joinable()) th_.join();
    // Closing the group answers any exec still waiting with "allow".
    if (fan_ >= 0) ::close(fan_);
    if (stop_ >= 0) ::close(stop_);
  }

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The protected executables from now on; returns once the processes that
  // run them are in the group (and those of programs no longer protected are
  // back where they came from).
  void SetPrograms(const std::vector<ExeFile>& files) {
    std::lock_guard lk(mu_);
    std::set<FileID> ids;
    std::set<std::string> paths;
    for (const auto& f : files) {
      ids.insert(f.id);
      paths.insert(f.path);
    }
    for (const auto& id : ids_)
      if (!ids.contains(id)) removed_.insert(id);
    for (const auto& id : ids) removed_.erase(id);
    if (fan_ >= 0) {
      for (const auto& p : marked_)
        if (!paths.contains(p)) ::fanotify_mark(fan_, FAN_MARK_REMOVE, FAN_OPEN_EXEC_PERM, AT_FDCWD, p.c_str());
      for (const auto& p : paths)
        if (!marked_.contains(p)) ::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM, AT_FDCWD, p.c_str());
    }
    ids_ = std::move(ids);
    marked_ = std::move(paths);
    scan();
  }

  // The proxy core: kept in "self", also when it runs a protected program.
  void SetCore(int pid) {
    std::lock_guard lk(mu_);
    core_ = pid;
  }

  // False when fanotify is not available and only the scan works.
  bool Immediate() const { return fan_ >= 0; }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now() + kScanEvery;
    for (;;) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      pollfd p[2] = {{stop_, POLLIN, 0}, {fan_, POLLIN, 0}};
      int rc = ::poll(p, fan_ >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(0, wait.count())));
      if (rc > 0 && (p[0].revents & POLLIN)) return;
      if (rc > 0 && (p[1].revents & POLLIN)) events();
      if (std::chrono::steady_clock::now() >= next) {
        std::lock_guard lk(mu_);
        scan();
        next = std::chrono::steady_clock::now() + kScanEvery;
      }
    }
  }

  void events() {
    alignas(fanotify_event_metadata) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fan_, buf, sizeof buf);
      if (n <= 0) return;
      auto* md = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (; FAN_EVENT_OK(md, n); md = FAN_EVENT_NEXT(md, n)) {
        if (md->fd < 0) continue;
        if (md->mask & FAN_OPEN_EXEC_PERM) {
          try {
            struct stat st{};
            bool mine = false;
            if (::fstat(md->fd, &st) == 0) {
              std::lock_guard lk(mu_);
              mine = ids_.contains(FileID{st.st_dev, st.st_ino});
            }
            if (mine && md->pid > 0 && md->pid != coreNow()) g_->Enter(md->pid, cg::Kind::Apps);
          } catch (...) {
          }
          fanotify_response r{md->fd, FAN_ALLOW};
          if (::write(fan_, &r, sizeof r) < 0) {
          }
        }
        ::close(md->fd);
      }
    }
  }

  int coreNow() {
    std::lock_guard lk(mu_);
    return core_;
  }

  // Under mu_.
  void scan() {
    int me = ::getpid();
    FileID own = g_->OwnExe();
    for (int pid : proc::Pids()) {
      if (pid == me) continue;
      if (pid == core_) {
        if (!g_->In(pid, cg::Kind::Self)) g_->Enter(pid, cg::Kind::Self);
        continue;
      }
      auto id = proc::ExeOf(pid);
      if (!id) continue;
      if (ids_.contains(*id)) {
        if (!g_->In(pid, cg::Kind::Apps)) g_->Enter(pid, cg::Kind::Apps);
      } else if (*id == own && proc::DescendsFrom(pid, me)) {
        if (!g_->In(pid, cg::Kind::Self)) g_->Enter(pid, cg::Kind::Self);
      } else if (removed_.contains(*id) && g_->In(pid, cg::Kind::Apps)) {
        g_->Leave(pid);
      }
    }
  }

  cg::Groups* g_;
  int fan_ = -1, stop_ = -1;
  std::mutex mu_;
  std::set<FileID> ids_, removed_;
  int core_ = 0;
  std::set<std::string> marked_;
  std::thread th_;
};

}  // namespace wfp
