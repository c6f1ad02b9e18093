/*
 * Starts and manages child processes on Windows. Start creates anonymous pipes in which only the
 * child's ends are inheritable. When the attribute list can be set up, it limits inheritance to
 * the three standard handles. It creates the process suspended and places it in a job object when
 * it gets a group of its own, and only then resumes it. Pipe handles live in Process's int fields,
 * with -1 as INVALID_HANDLE_VALUE. Anonymous pipes cannot be polled, so Run feeds the input and
 * drains the error output on threads. LookPath follows PATH and PATHEXT.
 */
#include <algorithm>
#include <atomic>
#include <thread>

#include "base/cmdline_windows.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/win_windows.hpp"
// After windows.h.
#include <shellapi.h>

namespace base {

namespace {
// Pipe handles live in the int fields of Process: Windows keeps handle values
// within 32 bits (sign-extended), so the round trip is exact.
HANDLE toHandle(int fd) { return fd == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
// INVALID_HANDLE_VALUE maps to -1, the "not piped" value that the int fields use.
int fromHandle(HANDLE h) { return h == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(h)); }

void closeFd(int& fd) {
  if (fd != -1) CloseHandle(toHandle(fd));
  fd = -1;
}

// Null and INVALID_HANDLE_VALUE are both treated as no handle. The field is left as
// INVALID_HANDLE_VALUE.
void closeHandle(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
}

// One argument in the quoting that CommandLineToArgvW and the C runtime undo.
void appendArg(std::wstring& cmd, const std::wstring& arg) {
  // A non-empty argument without blanks or quotes goes in unchanged. Any other is quoted: "a b"
  // becomes "\"a b\"", and an empty argument becomes "\"\"".
  if (!cmd.empty()) cmd.push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd.push_back(L'"');
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      slashes++;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote: a\"b becomes
    // "a\\\"b". Other backslashes stay as they are.
    cmd.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    cmd.push_back(c);
  }
  cmd.append(slashes * 2, L'\\');
  cmd.push_back(L'"');
}

// An environment block: entries sorted without regard to case, as Windows
// expects, and SYSTEMROOT kept because many programs fail without it.
std::wstring envBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  bool hasRoot = false;
  for (const auto& e : env) {
    std::wstring w = Widen(e);
    if (w.empty()) continue;
    // Compares at most the first 11 characters without regard to case, so an entry shorter than
    // the prefix cannot match.
    if (CompareStringOrdinal(w.c_str(), std::min<int>(static_cast<int>(w.size()), 11), L"SYSTEMROOT=", 11, TRUE) ==
        CSTR_EQUAL)
      hasRoot = true;
    entries.push_back(std::move(w));
  }
  if (!hasRoot) {
    wchar_t buf[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"SYSTEMROOT", buf, MAX_PATH);
    // n is the length when the value fits, and the needed size otherwise, so a value that is too
    // long is left out.
    if (n > 0 && n < MAX_PATH) entries.push_back(L"SYSTEMROOT=" + std::wstring(buf, n));
  }
  // The name is the text up to the first '=' after position 0, so entries such as "=C:=C:\\" keep
  // their leading '='. stable_sort keeps duplicates of a name in their given order.
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    auto name = [](const std::wstring& s) { return s.substr(0, s.find(L'=', 1)); };
    std::wstring na = name(a), nb = name(b);
    return CompareStringOrdinal(na.c_str(), static_cast<int>(na.size()), nb.c_str(), static_cast<int>(nb.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  // Each entry ends with one null character, and the block ends with a second one.
  block.push_back(L'\0');
  return block;
}

// There are no signals here. A Kill ends the child with exit code 1.
ExitStatus decode(DWORD code) {
  ExitStatus s;
  s.code = static_cast<int>(code);
  return s;
}

// A never-piped handle, a broken pipe (the writer closed it) and end of file all read as 0. Reads
// are capped at 2^30 bytes.
Result<size_t> readHandle(int fd, char* buf, size_t n) {
  if (fd == -1) return size_t{0};
  DWORD got = 0;
  if (!::ReadFile(toHandle(fd), buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return Unexpected(WinError("чтение вывода", err));
  }
  return static_cast<size_t>(got);
}
}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& o) {
  if (o.argv.empty()) return Fail("запуск: пустая команда");

  // These attributes make both ends of each new pipe, and NUL, inheritable. makePipe then takes
  // the flag off our end.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inR = INVALID_HANDLE_VALUE, inW = INVALID_HANDLE_VALUE;
  HANDLE outR = INVALID_HANDLE_VALUE, outW = INVALID_HANDLE_VALUE;
  HANDLE errR = INVALID_HANDLE_VALUE, errW = INVALID_HANDLE_VALUE;
  HANDLE nul = INVALID_HANDLE_VALUE;
  auto closeAll = [&] {
    for (HANDLE* h : {&inR, &inW, &outR, &outW, &errR, &errW, &nul}) closeHandle(*h);
  };
  // The child's ends are inheritable, ours are not.
  auto makePipe = [&](HANDLE& r, HANDLE& w, bool childReads) {
    if (!CreatePipe(&r, &w, &inherit, 0)) return false;
    // When the child reads, our end is the write end, so that is the one made private.
    SetHandleInformation(childReads ? w : r, HANDLE_FLAG_INHERIT, 0);
    return true;
  };
  // The output pipe also exists when only stderrToStdout is set, because standard error then
  // shares it.
  if ((o.pipeStdin && !makePipe(inR, inW, true)) || ((o.pipeStdout || o.stderrToStdout) && !makePipe(outR, outW, false)) ||
      (o.pipeStderr && !o.stderrToStdout && !makePipe(errR, errW, false))) {
    DWORD e = GetLastError();
    closeAll();
    return Unexpected(WinError("запуск: pipe", e));
  }
  // NUL stands in for every stream that is not piped.
  nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                    nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inR != INVALID_HANDLE_VALUE ? inR : nul;
  si.StartupInfo.hStdOutput = outW != INVALID_HANDLE_VALUE ? outW : nul;
  si.StartupInfo.hStdError = o.stderrToStdout ? outW : errW != INVALID_HANDLE_VALUE ? errW : nul;
  if (o.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }

  // Only these three handles reach the child, so that children started at the
  // same time by other threads do not keep our pipes open.
  std::vector<HANDLE> inheritList;
  // Each handle appears once in the list, even when NUL or the output pipe fills several streams.
  for (HANDLE h : {si.StartupInfo.hStdInput, si.StartupInfo.hStdOutput, si.StartupInfo.hStdError})
    if (h != INVALID_HANDLE_VALUE && std::find(inheritList.begin(), inheritList.end(), h) == inheritList.end())
      inheritList.push_back(h);
  SIZE_T attrSize = 0;
  // The first call only reports the size the attribute list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveAttrs = attrSize > 0 && InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
  // When the handle list cannot be set, cb shrinks to a plain STARTUPINFOW and
  // EXTENDED_STARTUPINFO_PRESENT is not set, so the child inherits every inheritable handle.
  if (haveAttrs && !inheritList.empty() &&
      UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inheritList.data(),
                                inheritList.size() * sizeof(HANDLE), nullptr, nullptr))
    si.lpAttributeList = attrs;
  else
    si.StartupInfo.cb = sizeof(STARTUPINFOW);

