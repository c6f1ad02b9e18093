#pragma once
// Persistent files: written whole to path + ".tmp" with owner-only permission,
// then renamed over the old file, so a crash leaves the old or the new one.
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

}  // namespace base
