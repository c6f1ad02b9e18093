#pragma once
// Child processes: pipes for standard input, output and error, a process group
// of their own, waiting and killing. A child gets its three standard streams
// and no other descriptor or handle of ours, whatever flags those carry.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace base {

struct ProcessOptions {
  std::vector<std::string> argv;                 // argv[0] is the program (searched in PATH)
  std::optional<std::vector<std::string>> env;   // "NAME=value" entries; nullopt inherits
  std::string dir;                               // working folder; empty keeps ours
  bool pipeStdin = false;
  bool pipeStdout = false;
  bool pipeStderr = false;
  bool stderrToStdout = false;                   // error output joins the output pipe
  bool newProcessGroup = true;
  bool hideWindow = true;                        // Windows: no console window
  // Linux: the child stays in our cgroup even when SetChildGroups names
  // others (a helper that the filters let through like the program itself).
  bool keepGroup = false;
};

// Linux: the cgroup v2 folders (absolute, tried in order) that every child
// is put into before it runs its program, unless it keeps our group; empty:
// children start in ours. The traffic filters set this while the program
// sits in a group of its own, so that what it starts is filtered like any
// other program. Elsewhere it has no effect.
void SetChildGroups(std::vector<std::string> dirs);
std::vector<std::string> ChildGroups();

struct ExitStatus {
  int code = -1;    // exit code, -1 when killed by a signal
  int signal = 0;   // terminating signal, 0 when it exited
  bool Success() const { return code == 0 && signal == 0; }
};

class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(const ProcessOptions& opts);
  ~Process();

  int Pid() const { return pid_; }
  // Writes all of data to the child's standard input.
  Result<void> WriteStdin(std::string_view data);
  void CloseStdin();
  // Reads from the output or error pipe; 0 at end of stream.
  Result<size_t> ReadStdout(char* buf, size_t n);
  Result<size_t> ReadStderr(char* buf, size_t n);
  // Waits for the child to end.
  Result<ExitStatus> Wait();
  // Non-blocking check: the status once the child has ended.
  std::optional<ExitStatus> TryWait();
  // Asks the child (its whole group) to stop: SIGTERM, or a break event on Windows.
  void Interrupt();
  // Kills the child and its group at once.
  void Kill();

  // Platform descriptors (-1 when not piped).
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }

 private:
  Process() = default;
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool group_ = false;
  std::optional<ExitStatus> status_;
  intptr_t proc_ = 0, job_ = 0;  // Windows: process and job object handles
};

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Starts a program without waiting for it; it is reaped in the background.
Result<void> StartDetached(const ProcessOptions& opts);

// Full path of the running executable.
Result<std::string> ExecutablePath();

// The program found like the shell finds it (a name with a slash is taken as
// it is when it exists), or nullopt.
std::optional<std::string> LookPath(const std::string& name);

// Runs a program to its end, feeding input and collecting both outputs.
// Cancelling ctx kills the child and fails with the context's error.
Result<RunResult> Run(const Context& ctx, ProcessOptions opts, std::string_view input = {});

}  // namespace base
