#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "engine/xray.hpp"

namespace engine {

const char* xrayExeName() { return "xray"; }

namespace xrayos {

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The core makes its TUN link itself; there is no library to check.
bool needsWintun() { return false; }

void waitEnded(const base::Process& p) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(p.Pid()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

namespace {

// Whether an account other than root can change it: its owner, or write
// access for a group other than root's or for everyone.
bool othersWrite(const struct stat& st) {
  return st.st_uid != 0 || ((st.st_mode & S_IWGRP) && st.st_gid != 0) || (st.st_mode & S_IWOTH);
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

}  // namespace

// The path is followed as the system follows it, link by link; every folder
// entered on the way, every link and the file itself are judged. A folder
// others can write is harmless to an entry of root's in it when it is sticky
// and root's (like /tmp): others can add names there but not replace ours.
std::string unsafeCore(const std::string& path, bool) {
  auto because = [](const std::string& p) { return "программа работает от root, а " + p + " может изменить не только root"; };
  std::string start = path;
  if (start.empty() || start[0] != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return "не удалось проверить папку ядра: " + std::string(std::strerror(errno));
    start = std::string(cwd) + "/" + start;
  }
  std::vector<std::string> todo;  // names still to walk, the next one last
  auto push = [&todo](const std::string& p) {
    std::vector<std::string> names;
    for (size_t i = 0; i < p.size();) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      if (j > i) names.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    todo.insert(todo.end(), names.rbegin(), names.rend());
  };
  push(start);
  std::string cur = "/";  // the folder reached, without links
  int links = 0;
  while (!todo.empty()) {
    std::string name = todo.back();
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      cur = parentOf(cur);
      continue;
    }
    std::string next = cur == "/" ? "/" + name : cur + "/" + name;
    struct stat dir {}, entry {};
    if (::stat(cur.c_str(), &dir) != 0 || ::lstat(next.c_str(), &entry) != 0) return because(next);
    if (othersWrite(dir) && !((dir.st_mode & S_ISVTX) && dir.st_uid == 0 && entry.st_uid == 0)) return because(cur);
    if (S_ISLNK(entry.st_mode)) {
      if (entry.st_uid != 0 || ++links > 40) return because(next);
      std::vector<char> buf(4096);
      ssize_t n = ::readlink(next.c_str(), buf.data(), buf.size());
      if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return because(next);
      std::string target(buf.data(), static_cast<size_t>(n));
      if (target[0] == '/') cur = "/";
      push(target);
      continue;
    }
    cur = next;
  }
  struct stat file {};
  if (::stat(cur.c_str(), &file) != 0 || othersWrite(file)) return because(cur);
  return "";
}

}  // namespace xrayos
}  // namespace engine