  std::wstring cmd;
  for (const auto& a : o.argv) appendArg(cmd, Widen(a));
  std::wstring env;
  if (o.env) env = envBlock(*o.env);
  std::wstring dir = Widen(o.dir);
  // The environment block is wide, hence CREATE_UNICODE_ENVIRONMENT. CREATE_SUSPENDED keeps the
  // child from running, and from starting children of its own, until it is placed in the job.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (si.lpAttributeList) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (o.newProcessGroup) flags |= CREATE_NEW_PROCESS_GROUP;
  if (o.hideWindow) flags |= CREATE_NO_WINDOW;

  PROCESS_INFORMATION pi{};
  // Inheritance must be on for the standard handles to reach the child. With no application name,
  // CreateProcessW finds the program from the command line's first argument.
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, o.env ? env.data() : nullptr,
                           dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  // The error is saved before the cleanup calls below can overwrite it.
  DWORD createErr = GetLastError();
  if (haveAttrs) DeleteProcThreadAttributeList(attrs);
  // Our copies of the child's ends go; the child holds its own.
  closeHandle(inR);
  closeHandle(outW);
  closeHandle(errW);
  closeHandle(nul);
  // On failure our own ends are closed too.
  if (!ok) {
    closeAll();
    return Unexpected(WinError("запуск " + o.argv[0], createErr));
  }

