#pragma once
// Persistent files: written whole to path + ".tmp" with owner-only permission,
// then renamed over the old file, so a crash leaves the old or the new one.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

inline constexpr const char* kErrNotExist = "fs.NotExist";

Result<void> WriteFileAtomic(const std::string& path, std::string_view data);
// Reads a whole file; a missing file fails with kind kErrNotExist.
Result<std::string> ReadFile(const std::string& path);
// Creates the folder and its parents; new folders are owner-only.
Result<void> MkdirAll(const std::string& path);
bool FileExists(const std::string& path);
// Removes a file; a missing file is no error.
Result<void> RemoveFile(const std::string& path);
std::string JoinPath(std::string_view a, std::string_view b);

// A file opened for appending (created owner-only when missing).
class AppendFile {
 public:
  static Result<std::unique_ptr<AppendFile>> Open(const std::string& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  Result<void> Write(std::string_view data);
  Result<void> Close();

 private:
  AppendFile() = default;
  intptr_t handle_ = -1;
  std::string path_;
};

}  // namespace base
