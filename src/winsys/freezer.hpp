#pragma once
// The process freezer: suspends every process of the protected programs,
// including the processes they started under other names, remembers what it
// suspended, and resumes exactly those later. Protected programs are full
// executable paths, compared ignoring case. The program's own process is never
// suspended.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace winsys {

struct Proc {
  uint32_t PID = 0;
  uint32_t Parent = 0;
  std::string Path;  // full path of the executable; empty when it cannot be read
  // The first arguments of its command line, the program's name first (Linux;
  // empty where they are not read).
  std::vector<std::string> Args;
  // Set by matchTree when the process is an interpreter that runs a protected
  // script: the script's argument.
  std::string Script;
};

// A protected program as this system runs it. Its processes are those whose
// executable is one of files (the path as protected, the real file it names
// after symbolic links and, for a wrapper script, the programs it hands over
// to with "exec") and, for a script (a file that starts with "#!"), the
// processes of its interpreter whose script argument names one of files.
struct Program {
  std::vector<std::string> files;
  std::vector<std::string> interpreters;  // a script's: the interpreter's real file
};

// The system operations the freezer stands on; tests replace them.
struct FreezerOps {
  std::function<std::vector<Proc>()> listProcs;
  // Suspends (on) or resumes (off) a process; true on success.
  std::function<bool(uint32_t pid, bool on)> suspend;
  uint32_t ownPID = 0;
  // What a protected path names on this system; unset: the path alone.
  std::function<Program(const std::string& path)> resolve;
  // The real file that an argument of a process names (relative to its
  // working folder), empty when none; unset: the argument as it is.
  std::function<std::string(uint32_t pid, const std::string& arg)> argFile;
};

// The operations of this system: Windows through a process snapshot and
// NtSuspendProcess/NtResumeProcess, Linux through /proc and SIGSTOP/SIGCONT.
FreezerOps SystemFreezerOps();
std::vector<Proc> listProcs();
bool suspend(uint32_t pid, bool on);

// The processes of lst that belong to the protected programs: those whose
// path is protected and, transitively, their children; never PID 0, never
// own, never a process listed as its own parent. In the order of lst.
std::vector<Proc> matchTree(const std::vector<Proc>& lst, const std::vector<std::string>& paths, uint32_t own);
// The same for programs as resolved on the system; argFile as in FreezerOps.
std::vector<Proc> matchTree(const std::vector<Proc>& lst, const std::vector<Program>& progs, uint32_t own,
                            const std::function<std::string(uint32_t, const std::string&)>& argFile = {});

// The script argument of an interpreter's command line: the first argument
// after the interpreter's own options; empty when there is none or the
// interpreter runs a command given inline ("-c").
std::string scriptArg(const std::vector<std::string>& args);

// Linux: the program a protected path names (links followed, a script's
// interpreter read from its first line, and the programs that a wrapper
// script hands over to with "exec", as far as the script's plain assignments
// tell their paths).
Program resolveProgram(const std::string& path);

// The file name of a path: what follows the last "\" or "/".
std::string baseName(std::string_view path);

class Freezer {
 public:
  explicit Freezer(FreezerOps ops = SystemFreezerOps());
  Freezer(const Freezer&) = delete;
  Freezer& operator=(const Freezer&) = delete;

  struct FreezeResult {
    std::vector<Proc> added;          // suspended by this call
    std::map<std::string, int> table;  // base name -> processes of that name frozen now
  };
  // Suspends every matching process not yet frozen; failures are skipped and
  // tried again by the next call.
  FreezeResult Freeze(const std::vector<std::string>& paths);
  // Resumes everything frozen and forgets it; gives the number resumed.
  int ResumeAll();
  int Count();
  // Without touching the table: resumes every process of the programs (left
  // suspended by an earlier run); gives the number resumed.
  int ResumeLeftovers(const std::vector<std::string>& paths);

 private:
  std::mutex mu_;
  std::map<uint32_t, std::string> frozen_;
  std::vector<Program> programs(const std::vector<std::string>& paths) const;
  FreezerOps ops_;
};

}  // namespace winsys
