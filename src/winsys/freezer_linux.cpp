// The freezer's system operations on Linux: processes from /proc, suspension
// with SIGSTOP and SIGCONT; a protected path is followed to its real file, and
// a script's processes are those of its interpreter that run it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <map>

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

// The arguments kept of a command line: the interpreter, its options and the
// script come first.
constexpr size_t kArgs = 8;

// The real file of a path, empty when it does not exist.
std::string realFile(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return "";
  return buf;
}

// A program name as the search path finds it.
std::string inPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return realFile(name);
  const char* env = std::getenv("PATH");
  std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      std::string f = dir + "/" + name;
      if (::access(f.c_str(), X_OK) == 0) return realFile(f);
    }
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

// The words of a shell line: blanks split them, quotes keep blanks inside one
// and go; a comment, ";", "&" or "|" outside quotes ends the line.
std::vector<std::string> shellWords(std::string_view line) {
  std::vector<std::string> out;
  std::string w;
  bool in = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        w.push_back(c);
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      in = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (in) out.push_back(std::move(w));
      w.clear();
      in = false;
    } else if ((c == '#' && !in) || c == ';' || c == '&' || c == '|') {
      break;
    } else {
      w.push_back(c);
      in = true;
    }
  }
  if (in) out.push_back(std::move(w));
  return out;
}

bool varChar(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
}

// $NAME and ${NAME} replaced from vars; false when a name is not there (or
// anything else of the shell's is used).
bool expand(const std::string& w, const std::map<std::string, std::string>& vars, std::string& out) {
  out.clear();
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '`' || (w[i] == '$' && i + 1 < w.size() && w[i + 1] == '(')) return false;
    if (w[i] != '$') {
      out.push_back(w[i]);
      continue;
    }
    bool brace = i + 1 < w.size() && w[i + 1] == '{';
    size_t start = i + (brace ? 2 : 1), end = start;
    while (end < w.size() && varChar(w[end], end == start)) ++end;
    if (end == start || (brace && (end >= w.size() || w[end] != '}'))) return false;
    auto it = vars.find(w.substr(start, end - start));
    if (it == vars.end()) return false;
    out += it->second;
    i = brace ? end : end - 1;
  }
  return true;
}

// The programs a wrapper script hands over to with "exec PROGRAM ...": the
// process that ran the script runs that program from then on. The program's
// path is taken as written or made of the script's plain assignments
// (NAME=value); one that cannot be told is left out.
void execTargets(std::istream& in, const std::string& interp, Program& p) {
  std::map<std::string, std::string> vars;
  std::string line;
  size_t read = 0;
  while (read < 256 * 1024 && std::getline(in, line)) {
    read += line.size() + 1;
    auto words = shellWords(line);
    size_t k = 0;
    while (k < words.size() && (words[k] == "then" || words[k] == "else" || words[k] == "do" || words[k] == "{"))
      ++k;
    if (k < words.size() && (words[k] == "export" || words[k] == "readonly")) ++k;
    if (k >= words.size()) continue;
    if (size_t eq = words[k].find('='); eq != std::string::npos && eq > 0 && words.size() == k + 1) {
      std::string name = words[k].substr(0, eq), value;
      bool plain = true;
      for (size_t c = 0; c < name.size(); ++c) plain = plain && varChar(name[c], c == 0);
      if (plain && expand(words[k].substr(eq + 1), vars, value)) {
        vars[name] = value;
      } else if (plain) {
        vars.erase(name);
      }
      continue;
    }
    if (words[k] != "exec") continue;
    ++k;
    while (k < words.size()) {
      if (words[k] == "-a") {
        k += 2;
      } else if (words[k] == "-c" || words[k] == "-l" || words[k] == "--" ||
                 (words[k].find('=') != std::string::npos && words[k][0] != '/' && words[k][0] != '$')) {
        ++k;
      } else {
        break;
      }
    }
    std::string target;
    if (k >= words.size() || !expand(words[k], vars, target) || target.empty() || target[0] != '/') continue;
    std::string real = realFile(target);
    // A launcher in between ("exec /usr/bin/env ...") names no program.
    if (real.empty() || real == interp || baseName(real) == "env" || ::access(real.c_str(), X_OK) != 0) continue;
    if (std::find(p.files.begin(), p.files.end(), real) == p.files.end()) p.files.push_back(real);
  }
}

}  // namespace

Program resolveProgram(const std::string& path) {
  Program p{{path}, {}};
  std::string real = realFile(path);
  if (!real.empty() && real != path) p.files.push_back(real);
  // Only a regular file is read (a pipe would never end).
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return p;
  std::ifstream in(real.empty() ? path : real, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line) || line.rfind("#!", 0) != 0) return p;
  // "#!INTERPRETER [ARG]"; "#!/usr/bin/env [-S] NAME ..." runs NAME from the search path.
  std::vector<std::string> words;
  size_t i = 2;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  if (words.empty()) return p;
  std::string interp = realFile(words[0]);
  if (baseName(words[0]) == "env") {
    for (size_t k = 1; k < words.size(); ++k) {
      if (words[k][0] == '-' || words[k].find('=') != std::string::npos) continue;
      interp = inPath(words[k]);
      break;
    }
  }
  if (!interp.empty()) p.interpreters.push_back(interp);
  // A wrapper that ends in the real program: that program's processes too.
  execTargets(in, interp, p);
  return p;
}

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
  char cmdline[4096];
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
      // The command line, for the script an interpreter runs.
      std::snprintf(name, sizeof name, "%lu/cmdline", pid);
      ssize_t n = readSmall(dfd, name, cmdline, sizeof cmdline);
      for (ssize_t at = 0; n > 0 && at < n && p.Args.size() < kArgs;) {
        size_t l = std::strlen(cmdline + at);
        p.Args.emplace_back(cmdline + at, l);
        at += static_cast<ssize_t>(l) + 1;
      }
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
      .resolve = [](const std::string& path) { return resolveProgram(path); },
      .argFile =
          [](uint32_t pid, const std::string& arg) {
            return realFile(arg.starts_with("/") ? arg : "/proc/" + std::to_string(pid) + "/cwd/" + arg);
          },
  };
}

}  // namespace winsys
