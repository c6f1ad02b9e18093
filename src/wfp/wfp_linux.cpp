// The Linux filters: one nftables table with the owner flag, made and changed
// through a libnftables context that lives as long as the session (the kernel
// deletes the table when the context's netlink socket closes, also when the
// process dies). The program's own processes and the protected programs are
// told apart by cgroup v2 groups of the session's own; a watcher thread puts
// every new process of a protected program into its group before it runs.
// The proxy core joins the program's group when the Spec names it, and leaves
// it when another core takes its place.
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <nftables/libnftables.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "wfp/cgroup_linux.hpp"
#include "wfp/proc_linux.hpp"
#include "wfp/nftplan.hpp"
#include "wfp/watch_linux.hpp"
#include "wfp/wfp.hpp"

namespace wfp {

namespace {

std::mutex nftMu;  // libnftables keeps global state: one call at a time

// The descriptors open now.
std::set<int> openFds() {
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
  ::closedir(d);
  return out;
}

// The library opens its netlink socket without close-on-exec (in the context
// or at its first command, by version): a program started later would keep
// the table alive after the session. What appeared since `before` gets the
// flag (for a descriptor of another thread that is harmless).
void closeOnExecSince(const std::set<int>& before) {
  for (int fd : openFds())
    if (!before.contains(fd)) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// A libnftables context; its netlink socket owns the table.
class Nft {
 public:
  static base::Result<std::unique_ptr<Nft>> Open() {
    std::lock_guard lk(nftMu);
    std::set<int> before = openFds();
    nft_ctx* c = nft_ctx_new(NFT_CTX_DEFAULT);
    closeOnExecSince(before);
    if (!c) return base::Fail("nftables: контекст не создан");
    nft_ctx_buffer_output(c);
    nft_ctx_buffer_error(c);
    return std::unique_ptr<Nft>(new Nft(c));
  }
  ~Nft() {
    std::lock_guard lk(nftMu);
    nft_ctx_free(ctx_);
  }
  // The commands as one transaction.
  base::Result<void> Run(const std::string& batch) {
    std::lock_guard lk(nftMu);
    std::set<int> before = openFds();
    int rc = nft_run_cmd_from_buffer(ctx_, batch.c_str());
    closeOnExecSince(before);
    const char* err = nft_ctx_get_error_buffer(ctx_);
    const char* out = nft_ctx_get_output_buffer(ctx_);  // read, so the next call starts empty
    (void)out;
    if (rc != 0) return base::Fail("nftables: %s", nft::OneLineError(err ? err : ""));
    return base::Ok();
  }

 private:
  explicit Nft(nft_ctx* c) : ctx_(c) {}
  nft_ctx* ctx_;
};

// The network namespace of the calling thread, as its inode.
ino_t threadNetns() {
  struct stat st{};
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// The sockets of processes, as the calling thread's namespace shows them.
std::vector<nft::Flow> flowsOf(const std::vector<int>& pids) {
  std::vector<uint64_t> inodes = proc::SocketInodes(pids);
  if (inodes.empty()) return {};
  std::vector<nft::Flow> out;
  struct Table {
    const char* name;
    bool tcp, v6;
  } tables[] = {{"tcp", true, false}, {"tcp6", true, true}, {"udp", false, false}, {"udp6", false, true}};
  for (const auto& t : tables) {
    auto text = base::ReadFile(std::string("/proc/thread-self/net/") + t.name);
    if (!text) continue;
    auto f = nft::ParseSockets(*text, t.tcp, t.v6, inodes);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

class LinuxSession final : public Session {
 public:
  ~LinuxSession() override {
    // The watcher first (a pending exec is let through when its descriptor
    // closes), then the table, then the groups: a protected program is never
    // outside its group while the table still counts on it.
    watcher.reset();
    nft.reset();
    if (groups) groups->Dissolve();
  }

  std::unique_ptr<Nft> nft;
  std::unique_ptr<cg::Groups> groups;  // none: cgroup v2 unusable here
  std::unique_ptr<Watcher> watcher;
  int core = 0;  // the proxy core placed in "self"
  ino_t netns = 0;
  std::vector<nft::Flow> flows, appFlows;  // sockets that predate the groups
};

struct Programs {
  std::vector<ExeFile> files;  // the protected executables that exist
  std::vector<std::string> unfilterable;
};

// The protected programs of the Spec, without the program's own executable.
Programs resolvePrograms(const std::vector<std::string>& apps, bool haveGroups) {
  Programs p;
  auto self = proc::OwnExe();
  for (const auto& path : apps) {
    // The program never blocks itself, under whatever name it is listed.
    if (self && path == self->path) continue;
    if (!haveGroups) {
      p.unfilterable.push_back(path);
      continue;
    }
    auto id = path.empty() || path[0] != '/' ? std::nullopt : proc::StatID(path);
    if (!id) {
      p.unfilterable.push_back(path);
      continue;
    }
    if (!self || *id != self->id) p.files.push_back(ExeFile{path, *id});
  }
  return p;
}

// The processes that run one of the files now.
std::vector<int> running(const std::vector<ExeFile>& files) {
  std::vector<int> out;
  if (files.empty()) return out;
  std::set<FileID> ids;
  for (const auto& f : files) ids.insert(f.id);
  for (int pid : proc::Pids())
    if (auto id = proc::ExeOf(pid); id && ids.contains(*id)) out.push_back(pid);
  return out;
}

// The proxy core into "self", and a core that it replaces back where it came
// from (when it still runs).
void placeCore(LinuxSession& s, int pid) {
  if (!s.groups) return;
  if (s.core > 0 && s.core != pid && s.groups->In(s.core, cg::Kind::Self)) s.groups->Leave(s.core);
  if (pid > 0) s.groups->Enter(pid, cg::Kind::Self);
  s.core = pid;
  if (s.watcher) s.watcher->SetCore(pid);
}

// The program's processes whose sockets pass: itself, its own helpers and
// the core.
std::vector<int> ownAndCore(int core) {
  std::vector<int> pids = proc::OwnProcesses();
  if (core > 0 && std::find(pids.begin(), pids.end(), core) == pids.end()) pids.push_back(core);
  return pids;
}

nft::Plan makePlan(const Spec& spec, const cg::Groups* g, bool anyProgram, std::vector<nft::Flow> flows) {
  nft::Plan plan;
  plan.tunnels = spec.Tunnels;
  plan.blockDNS = spec.BlockDNS;
  plan.killSwitch = spec.KillSwitch;
  if (g) {
    plan.self = g->SelfName();
    if (anyProgram) plan.apps = g->AppsName();
  }
  plan.ownFlows = std::move(flows);
  return plan;
}

BuildResult update(LinuxSession& s, const Spec& spec) {
  BuildResult res;
  Programs progs = resolvePrograms(spec.Apps, s.groups != nullptr);
  res.value.unfilterable = progs.unfilterable;
  // Sockets opened before the session keep their old group; look again only
  // from the session's own namespace.
  int oldCore = s.core;
  placeCore(s, spec.CorePID);
  std::vector<nft::Flow> flows = s.flows, appFlows = s.appFlows;
  if (threadNetns() == s.netns) {
    flows = flowsOf(ownAndCore(spec.CorePID));
    appFlows = s.groups ? flowsOf(running(progs.files)) : std::vector<nft::Flow>{};
  }
  auto plan = makePlan(spec, s.groups.get(), !progs.files.empty(), flows);
  plan.appFlows = appFlows;
  if (auto r = s.nft->Run(nft::Batch(plan)); !r) {
    placeCore(s, oldCore);
    res.err = r.error();
    return res;
  }
  s.flows = std::move(flows);
  s.appFlows = std::move(appFlows);
  if (s.watcher) s.watcher->SetPrograms(progs.files);
  return res;
}

}  // namespace

std::string PathKey(const std::string& path) { return path; }

BuildResult build(const Spec& spec, Session* current) {
  if (auto* mine = dynamic_cast<LinuxSession*>(current)) return update(*mine, spec);

  BuildResult res;
  auto s = std::make_unique<LinuxSession>();
  s->netns = threadNetns();
  auto n = Nft::Open();
  if (!n) {
    res.err = n.error();
    return res;
  }
  s->nft = std::move(*n);
  s->groups = cg::Groups::Make();
  Programs progs = resolvePrograms(spec.Apps, s->groups != nullptr);
  res.value.unfilterable = progs.unfilterable;
  // Without groups these are all the program's traffic that can be told
  // apart: what it opens later is filtered like any other program's.
  placeCore(*s, spec.CorePID);
  s->flows = flowsOf(ownAndCore(spec.CorePID));
  if (s->groups) s->appFlows = flowsOf(running(progs.files));
  auto plan = makePlan(spec, s->groups.get(), !progs.files.empty(), s->flows);
  plan.appFlows = s->appFlows;
  if (auto r = s->nft->Run(nft::Batch(plan)); !r) {
    res.err = r.error();
    return res;  // the session goes, and its groups with it
  }
  if (s->groups) {
    s->watcher = std::make_unique<Watcher>(s->groups.get());
    s->watcher->SetCore(s->core);
    s->watcher->SetPrograms(progs.files);
  }
  res.value.session = std::move(s);
  return res;
}

std::vector<uint64_t> TunnelLUIDs(const std::vector<std::string>& names) {
  std::vector<uint64_t> out;
  for (const auto& n : names)
    if (unsigned idx = ::if_nametoindex(n.c_str()); idx != 0) out.push_back(idx);
  return out;
}

}  // namespace wfp
