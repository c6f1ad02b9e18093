/*
 * Windows versions of the base file helpers: atomic writes that replace the target by renaming a
 * temporary file, whole-file reads, recursive directory creation, deletion that tolerates a
 * missing file, path joining, and a file handle that only appends. Narrow path strings are widened
 * before each wide Win32 call. Every Win32 failure becomes an error that carries the operation,
 * the path and the GetLastError code. WriteFileAtomic and AppendFile::Write both use writeAll,
 * which loops until all bytes are written.
 */
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/win_windows.hpp"

namespace base {

namespace {
// Joins the operation word and the path into the message, and WinError attaches the Win32 code to
// it.
Error sysError(const char* op, const std::string& path, DWORD err) { return WinError(std::string(op) + " " + path, err); }

bool isSep(char c) { return c == '\\' || c == '/'; }

// WriteFile takes a 32-bit length, so data goes out in pieces of at most 1 << 30 bytes; a 3 GiB
// buffer takes three calls. After a short write, off moves forward by n and the loop sends the
// rest.
Result<void> writeAll(HANDLE h, std::string_view data, const char* op, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data() + off, chunk, &n, nullptr)) return Unexpected(sysError(op, path, GetLastError()));
    off += n;
  }
  return {};
}
}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data) {
  // The temporary file sits next to the target, so the final MoveFileExW renames within one
  // directory.
  std::string tmp = path + ".tmp";
  std::wstring wtmp = Widen(tmp);
  // A left-over temporary file would keep its old security descriptor.
  DeleteFileW(wtmp.c_str());
  OwnerOnly sa;
  // Share mode 0 keeps other openers out while the temporary is written, and CREATE_ALWAYS
  // truncates anything that survived the delete above; sa supplies the new file's security
  // attributes.
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, sa.get(), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Unexpected(sysError("запись", tmp, GetLastError()));
  auto w = writeAll(h, data, "запись", tmp);
  // The flush happens before the rename, so the new contents are on disk before the target name
  // points at them; a failed flush counts as a failed write.
  if (w && !FlushFileBuffers(h)) w = Unexpected(sysError("запись", tmp, GetLastError()));
  CloseHandle(h);
  // After any write or flush failure the temporary is deleted and the target is left as it was.
  if (!w) {
    DeleteFileW(wtmp.c_str());
    return w;
  }
  // REPLACE_EXISTING lets the rename overwrite an existing target, and WRITE_THROUGH makes the
  // call return only after the move is flushed. If the rename fails, the temporary stays and the
  // error names it.
  if (!MoveFileExW(wtmp.c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Unexpected(sysError("переименование", tmp, GetLastError()));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Sharing read, write and delete lets a file be read while another handle appends to it or
  // deletes it.
  if (h == INVALID_HANDLE_VALUE) return Unexpected(sysError("чтение", path, GetLastError()));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      // The code is captured before CloseHandle, which could otherwise change the last error.
      DWORD err = GetLastError();
      CloseHandle(h);
      return Unexpected(sysError("чтение", path, err));
    }
    // For this synchronous handle, a successful read of zero bytes means end of file.
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

// An empty path or an existing directory succeeds at once, and an existing non-directory fails;
// otherwise the parents are created first, then this directory.
Result<void> MkdirAll(const std::string& path) {
  if (path.empty()) return {};
  std::wstring w = Widen(path);
  DWORD attr = GetFileAttributesW(w.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail("создание папки %s: это не папка", path);
  }
  // Trailing separators are skipped before the parent is found. Example "C:\a\b\": end drops to 6,
  // sep stops at 5, and the parent is "C:\a"; that call's parent is "C:", where the recursion
  // stops.
  size_t end = path.size();
  while (end > 0 && isSep(path[end - 1])) end--;
  size_t sep = end;
  while (sep > 0 && !isSep(path[sep - 1])) sep--;
  if (sep > 0) {
    std::string parent = path.substr(0, sep - 1);
    // Stop at a drive ("C:") or the root; they exist or fail below.
    if (!parent.empty() && !(parent.size() == 2 && parent[1] == ':')) {
      if (auto r = MkdirAll(parent); !r) return r;
    }
  }
  OwnerOnly sa;
  // ERROR_ALREADY_EXISTS is accepted, so a directory created by someone else between the attribute
  // check and this call is not an error.
  if (!CreateDirectoryW(w.c_str(), sa.get())) {
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return Unexpected(sysError("создание папки", path, err));
  }
  return {};
}

// Returns true for directories as well as files; any failure of GetFileAttributesW, not only
// absence, gives false.
bool FileExists(const std::string& path) { return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

Result<void> RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) {
    DWORD err = GetLastError();
    // A missing file or a missing parent directory counts as already removed.
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return Unexpected(sysError("удаление", path, err));
  }
  return {};
}

// A backslash is added only when a does not already end in either separator: "dir/" and "x" give
// "dir/x", while "dir" and "x" give "dir\x". An empty a returns b unchanged.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (!isSep(out.back())) out.push_back('\\');
  out.append(b);
  return out;
}

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path) {
  OwnerOnly sa;
  // Append-only access: every write lands at the end of the file.
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, sa.get(), OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Unexpected(sysError("открытие", path, GetLastError()));
  auto f = std::unique_ptr<AppendFile>(new AppendFile());
  // The HANDLE is stored as an integer, and -1 marks a closed file for Write and Close.
  f->handle_ = reinterpret_cast<intptr_t>(h);
  f->path_ = path;
  return f;
}

// The destructor drops any close error; call Close directly to see it.
AppendFile::~AppendFile() { (void)Close(); }

Result<void> AppendFile::Write(std::string_view data) {
  if (handle_ == -1) return Fail("запись %s: файл закрыт", path_);
  return writeAll(reinterpret_cast<HANDLE>(handle_), data, "запись", path_);
}

Result<void> AppendFile::Close() {
  if (handle_ == -1) return {};
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // handle_ is cleared before CloseHandle, so a second Close, or the destructor after an explicit
  // Close, does nothing even if the first close failed.
  handle_ = -1;
  if (!CloseHandle(h)) return Unexpected(sysError("закрытие", path_, GetLastError()));
  return {};
}

}  // namespace base
