#pragma once
// Real process trees for the Linux freezer test and benchmark: copies of the
// helper program (freezer_child.cpp) under chosen names, started as children
// of the test and killed, with everything they started, when the object goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace freezertest {

// Copies the helper program into dir under name; the copy's path.
inline std::string CopyHelper(const std::filesystem::path& dir, const std::string& name) {
  auto to = dir / name;
  std::filesystem::copy_file(QUARN_FREEZER_CHILD, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms::owner_all);
  return to.string();
}

// The state letter of a process from /proc/<pid>/stat ('T' when stopped), or
// 0 when it cannot be read.
inline char State(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Waits up to ms milliseconds until the process is stopped (want true) or not
// stopped (want false).
inline bool WaitStopped(pid_t pid, bool want, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    char s = State(pid);
    if (s != 0 && (s == 'T') == want) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Processes started by a test: every one of them (also those they started and
// reported) is killed and reaped when the object goes.
class Procs {
 public:
  Procs() {
    // Orphans of the started programs come to this process, so that they are
    // reaped as well.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~Procs() {
    for (pid_t p : all_) kill(p, SIGKILL);
    for (pid_t p : direct_) waitpid(p, nullptr, 0);
    // Blocking: the others are children of this process by now (or, without
    // the subreaper, not children at all, and the call returns at once).
    for (pid_t p : all_) waitpid(p, nullptr, 0);
  }
  Procs(const Procs&) = delete;
  Procs& operator=(const Procs&) = delete;

  // Starts argv (killed when this thread ends) and reads the first line of its
  // output (up to 10 s); -1 on failure.
  pid_t Start(const std::vector<std::string>& argv, std::string& line) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t me = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != me) _exit(1);
      dup2(fds[1], 1);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      return -1;
    }
    direct_.push_back(pid);
    all_.push_back(pid);
    line.clear();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      pollfd pfd{fds[0], POLLIN, 0};
      if (left <= 0 || poll(&pfd, 1, left) <= 0) break;
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    close(fds[0]);
    return pid;
  }

  // Starts a tree: the program at parent, which starts one child per path of
  // children. Its processes, parent first; empty on failure.
  std::vector<pid_t> StartTree(const std::string& parent, const std::vector<std::string>& children) {
    std::vector<std::string> argv{parent, "parent"};
    argv.insert(argv.end(), children.begin(), children.end());
    std::string line;
    pid_t pid = Start(argv, line);
    if (pid < 0) return {};
    std::vector<pid_t> out{pid};
    std::istringstream in(line);
    for (pid_t c; in >> c;) {
      out.push_back(c);
      all_.push_back(c);
    }
    if (out.size() != children.size() + 1) return {};
    return out;
  }

  // Kills one started process now and reaps it.
  void Kill(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Forgotten, so that a reused identifier is never signalled later.
    std::erase(direct_, pid);
    std::erase(all_, pid);
  }

 private:
  std::vector<pid_t> direct_;
  std::vector<pid_t> all_;
};

}  // namespace freezertest
