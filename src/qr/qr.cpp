/*
 * Encodes text as a QR code with libqrencode and renders it as an SVG string. SVG rejects empty or
 * oversized input and encodes at level M. Only when the library reports ERANGE does it retry at
 * level L. draw then walks the module matrix row by row. The QRcode is held by a unique_ptr whose
 * deleter calls QRcode_free, so every return path frees it.
 */
#include "qr/qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.hpp"

namespace qr {

namespace {

// Margin in modules, added to both the viewBox side and every rectangle's offset; a 21-module code
// gives a side of 29.
constexpr int kQuietZone = 4;
// More than the largest code holds in any mode; longer texts are refused
// before they reach the library (its lengths are ints).
constexpr size_t kMaxBytes = 8000;

struct CodeFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
};
using Code = std::unique_ptr<QRcode, CodeFree>;

// The code at the level, or nullptr with errno set.
Code encode(std::string_view text, QRecLevel level) {
  // Cleared first so a stale errno from an earlier call is not read as this encode's failure
  // reason.
  errno = 0;
  return Code(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                0, level));
}

base::Error tooLong(size_t n) { return base::Errorf("текст слишком длинный для QR-кода: %d байт", n); }

std::string draw(const QRcode& code) {
  const int w = code.width;
  const int side = w + 2 * kQuietZone;
  std::string out = base::Sprintf(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\" shape-rendering=\"crispEdges\">\n"
      "<rect width=\"%d\" height=\"%d\" fill=\"#fff\"/>\n"
      "<path fill=\"#000\" d=\"",
      side, side, side, side);
  for (int y = 0; y < w; ++y) {
    const unsigned char* row = code.data + static_cast<size_t>(y) * w;
    for (int x = 0; x < w;) {
      // Bit 0 of each module byte marks a dark module; the other bits are ignored.
      if (!(row[x] & 1)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < w && (row[x + run] & 1)) ++run;
      // Dark modules at x=2..4 in row 0 give run 3 and "M6 4h3v1h-3z", a 3 by 1 rectangle shifted
      // by the quiet zone.
      out += base::Sprintf("M%d %dh%dv1h-%dz", x + kQuietZone, y + kQuietZone, run, run);
      x += run;
    }
  }
  out += "\"/>\n</svg>\n";
  return out;
}

}  // namespace

base::Result<std::string> SVG(std::string_view text) {
  if (text.empty()) return base::Unexpected(base::Errorf("пустой текст для QR-кода"));
  if (text.size() > kMaxBytes) return base::Unexpected(tooLong(text.size()));
  Code code = encode(text, QR_ECLEVEL_M);
  if (!code && errno == ERANGE) code = encode(text, QR_ECLEVEL_L);
  if (!code) {
    if (errno == ERANGE) return base::Unexpected(tooLong(text.size()));
    return base::Unexpected(base::Errorf("QR-код не построен: %s", std::strerror(errno)));
  }
  return draw(*code);
}

}  // namespace qr
