// The freezer's system operations on Linux: processes from /proc, suspension
// with SIGSTOP and SIGCONT.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "winsys/freezer.hpp"

namespace winsys {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

// Reads a small file below dirfd into buf (NUL-terminated); the byte count,
// or -1.
ssize_t readSmall(int dirfd, const char* name, char* buf, size_t size) {
  int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n < 0) return -1;
  buf[n] = '\0';
  return n;
}

// The parent process ID from the text of /proc/<pid>/stat: "pid (comm) S ppid
// ...". The command name may hold blanks and ')', so the fields are read after
// the last ')'.
bool parentFromStat(const char* stat, uint32_t& parent) {
  const char* close = std::strrchr(stat, ')');
  if (!close) return false;
  // ") S ppid"
  const char* p = close + 1;
  while (*p == ' ') ++p;
  if (!*p) return false;
  ++p;  // the state letter
  while (*p == ' ') ++p;
  if (*p < '0' || *p > '9') return false;
  unsigned long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<unsigned long>(*p - '0');
  parent = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// Processes, not threads: /proc lists only thread-group leaders by number.
// The path is the target of /proc/<pid>/exe; it is empty for kernel threads,
// zombies and processes of other users. A program whose file was replaced or
// removed while it runs (an update) reads as "<path> (deleted)"; that suffix
// is dropped, so the running program still counts as the program of its path.
std::vector<Proc> listProcs() {
  std::vector<Proc> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  int dfd = dirfd(dir);
  char stat[1024];
  char exe[PATH_MAX + 1];
  char name[64];
  while (dirent* e = readdir(dir)) {
    const char* n = e->d_name;
    if (*n < '1' || *n > '9') continue;
    unsigned long pid = 0;
    bool numeric = true;
    for (const char* c = n; *c; ++c) {
      if (*c < '0' || *c > '9') {
        numeric = false;
        break;
      }
      pid = pid * 10 + static_cast<unsigned long>(*c - '0');
    }
    if (!numeric || pid > UINT32_MAX) continue;
    std::snprintf(name, sizeof name, "%lu/stat", pid);
    Proc p;
    p.PID = static_cast<uint32_t>(pid);
    // A process that ended since the listing is left out.
    if (readSmall(dfd, name, stat, sizeof stat) <= 0 || !parentFromStat(stat, p.Parent)) continue;
    std::snprintf(name, sizeof name, "%lu/exe", pid);
    ssize_t len = readlinkat(dfd, name, exe, sizeof exe - 1);
    if (len > 0) {
      std::string_view path(exe, static_cast<size_t>(len));
      if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
      p.Path = path;
    }
    out.push_back(std::move(p));
  }
  closedir(dir);
  return out;
}

bool suspend(uint32_t pid, bool on) {
  // 0 would signal the own process group and numbers beyond pid_t negative
  // ones (-1: every process).
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  return kill(static_cast<pid_t>(pid), on ? SIGSTOP : SIGCONT) == 0;
}

FreezerOps SystemFreezerOps() {
  return FreezerOps{
      .listProcs = [] { return listProcs(); },
      .suspend = [](uint32_t pid, bool on) { return suspend(pid, on); },
      .ownPID = static_cast<uint32_t>(getpid()),
  };
}

}  // namespace winsys
