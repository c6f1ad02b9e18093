/*
 * Builds the schtasks argument lists and recognises its "task not found" answer. Turns icon
 * bitmaps into straight RGBA and encodes that as PNG by having stb_image_write write into a
 * string. Cleans Windows paths lexically. None of it calls the system, so each result depends only
 * on the arguments.
 */
#include "winsys/rules.hpp"

// The encoder's functions stay private to this file.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include "base/format.hpp"
#include "base/strings.hpp"
#include "winsys/winsys.hpp"

namespace winsys {

std::vector<std::string> createTaskArgs(std::string_view exePath) {
  // The executable path is put in quotes so that spaces in it survive, and -autostart is appended
  // for the program to see when the task starts it at logon.
  return {"/Create", "/F", "/TN", kTaskName, "/SC", "ONLOGON", "/RL", "HIGHEST", "/IT", "/TR",
          "\"" + std::string(exePath) + "\" -autostart"};
}

std::vector<std::string> deleteTaskArgs(std::string_view taskName) {
  return {"/Delete", "/F", "/TN", std::string(taskName)};
}

// Either phrase anywhere in the lower-cased output counts; any other output, an empty one
// included, gives false.
bool taskMissing(std::string_view output) {
  std::string lower = base::ToLower(output);
  return lower.find("cannot find") != std::string::npos || lower.find("не удается найти") != std::string::npos;
}

std::string iconRGBA(std::string_view color, const std::string* mask, int size) {
  const size_t pixels = static_cast<size_t>(size) * static_cast<size_t>(size);
  bool hasAlpha = false;
  // The colour bitmap's alpha is used only if at least one pixel has a non-zero alpha byte; a
  // single pixel with alpha 1 makes every pixel keep its own alpha, while an all-zero channel
  // means the bitmap carries none.
  for (size_t i = 0; i < pixels && !hasAlpha; i++) hasAlpha = color[i * 4 + 3] != 0;
  std::string out(pixels * 4, '\0');
  for (size_t i = 0; i < pixels; i++) {
    const char* src = color.data() + i * 4;
    char* dst = out.data() + i * 4;
    // Blue and red swap places: source bytes B,G,R,A become R,G,B with alpha decided below.
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
    if (hasAlpha) {
      dst[3] = src[3];
    } else if (mask) {
      // Only the first byte of each 4-byte mask pixel is read: 0 there gives opaque 0xFF, anything
      // else gives fully transparent.
      dst[3] = (*mask)[i * 4] == 0 ? static_cast<char>(0xFF) : 0;
    } else {
      dst[3] = static_cast<char>(0xFF);
    }
  }
  return out;
}

base::Result<std::string> encodePNG(std::string_view rgba, int width, int height) {
  // The buffer must hold exactly width*height*4 bytes, e.g. 1024 for 16x16; a zero or negative
  // side fails before any encoding.
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
    return base::Fail("кодирование PNG: неверный размер картинки");
  std::string out;
  // stb hands each chunk of the file to this sink, so appending builds the whole PNG in memory; an
  // empty result is still treated as failure.
  auto sink = [](void* ctx, void* data, int n) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), n); };
  if (!stbi_write_png_to_func(sink, &out, width, height, 4, rgba.data(), width * 4) || out.empty())
    return base::Fail("кодирование PNG не удалось");
  return out;
}

std::string cleanWindowsPath(std::string_view in) {
  std::string path(in);
  for (char& c : path)
    if (c == '/') c = '\\';
  // The volume: "C:" or the share of a UNC path ("\\host\share").
  size_t vol = 0;
  // A drive letter takes two characters as the volume, e.g. "c:\a\..\b" keeps "c:" and cleans only
  // "\a\..\b".
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    vol = 2;
  } else if (path.size() >= 3 && path[0] == '\\' && path[1] == '\\' && path[2] != '\\') {
    // For "\\host\share\x" the volume ends just before the backslash after share; "\\host" or
    // "\\host\\x" get no volume and are cleaned as rooted paths.
    size_t host = path.find('\\', 2);
    if (host != std::string::npos && host + 1 < path.size() && path[host + 1] != '\\') {
      size_t share = path.find('\\', host + 1);
      vol = share == std::string::npos ? path.size() : share;
    }
  }
  std::string volume = path.substr(0, vol);
  std::string_view rest = std::string_view(path).substr(vol);
  // Nothing follows the volume: a UNC share is returned as it is, "C:" becomes "C:." and empty
  // input becomes ".".
  if (rest.empty()) return vol > 2 ? volume : volume + ".";

  const bool rooted = rest[0] == '\\';
  std::string out;
  size_t dotdot = 0;  // out[:dotdot] is never backtracked over
  if (rooted) {
    out.push_back('\\');
    // The root backslash lies below dotdot, so no ".." can remove it.
    dotdot = 1;
  }
  size_t r = 0;
  const size_t n = rest.size();
  while (r < n) {
    if (rest[r] == '\\') {
      r++;
    } else if (rest[r] == '.' && (r + 1 == n || rest[r + 1] == '\\')) {
      r++;
    } else if (rest[r] == '.' && rest[r + 1] == '.' && (r + 2 == n || rest[r + 2] == '\\')) {
      // A ".." element removes the last element written above dotdot together with its separator;
      // "a\b\..\c" gives "a\c".
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '\\') out.pop_back();
        if (out.size() > dotdot) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('\\');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before every element but the first; in a rooted path out is just "\"
      // until then.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('\\');
      for (; r < n && rest[r] != '\\'; r++) out.push_back(rest[r]);
    }
  }
  // Every element cancelled out, e.g. "a\.." gives "." and "C:a\.." gives "C:.".
  if (out.empty()) out = ".";
  return volume + out;
}

}  // namespace winsys
