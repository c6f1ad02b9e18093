/*
 * Starts and manages child processes on Linux with fork and execve. Start prepares a ChildPlan in
 * the parent before forking (the descriptors for 0, 1 and 2, the folder, argv, the environment and
 * the cgroup.procs files), so the child makes only system calls. A close-on-exec report pipe
 * carries back the errno of a failed step, and end of file on it means the exec succeeded. Process
 * holds our pipe ends and the pid, and Wait and TryWait cache the decoded status in status_. Once
 * the status is cached, Interrupt and Kill do nothing. Run drives all three pipes with poll.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.hpp"
#include "base/process.hpp"

extern char** environ;

namespace base {

namespace {
// The text of strerror follows the operation name, as in "what: message".
Error errnoError(const char* what, int err) { return Errorf("%s: %s", what, std::string(std::strerror(err))); }

// Setting fd to -1 makes a second close of the same field do nothing, which the many cleanup paths
// rely on.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// An exit sets code and leaves signal 0. A signal leaves code at -1. Any other status leaves both
// at their defaults.
ExitStatus decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// A descriptor that was never piped reads as end of stream. EINTR retries the read.
Result<size_t> readFd(int fd, char* buf, size_t n) {
  if (fd < 0) return size_t{0};
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Unexpected(errnoError("чтение вывода", errno));
  }
}

// childGroupsMu guards childGroups. Start copies the list through ChildGroups before forking, so
// the child never takes this lock.
std::mutex childGroupsMu;
std::vector<std::string> childGroups;  // folders

// What the child does between fork and exec. Only system calls from here on:
// the other threads of the parent are gone in the child, with whatever locks
// they held.
struct ChildPlan {
  // Index 0, 1 or 2 holds the descriptor that becomes that standard stream in the child.
  int fds[3] = {-1, -1, -1};  // the descriptors that become 0, 1 and 2
  const char* dir = nullptr;
  bool newGroup = false;
  std::vector<std::string> procs;  // "<cgroup>/cgroup.procs", tried in order
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The write end of Start's report pipe. It is close-on-exec, so a successful exec closes it
  // without writing.
  int report = -1;  // errno of a failed step goes here
};

// Every descriptor from 3 up but keep: close_range where the kernel has it
// (5.9), otherwise the entries of /proc/self/fd, read with getdents64.
void closeAllBut(int keep) {
  // An empty range (lo > hi) counts as done, so keep == 3 skips 3..2. With keep 5 the calls close
  // 3..4 and 6 up to the highest number. If close_range fails, the /proc listing closes whatever
  // is left.
  auto range = [](unsigned lo, unsigned hi) { return lo > hi || ::syscall(SYS_close_range, lo, hi, 0u) == 0; };
  if (range(3u, static_cast<unsigned>(keep) - 1) && range(static_cast<unsigned>(keep) + 1, ~0u)) return;
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    // Without /proc, every number from 3 to 65535 except keep is closed. Closing a number that is
    // not open just fails.
    for (int fd = 3; fd < 65536; ++fd)
      if (fd != keep) ::close(fd);
    return;
  }
  // The buffer is aligned for the 8-byte fields of the records that getdents64 fills in.
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // struct linux_dirent64: inode (8), offset (8), length (2), type (1), name.
      unsigned short reclen;
      // The length is copied out with memcpy because a record's field need not be aligned. It is
      // also the step to the next record.
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* name = buf + off + 19;
      int fd = 0;
      // Only names made of digits count, so "." and ".." are skipped. For "12", fd becomes 1 and
      // then 12.
      bool num = *name != 0;
      for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9') num = false;
        fd = fd * 10 + (*c - '0');
      }
      // The listing's own descriptor stays open until the loop ends, so the listing can go on.
      if (num && fd >= 3 && fd != dir && fd != keep) ::close(fd);
      off += reclen;
    }
  }
  ::close(dir);
}

// Sends errno to the parent, retrying on EINTR. _exit skips atexit handlers and the flushing of
// stdio buffers copied from the parent.
[[noreturn]] void childFail(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void runChild(const ChildPlan& c) {
  // Moved before anything runs, so that the program's first packet already
  // belongs to its group. A group that is gone (or refuses) passes the
  // child on to the next one.
  for (const auto& procs : c.procs) {
    // Writing "0" to cgroup.procs moves the writing process itself into that group.
    int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    bool moved = ::write(fd, "0", 1) == 1;
    ::close(fd);
    if (moved) break;
  }
  // Default dispositions; the mask (everything blocked around fork) is
  // emptied just before the exec.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  // Every handler goes back to the default, including SIGPIPE, which Start ignores in the parent
  // and which an exec would otherwise keep ignored. SIGKILL and SIGSTOP cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  int report = c.report;
  // The report descriptor is moved to 3 or above only when it sits at 0, 1 or 2, so the dup2 calls
  // below cannot overwrite it.
  if (report < 3 && (report = ::fcntl(c.report, F_DUPFD_CLOEXEC, 3)) < 0) ::_exit(127);
  // setpgid(0, 0) makes the child the leader of a new group whose id is its pid, so kill(-pid)
  // reaches it and what it starts.
  if (c.newGroup && ::setpgid(0, 0) != 0) childFail(report, errno);
  // Copies above 2 first, so that a source that is itself 0, 1 or 2 is not
  // overwritten before its turn; dup2 clears close-on-exec on the target.
  int src[3];
  // With fds {1, 0, 2}, a direct dup2(1, 0) would destroy the source of stream 1. Copying all
  // three first avoids that.
  for (int i = 0; i < 3; ++i)
    if ((src[i] = ::fcntl(c.fds[i], F_DUPFD_CLOEXEC, 3)) < 0) childFail(report, errno);
  for (int i = 0; i < 3; ++i)
    if (::dup2(src[i], i) < 0) childFail(report, errno);
  // The folder change comes after the dup2 calls, so a relative dir is resolved against the
  // parent's working folder.
  if (c.dir && ::chdir(c.dir) != 0) childFail(report, errno);
  // The report descriptor stays until the exec closes it.
  closeAllBut(report);
  // The mask goes last: the child inherited the fully blocked mask from the fork, and execve would
  // keep it.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(c.path, c.argv, c.envp);
  // Reached only when execve failed.
  childFail(report, errno);
}

}  // namespace

void SetChildGroups(std::vector<std::string> dirs) {
  std::lock_guard lk(childGroupsMu);
  childGroups = std::move(dirs);
}

std::vector<std::string> ChildGroups() {
  std::lock_guard lk(childGroupsMu);
  return childGroups;
}

// Fails before forking when argv is empty, the program is not found, or a pipe or /dev/null cannot
// be opened. A failure inside the child comes back through the report pipe as its errno.
Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& o) {
  if (o.argv.empty()) return Fail("запуск: пустая команда");
  // Ignore SIGPIPE once: a child that closes its input must not kill us.
  static std::atomic<bool> sigpipe{false};
  // The first Start ignores SIGPIPE for the whole process, so writing to a closed input fails with
  // EPIPE instead.
  if (!sigpipe.exchange(true)) ::signal(SIGPIPE, SIG_IGN);
  // A name with a slash as it is, any other searched in our PATH.
  std::optional<std::string> path = o.argv[0];
  // Only the path used for the exec changes. The child's argv[0] stays as it was given.
  if (o.argv[0].find('/') == std::string::npos) path = LookPath(o.argv[0]);
  if (!path) return Fail("запуск %s: %s", o.argv[0], std::string(std::strerror(ENOENT)));

  // Everything starts at -1 so that closeAll can run at any point of failure.
  int inP[2] = {-1, -1}, outP[2] = {-1, -1}, errP[2] = {-1, -1}, rep[2] = {-1, -1};
  int devnull = -1;
  auto closeAll = [&] {
    for (int* p : {inP, outP, errP, rep}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    closeFd(devnull);
  };
  // O_CLOEXEC keeps these pipes out of every exec, including children forked by other threads.
  // runChild's dup2 clears the flag only on 0, 1 and 2. The output pipe is also made when only
  // stderrToStdout is set.
  if ((o.pipeStdin && ::pipe2(inP, O_CLOEXEC) != 0) || ((o.pipeStdout || o.stderrToStdout) && ::pipe2(outP, O_CLOEXEC) != 0) ||
      (o.pipeStderr && !o.stderrToStdout && ::pipe2(errP, O_CLOEXEC) != 0) || ::pipe2(rep, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    return Unexpected(errnoError("запуск: pipe", e));
  }
  // /dev/null stands in for every stream that is not piped.
  devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    int e = errno;
    closeAll();
    return Unexpected(errnoError("запуск: /dev/null", e));
  }

  ChildPlan c;
  c.fds[0] = inP[0] >= 0 ? inP[0] : devnull;
  c.fds[1] = outP[1] >= 0 ? outP[1] : devnull;
  // With stderrToStdout, stream 2 gets the same write end as stream 1.
  c.fds[2] = o.stderrToStdout ? outP[1] : errP[1] >= 0 ? errP[1] : devnull;
  c.dir = o.dir.empty() ? nullptr : o.dir.c_str();
  c.newGroup = o.newProcessGroup;
  if (!o.keepGroup)
    for (const auto& d : ChildGroups()) c.procs.push_back(d + "/cgroup.procs");
  c.path = path->c_str();
  // The pointers point into o's strings, which outlive the fork. The child works on its own copy
  // of this memory.
  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (o.env) {
    for (const auto& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  c.argv = argv.data();
  // Without opts.env the child gets our environ.
  c.envp = o.env ? envp.data() : environ;
  c.report = rep[1];

  // Every signal blocked across fork, so that no handler of ours runs in the
  // child before its dispositions are reset.
  sigset_t all, old;
  // Every signal is blocked in this thread across the fork. The parent's old mask comes back right
  // after.
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) runChild(c);
  // errno is saved before pthread_sigmask can change it.
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    closeAll();
    return Fail("запуск %s: %s", o.argv[0], std::string(std::strerror(forkErr)));
  }
  // Our copy of the write end must go, or the read below would never see end of file once the
  // child's copy closes at exec.
  closeFd(rep[1]);
  int childErr = 0;
  ssize_t got;
  // A full int means a step in the child failed with that errno. 0 bytes means the exec succeeded.
  while ((got = ::read(rep[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  // The failed child is reaped so that no zombie is left, and every descriptor is closed.
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    closeAll();
    return Fail("запуск %s: %s", o.argv[0], std::string(std::strerror(childErr)));
  }
  auto p = std::unique_ptr<Process>(new Process());
  p->pid_ = pid;
  p->group_ = o.newProcessGroup;
  // Our copies of the child's ends are closed, so the output pipes reach end of file once the
  // child and its heirs exit.
  closeFd(inP[0]);
  closeFd(outP[1]);
  closeFd(errP[1]);
  closeFd(rep[0]);
  closeFd(devnull);
  p->in_ = inP[1];
  p->out_ = outP[0];
  p->err_ = errP[0];
  return p;
}

// The child is not waited for. One that has already ended is reaped without blocking, and one
// still running is left as it is.
Process::~Process() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  if (pid_ > 0 && !status_) {
    // Not waited for: reap without blocking if it already ended.
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = decode(st);
  }
}

// Loops over partial writes. With SIGPIPE ignored, a child that closed its input makes the write
// fail with EPIPE.
Result<void> Process::WriteStdin(std::string_view data) {
  if (in_ < 0) return Fail("запись во ввод: ввод закрыт");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(in_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(errnoError("запись во ввод", errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

void Process::CloseStdin() { closeFd(in_); }

Result<size_t> Process::ReadStdout(char* buf, size_t n) { return readFd(out_, buf, n); }
Result<size_t> Process::ReadStderr(char* buf, size_t n) { return readFd(err_, buf, n); }

// A cached status is returned again. Otherwise it blocks, retrying on EINTR, and caches the
// result.
Result<ExitStatus> Process::Wait() {
  if (status_) return *status_;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return Unexpected(errnoError("ожидание процесса", errno));
  }
  status_ = decode(st);
  return *status_;
}

// WNOHANG returns at once, and status stays empty while the child runs.
std::optional<ExitStatus> Process::TryWait() {
  if (status_) return status_;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = decode(st);
  return status_;
}

// A negative pid signals the whole group, which exists only when the child was started in one.
void Process::Interrupt() {
  if (status_ || pid_ <= 0) return;
  ::kill(group_ ? -pid_ : pid_, SIGTERM);
}

void Process::Kill() {
  if (status_ || pid_ <= 0) return;
  ::kill(group_ ? -pid_ : pid_, SIGKILL);
}

// Forces all three pipes (the error pipe only when it is not merged) and gathers both outputs in
// one thread with poll.
Result<RunResult> Run(const Context& ctx, ProcessOptions opts, std::string_view input) {
  opts.pipeStdin = true;
  opts.pipeStdout = true;
  opts.pipeStderr = !opts.stderrToStdout;
  auto started = Process::Start(opts);
  if (!started) return Unexpected(started.error());
  auto& p = **started;
  std::atomic<bool> killed{false};
  // When the context ends, killed is set and the child killed, so its pipes reach end of file and
  // the loop below ends.
  OnDoneGuard guard(ctx, [&] {
    killed = true;
    p.Kill();
  });

  RunResult res;
  int inFd = p.stdinFd(), outFd = p.stdoutFd(), errFd = p.stderrFd();
  // Empty input closes standard input at once, so the child sees end of file. Otherwise writes are
  // made non-blocking so that feeding input never stalls while the outputs fill up.
  if (input.empty()) {
    p.CloseStdin();
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);
  }
  size_t inOff = 0;
  char buf[65536];
  // The loop runs until the input is fully written or abandoned and both outputs have reached end
  // of file.
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    pollfd fds[3];
    int n = 0;
    int iIn = -1, iOut = -1, iErr = -1;
    if (inFd >= 0) fds[iIn = n++] = {inFd, POLLOUT, 0};
    if (outFd >= 0) fds[iOut = n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[iErr = n++] = {errFd, POLLIN, 0};
    // The 200 ms timeout only bounds each poll. A poll error other than EINTR ends the collection.
    if (::poll(fds, static_cast<nfds_t>(n), 200) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // revents also reports POLLERR or POLLHUP. Then the write fails with EPIPE, inOff jumps to the
    // end, and the input is closed.
    if (iIn >= 0 && fds[iIn].revents) {
      ssize_t w = ::write(inFd, input.data() + inOff, input.size() - inOff);
      if (w > 0) inOff += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) inOff = input.size();
      if (inOff >= input.size()) {
        p.CloseStdin();
        inFd = -1;
      }
    }
    for (auto [idx, fdp, dst] : {std::tuple{iOut, &outFd, &res.out}, std::tuple{iErr, &errFd, &res.err}}) {
      if (idx < 0 || !fds[idx].revents) continue;
      // A read of 0, or a real error, retires the descriptor here. It stays open in p until the
      // destructor.
      ssize_t r = ::read(*fdp, buf, sizeof buf);
      if (r > 0) {
        dst->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        *fdp = -1;  // closed by the destructor
      }
    }
  }
  // Waits only after the outputs are drained, so a child that fills a pipe is never blocked
  // against this wait.
  auto st = p.Wait();
  if (!st) return Unexpected(st.error());
  res.status = *st;
  // When the context killed the child, the context's error replaces the exit status. If ctx has no
  // error, the status is returned.
  if (killed) {
    if (auto e = ctx.Err()) return Unexpected(*e);
  }
  return res;
}

Result<void> StartDetached(const ProcessOptions& opts) {
  auto p = Process::Start(opts);
  if (!p) return Unexpected(p.error());
  // The detached thread owns the Process, reaps the child, and then destroys it.
  std::thread([proc = std::shared_ptr<Process>(std::move(*p))] { (void)proc->Wait(); }).detach();
  return {};
}

Result<std::string> ExecutablePath() {
  char buf[4096];
  // readlink does not add a terminator, so the length n builds the string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Unexpected(errnoError("путь программы", errno));
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> LookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  // With no PATH variable, a fixed list of system folders is searched.
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  // Using <= lets a trailing colon produce a final empty entry: "/bin:" yields "/bin" and then
  // ".".
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    // An empty entry stands for the current folder, as in "/bin::/usr/bin".
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return std::nullopt;
}

}  // namespace base
