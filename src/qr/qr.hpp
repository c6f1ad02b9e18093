#pragma once
// QR codes as SVG pictures, for showing a share link or a configuration to a
// phone's camera.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qr {

// The QR code of the text's bytes (8-bit mode, taken as they are: UTF-8 text
// stays UTF-8), drawn as SVG. The version (size) is the smallest that holds
// the text. Error correction is level M (15 % of the code may be damaged or
// hidden) and falls back to level L (7 %) when the text does not fit into
// the largest code at level M: up to 2331 bytes fit at M, up to 2953 at L.
//
// The picture: a viewBox in modules, the code with a quiet zone of 4 modules
// on each side, a white background and one path of the dark modules, each
// row's runs of dark modules merged into one rectangle, drawn with
// shape-rendering="crispEdges". It has no width or height of its own and
// scales to the box it is shown in.
//
// Fails for an empty text and for a text too long for any QR code.
base::Result<std::string> SVG(std::string_view text);

}  // namespace qr
