/*
 * POSIX implementation of files.hpp. Every system error goes through sysError, which tags ENOENT
 * with kErrNotExist so callers test for a missing file with Is. Whole-file writes go to a fresh
 * temporary file that is synced and then renamed over the target. AppendFile keeps one descriptor
 * in handle_, -1 once closed, and closes it at the latest when destroyed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/format.hpp"

namespace base {

namespace {
// The text names the operation, path and system message; only ENOENT gets a kind.
Error sysError(const char* op, const std::string& path, int err) {
  Error e = Errorf("%s %s: %s", op, path, std::string(std::strerror(err)));
  if (err == ENOENT) e.kind = kErrNotExist;
  return e;
}
}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  // A left-over temporary file goes first; the new one is made afresh and
  // never reached through a link, so nothing that stands at its name (a link
  // to another file, say) is written to.
  ::unlink(tmp.c_str());
  // O_EXCL makes open fail if anything reappeared at the name after the unlink, rather than reuse
  // it; 0600 is reduced by the umask, so the fchmod below sets it exactly.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(sysError("запись", tmp, errno));
  ::fchmod(fd, 0600);
  size_t off = 0;
  // write may take only part of the data, so the loop continues from off; EINTR is retried.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Unexpected(sysError("запись", tmp, err));
    }
    off += static_cast<size_t>(n);
  }
  // fsync comes before the rename so the data is on disk before the new file replaces the old; a
  // temporary file left by a failure here is removed by the next call's unlink.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return Unexpected(sysError("запись", tmp, errno));
  // rename replaces path in one step on the same file system, so readers see the old or the new
  // content.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Unexpected(sysError("переименование", tmp, errno));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(sysError("чтение", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Unexpected(sysError("чтение", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> MkdirAll(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  // An existing folder is success; with /a present, "/a/b/c" creates /a/b, then /a/b/c.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail("создание папки %s: это не папка", path);
  }
  auto slash = path.find_last_of('/');
  // slash > 0 stops at the root, so "/a" does not recurse on an empty path.
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(path.substr(0, slash)); !r) return r;
  }
  // EEXIST is accepted when the folder appeared after the stat, for example created by another
  // process.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Unexpected(sysError("создание папки", path, errno));
  return {};
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Unexpected(sysError("удаление", path, errno));
  return {};
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // An empty a gives b alone; "dir" and "dir/" both join "f" as "dir/f".
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path) {
  // Not through a link: the file is ours, not whatever a link points to.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(sysError("открытие", path, errno));
  auto f = std::unique_ptr<AppendFile>(new AppendFile());
  f->handle_ = fd;
  f->path_ = path;
  return f;
}

// Errors of closing are discarded here; call Close first to see them.
AppendFile::~AppendFile() { (void)Close(); }

Result<void> AppendFile::Write(std::string_view data) {
  if (handle_ < 0) return Fail("запись %s: файл закрыт", path_);
  int fd = static_cast<int>(handle_);
  size_t off = 0;
  // O_APPEND puts each write at the end of the file; partial writes continue from off.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(sysError("запись", path_, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Result<void> AppendFile::Close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(handle_);
  // handle_ is cleared before close, so a second Close or the destructor does nothing even when
  // this close fails.
  handle_ = -1;
  if (::close(fd) != 0) return Unexpected(sysError("закрытие", path_, errno));
  return {};
}

}  // namespace base
