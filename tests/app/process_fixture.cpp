/*
 * Starts the built program as a child process with a trimmed environment, reads its merged
 * standard output and error until the first newline, and parses the address, host, port and token
 * from that line. Bytes that arrived after the newline are kept in pending, so drainOutput hands
 * them back before reading more. wait polls for the exit and kills the child on time-out, and the
 * destructor kills a child that is still running. TempDir makes folders named after the test
 * process, and a static holder removes them when that process ends.
 */
#include "process_fixture.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/files.hpp"

extern char** environ;

// The child sees no desktop and no runtime folder: its single-instance lock
// lives in its own data folder, and no dialog or browser can appear.
std::vector<std::string> ProgramEnv() {
  // Each inherited entry whose name matches a dropped prefix is cleared, and only non-empty
  // entries are copied, so those variables are absent rather than empty.
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string v = *e;
    for (const char* drop : {"XDG_RUNTIME_DIR=", "DISPLAY=", "WAYLAND_DISPLAY=", "SUDO_UID=", "PKEXEC_UID="})
      if (v.rfind(drop, 0) == 0) v.clear();
    if (v.rfind("XDG_DATA_HOME=", 0) == 0) v.clear();
    if (!v.empty()) env.push_back(v);
  }
  // The sealing key of servers.dat goes to a folder of the test run.
  static const std::string keys = TempDir("keys");
  env.push_back("XDG_DATA_HOME=" + keys);
  return env;
}

std::unique_ptr<Program> Program::Start(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                                        const std::vector<std::string>& wrap, const std::string& exe) {
  auto p = std::make_unique<Program>();
  base::ProcessOptions o;
  o.argv = wrap;
  o.argv.push_back(exe.empty() ? std::string(QUARN_EXE) : exe);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = ProgramEnv();
  o.pipeStdout = true;
  o.stderrToStdout = true;
  auto started = base::Process::Start(o);
  if (!started) return nullptr;
  p->proc = std::move(*started);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buf;
  // The loop stops at the first newline, at the deadline, or when the child's output ends; the 50
  // ms poll keeps the deadline checked even when nothing arrives.
  while (buf.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pf{p->proc->stdoutFd(), POLLIN, 0};
    if (::poll(&pf, 1, 50) <= 0) continue;
    char c[256];
    auto n = p->proc->ReadStdout(c, sizeof c);
    // An empty or zero read means the output closed, usually because the child ended, and line
    // then holds whatever came before.
    if (!n || *n == 0) break;
    buf.append(c, *n);
  }
  auto nl = buf.find('\n');
  p->line = nl == std::string::npos ? buf : buf.substr(0, nl);
  if (nl != std::string::npos) p->pending = buf.substr(nl + 1);
  auto at = p->line.find("http://");
  if (at != std::string::npos && p->line.rfind("QUARN VPN 1.04 — ", 0) == 0) {
    p->url = p->line.substr(at);
    auto t = p->url.find("/?t=");
    p->token = p->url.substr(t + 4);
    p->host = p->url.substr(7, t - 7);
    p->port = std::atoi(p->host.substr(p->host.find(':') + 1).c_str());
  }
  return p;
}

// Reads until end of output, so this blocks until the child closes its output, normally when it
// exits.
std::string Program::drainOutput() {
  std::string out = std::move(pending);
  pending.clear();
  char c[4096];
  for (;;) {
    auto n = proc->ReadStdout(c, sizeof c);
    if (!n || *n == 0) break;
    out.append(c, *n);
  }
  return out;
}

int Program::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A death by signal is reported as 128 plus the signal number, as a shell does, so SIGTERM
    // (15) gives 143.
    if (auto st = proc->TryWait()) return st->signal ? 128 + st->signal : st->code;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On time-out the child is killed and reaped so that no zombie is left behind.
  proc->Kill();
  (void)proc->Wait();
  return -100;
}

httplib::Client Program::client() const {
  // port stays 0 when the address line was not parsed.
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::seconds(5));
  c.set_read_timeout(std::chrono::seconds(10));
  return c;
}

Program::~Program() {
  if (proc && !proc->TryWait()) {
    proc->Kill();
    (void)proc->Wait();
  }
}

namespace {
// The folders made by TempDir, removed when the test process ends (each test
// runs in a process of its own).
struct TempDirs {
  std::vector<std::string> dirs;
  ~TempDirs() {
    std::error_code ec;
    for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
  }
};
TempDirs& tempDirs() {
  static TempDirs t;
  return t;
}
}  // namespace

std::string TempDir(const std::string& name) {
  // The process id in the name keeps parallel test processes apart, and remove_all first clears
  // anything left by an earlier process with the same id.
  auto d = std::filesystem::temp_directory_path() / ("quarn-app-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  tempDirs().dirs.push_back(d.string());
  return d.string();
}

// A missing or unreadable file reads as an empty string.
std::string ReadAll(const std::string& path) { return base::ReadFile(path).value_or(""); }