  auto p = std::unique_ptr<Process>(new Process());
  // pid_ holds the process id, which Interrupt uses as the group id.
  p->pid_ = static_cast<int>(pi.dwProcessId);
  p->proc_ = reinterpret_cast<intptr_t>(pi.hProcess);
  p->group_ = o.newProcessGroup;
  // A job object holds the child and everything it starts, so that Kill ends
  // the whole tree, as a signal to the process group does elsewhere.
  if (o.newProcessGroup) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    // If the job cannot be made or assigned, the child runs without one, and Kill then ends only
    // the child.
    if (job && AssignProcessToJobObject(job, pi.hProcess)) {
      p->job_ = reinterpret_cast<intptr_t>(job);
    } else if (job) {
      CloseHandle(job);
    }
  }
  // The child's first thread starts only now, after the job assignment.
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  p->in_ = fromHandle(inW);
  p->out_ = fromHandle(outR);
  p->err_ = fromHandle(errR);
  return p;
}

// Releases the handles without waiting for or killing the child.
Process::~Process() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  if (job_) CloseHandle(reinterpret_cast<HANDLE>(job_));
  if (proc_) CloseHandle(reinterpret_cast<HANDLE>(proc_));
}

Result<void> Process::WriteStdin(std::string_view data) {
  if (in_ == -1) return Fail("запись во ввод: ввод закрыт");
  size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    // Writes go in chunks of at most 1 MiB. WriteFile blocks until the pipe takes them and fails
    // once the child has closed its end.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 20));
    if (!::WriteFile(toHandle(in_), data.data() + off, chunk, &n, nullptr))
      return Unexpected(WinError("запись во ввод", GetLastError()));
    off += n;
  }
  return {};
}

void Process::CloseStdin() { closeFd(in_); }

Result<size_t> Process::ReadStdout(char* buf, size_t n) { return readHandle(out_, buf, n); }
Result<size_t> Process::ReadStderr(char* buf, size_t n) { return readHandle(err_, buf, n); }

Result<ExitStatus> Process::Wait() {
  if (status_) return *status_;
  HANDLE h = reinterpret_cast<HANDLE>(proc_);
  // Blocks with no time limit, then reads and caches the exit code.
  if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return Unexpected(WinError("ожидание процесса", GetLastError()));
  DWORD code = 0;
  if (!GetExitCodeProcess(h, &code)) return Unexpected(WinError("ожидание процесса", GetLastError()));
  status_ = decode(code);
  return *status_;
}

std::optional<ExitStatus> Process::TryWait() {
  if (status_) return status_;
  HANDLE h = reinterpret_cast<HANDLE>(proc_);
  DWORD code = 0;
  // A zero timeout only checks, and status stays empty while the child runs.
  if (WaitForSingleObject(h, 0) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code)) status_ = decode(code);
  return status_;
}

void Process::Interrupt() {
  if (status_ || pid_ <= 0) return;
  // A break event reaches a whole process group; without a group of its own
  // the child's identifier would name ours.
  if (group_) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
}

void Process::Kill() {
  if (status_ || !proc_) return;
  // TerminateJobObject ends every process in the job with exit code 1. Without a job, or if that
  // fails, only the child is terminated.
  if (job_ && TerminateJobObject(reinterpret_cast<HANDLE>(job_), 1)) return;
  TerminateProcess(reinterpret_cast<HANDLE>(proc_), 1);
}

// Forces all three pipes and returns both outputs and the exit status. When cancellation killed
// the child, it returns the context's error instead.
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

  // Anonymous pipes cannot be polled: one thread feeds the input, one drains
  // the error output, and this one drains the output.
  RunResult res;
  // Reads until end of file. A read error also ends the drain, and the data collected so far is
  // kept.
  auto drain = [&p](bool err, std::string& dst) {
    char buf[65536];
    for (;;) {
      auto r = err ? p.ReadStderr(buf, sizeof buf) : p.ReadStdout(buf, sizeof buf);
      if (!r || *r == 0) return;
      dst.append(buf, *r);
    }
  };
  std::thread writer, errReader;
  if (input.empty()) {
    p.CloseStdin();
  } else {
    // The writer captures the view, not a copy. A failed write is dropped, and the input is closed
    // either way.
    writer = std::thread([&p, input] {
      (void)p.WriteStdin(input);
      p.CloseStdin();
    });
  }
  // A separate reader is needed only when standard error has a pipe of its own.
  if (p.stderrFd() != -1) errReader = std::thread([&] { drain(true, res.err); });
  // Ends when every holder of the output pipe's write end has closed it: the child and whatever
  // inherited it.
  drain(false, res.out);
  if (errReader.joinable()) errReader.join();
  // The writer ends when the input is written or the child's end of the pipe
  // is gone.
  if (writer.joinable()) writer.join();
  // Waits only after both outputs are drained, so a child blocked on a full pipe cannot stall the
  // wait.
  auto st = p.Wait();
  if (!st) return Unexpected(st.error());
  res.status = *st;
  // The context's error replaces the status only when the cancel guard killed the child.
  if (killed) {
    if (auto e = ctx.Err()) return Unexpected(*e);
  }
  return res;
}

}  // namespace base

