#pragma once
// What the Linux filters read about processes and files from /proc: the
// executable of a process as a file identity (device and inode, so links and
// renames do not matter), parents, v2 groups and open sockets; and the files
// that a program path names when letter case is ignored.
//
// Internal to the wfp package; header-only, because the package builds one
// Linux source per Windows source.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "wfp/nftplan.hpp"

namespace wfp {

// An executable file by identity.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileID&) const = default;
};

struct ExeFile {
  std::string path;
  FileID id;
};

namespace proc {

inline std::optional<FileID> StatID(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileID{st.st_dev, st.st_ino};
}

// The executable a process runs (none for kernel threads and vanished ones).
inline std::optional<FileID> ExeOf(int pid) { return StatID("/proc/" + std::to_string(pid) + "/exe"); }

// The program's own executable.
inline std::optional<ExeFile> OwnExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  auto id = StatID("/proc/self/exe");
  if (n <= 0 || !id) return std::nullopt;
  return ExeFile{std::string(buf, static_cast<size_t>(n)), *id};
}

// Every process (thread group) there is now.
inline std::vector<int> Pids() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end && *end == 0 && v > 0) out.push_back(static_cast<int>(v));
  }
  ::closedir(d);
  return out;
}

// The parent of a process, 0 when unknown.
inline int ParentOf(int pid) {
  auto st = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!st) return 0;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
  size_t close = st->rfind(')');
  if (close == std::string::npos || close + 4 >= st->size()) return 0;
  return std::atoi(st->c_str() + close + 4);
}

inline bool DescendsFrom(int pid, int ancestor) {
  for (int i = 0; i < 64 && pid > 1; ++i) {
    pid = ParentOf(pid);
    if (pid == ancestor) return true;
  }
  return false;
}

// The program itself: this process and its descendants that run its
// executable (the proxy core child).
inline std::vector<int> OwnProcesses() {
  int me = ::getpid();
  std::vector<int> out{me};
  auto own = StatID("/proc/self/exe");
  if (!own) return out;
  for (int pid : Pids())
    if (pid != me && ExeOf(pid) == own && DescendsFrom(pid, me)) out.push_back(pid);
  return out;
}

// The v2 group of a process inside the hierarchy; empty when unknown.
inline std::string GroupOf(int pid) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/cgroup");
  return text ? nft::V2Group(*text) : std::string();
}

// The inodes of the sockets that the processes hold open.
inline std::vector<uint64_t> SocketInodes(const std::vector<int>& pids) {
  std::vector<uint64_t> out;
  for (int pid : pids) {
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fdDir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char buf[64];
      ssize_t n = ::readlinkat(::dirfd(d), e->d_name, buf, sizeof buf - 1);
      if (n <= 0) continue;
      buf[n] = 0;
      if (std::strncmp(buf, "socket:[", 8) == 0) out.push_back(std::strtoull(buf + 8, nullptr, 10));
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace proc
}  // namespace wfp
