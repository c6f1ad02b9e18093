#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/format.hpp"
#include "base/process.hpp"

extern char** environ;

namespace base {

namespace {
Error errnoError(const char* what, int err) { return Errorf("%s: %s", what, std::string(std::strerror(err))); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

Result<size_t> readFd(int fd, char* buf, size_t n) {
  if (fd < 0) return size_t{0};
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Unexpected(errnoError("чтение вывода", errno));
  }
}
}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& o) {
  if (o.argv.empty()) return Fail("запуск: пустая команда");
  // Ignore SIGPIPE once: a child that closes its input must not kill us.
  static std::atomic<bool> sigpipe{false};
  if (!sigpipe.exchange(true)) ::signal(SIGPIPE, SIG_IGN);

  int inP[2] = {-1, -1}, outP[2] = {-1, -1}, errP[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {inP, outP, errP}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if ((o.pipeStdin && ::pipe2(inP, O_CLOEXEC) != 0) || ((o.pipeStdout || o.stderrToStdout) && ::pipe2(outP, O_CLOEXEC) != 0) ||
      (o.pipeStderr && !o.stderrToStdout && ::pipe2(errP, O_CLOEXEC) != 0)) {
    int e = errno;
    closeAll();
    return Unexpected(errnoError("запуск: pipe", e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&fa, inP[0] >= 0 ? inP[0] : devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, outP[1] >= 0 ? outP[1] : devnull, 1);
  if (o.stderrToStdout)
    posix_spawn_file_actions_adddup2(&fa, outP[1], 2);
  else
    posix_spawn_file_actions_adddup2(&fa, errP[1] >= 0 ? errP[1] : devnull, 2);
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (o.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t def, mask;
  sigemptyset(&mask);
  sigfillset(&def);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &mask);

  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (o.env) {
    for (const auto& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), o.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (devnull >= 0) ::close(devnull);
  if (rc != 0) {
    closeAll();
    return Fail("запуск %s: %s", o.argv[0], std::string(std::strerror(rc)));
  }
  auto p = std::unique_ptr<Process>(new Process());
  p->pid_ = pid;
  p->group_ = o.newProcessGroup;
  closeFd(inP[0]);
  closeFd(outP[1]);
  closeFd(errP[1]);
  p->in_ = inP[1];
  p->out_ = outP[0];
  p->err_ = errP[0];
  return p;
}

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

std::optional<ExitStatus> Process::TryWait() {
  if (status_) return status_;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = decode(st);
  return status_;
}

void Process::Interrupt() {
  if (status_ || pid_ <= 0) return;
  ::kill(group_ ? -pid_ : pid_, SIGTERM);
}

void Process::Kill() {
  if (status_ || pid_ <= 0) return;
  ::kill(group_ ? -pid_ : pid_, SIGKILL);
}

Result<RunResult> Run(const Context& ctx, ProcessOptions opts, std::string_view input) {
  opts.pipeStdin = true;
  opts.pipeStdout = true;
  opts.pipeStderr = !opts.stderrToStdout;
  auto started = Process::Start(opts);
  if (!started) return Unexpected(started.error());
  auto& p = **started;
  std::atomic<bool> killed{false};
  OnDoneGuard guard(ctx, [&] {
    killed = true;
    p.Kill();
  });

  RunResult res;
  int inFd = p.stdinFd(), outFd = p.stdoutFd(), errFd = p.stderrFd();
  if (input.empty()) {
    p.CloseStdin();
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);
  }
  size_t inOff = 0;
  char buf[65536];
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    pollfd fds[3];
    int n = 0;
    int iIn = -1, iOut = -1, iErr = -1;
    if (inFd >= 0) fds[iIn = n++] = {inFd, POLLOUT, 0};
    if (outFd >= 0) fds[iOut = n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[iErr = n++] = {errFd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), 200) < 0) {
      if (errno == EINTR) continue;
      break;
    }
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
      ssize_t r = ::read(*fdp, buf, sizeof buf);
      if (r > 0) {
        dst->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        *fdp = -1;  // closed by the destructor
      }
    }
  }
  auto st = p.Wait();
  if (!st) return Unexpected(st.error());
  res.status = *st;
  if (killed) {
    if (auto e = ctx.Err()) return Unexpected(*e);
  }
  return res;
}

Result<void> StartDetached(const ProcessOptions& opts) {
  auto p = Process::Start(opts);
  if (!p) return Unexpected(p.error());
  std::thread([proc = std::shared_ptr<Process>(std::move(*p))] { (void)proc->Wait(); }).detach();
  return {};
}

Result<std::string> ExecutablePath() {
  char buf[4096];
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
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return std::nullopt;
}

}  // namespace base
