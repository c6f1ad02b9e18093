#pragma once
// Rules of the Windows desktop operations that need no Windows: the Task
// Scheduler's command lines and answers, the pixels of a program icon and
// their PNG form, and the lexical cleaning of a chosen path. They live apart
// from the system calls so that they are tested on every platform.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace winsys {

// Arguments of schtasks.exe that register the logon task for the executable.
std::vector<std::string> createTaskArgs(std::string_view exePath);
// Arguments of schtasks.exe that delete the task with this name.
std::vector<std::string> deleteTaskArgs(std::string_view taskName);
// True when schtasks' output (UTF-8) says that the task does not exist, in
// English or in Russian Windows.
bool taskMissing(std::string_view output);

// RGBA pixels (straight alpha) of a size x size icon from its colour bitmap
// and its mask bitmap, both read as 32-bit top-down BGRA rows (mask may be
// null). When any colour pixel has a non-zero alpha byte that alpha is used;
// otherwise a pixel is opaque where the mask's first byte is 0 and
// transparent elsewhere, and without a mask every pixel is opaque.
std::string iconRGBA(std::string_view colorBGRA, const std::string* maskBGRA, int size);

// PNG file of RGBA pixels, width x height.
base::Result<std::string> encodePNG(std::string_view rgba, int width, int height);

// A Windows path cleaned lexically: slashes become backslashes, repeated
// separators, "." elements and ".." elements with their parent go; the drive
// or UNC share stays as it is. An empty result is ".".
std::string cleanWindowsPath(std::string_view path);

}  // namespace winsys