namespace base {

// Windows filters tell programs apart by their executables; there are no
// groups to put children into.
void SetChildGroups(std::vector<std::string>) {}
// Always empty on this platform.
std::vector<std::string> ChildGroups() { return {}; }

// Uses the same quoting that Start uses to build its command line.
std::wstring QuoteArgs(const std::vector<std::string>& args) {
  std::wstring cmd;
  for (const auto& a : args) appendArg(cmd, Widen(a));
  return cmd;
}

std::vector<std::string> SplitCommandLine(const std::wstring& cmdline) {
  // CommandLineToArgvW and LocalFree are looked up at run time through SystemFunc. If either is
  // missing, the result is empty.
  auto split = SystemFunc<decltype(::CommandLineToArgvW)>(L"shell32.dll", "CommandLineToArgvW");
  auto localFree = SystemFunc<decltype(::LocalFree)>(L"kernel32.dll", "LocalFree");
  if (!split || !localFree) return {};
  int n = 0;
  wchar_t** argv = split(cmdline.c_str(), &n);
  if (!argv) return {};
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; i++) out.push_back(Narrow(argv[i]));
  // The array from CommandLineToArgvW is released with LocalFree after its strings are copied.
  localFree(argv);
  return out;
}

// The detached thread owns the Process and waits for the child to end.
Result<void> StartDetached(const ProcessOptions& opts) {
  auto p = Process::Start(opts);
  if (!p) return Unexpected(p.error());
  std::thread([proc = std::shared_ptr<Process>(std::move(*p))] { (void)proc->Wait(); }).detach();
  return {};
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // A return equal to the buffer size means the path was cut short, so the buffer doubles (260,
    // 520, 1040, and so on) until it fits.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Unexpected(WinError("путь программы", GetLastError()));
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

namespace {
// True only for something that exists and is not a folder.
bool isFile(const std::wstring& path) {
  DWORD attr = GetFileAttributesW(path.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

// Empty parts are dropped: "a;;b;" gives a and b.
std::vector<std::wstring> splitList(const std::wstring& s) {
  std::vector<std::wstring> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t semi = s.find(L';', pos);
    std::wstring part = s.substr(pos, semi == std::wstring::npos ? std::wstring::npos : semi - pos);
    if (!part.empty()) out.push_back(part);
    if (semi == std::wstring::npos) break;
    pos = semi + 1;
  }
  return out;
}

// The first call returns the size including the terminator, and the second the length without it.
// A missing variable gives an empty string.
std::wstring envVar(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

// The file itself when it exists, else the file with one of the program
// extensions of PATHEXT.
std::optional<std::wstring> findExecutable(const std::wstring& file, const std::vector<std::wstring>& exts) {
  // There is an extension only when the last dot follows the last separator: "dir.v\\prog" has
  // none. A name that has one is tried as it is first, then with each extension added, as in
  // "prog.v.EXE".
  auto dot = file.find_last_of(L'.');
  auto sep = file.find_last_of(L"\\/");
  bool hasExt = dot != std::wstring::npos && (sep == std::wstring::npos || dot > sep);
  if (hasExt && isFile(file)) return file;
  for (const auto& e : exts)
    if (isFile(file + e)) return file + e;
  return std::nullopt;
}
}  // namespace

std::optional<std::string> LookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::wstring w = Widen(name);
  std::wstring pathext = envVar(L"PATHEXT");
  // Without PATHEXT, a fixed list of extensions is used.
  std::vector<std::wstring> exts = splitList(pathext.empty() ? L".COM;.EXE;.BAT;.CMD" : pathext);
  // A name with a folder or drive is taken as it is.
  if (w.find_first_of(L"\\/:") != std::wstring::npos) {
    auto found = findExecutable(w, exts);
    return found ? std::optional<std::string>(Narrow(*found)) : std::nullopt;
  }
  for (auto dir : splitList(envVar(L"PATH"))) {
    // Quotes around a PATH entry are removed, and a separator is added. splitList never yields an
    // empty entry, so back() has a character to look at.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    if (auto found = findExecutable(dir + w, exts)) return Narrow(*found);
  }
  return std::nullopt;
}

}  // namespace base
