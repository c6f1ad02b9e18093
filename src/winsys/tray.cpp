// Shield pictures and the tray's wanted state, the same on every system.
#include <cstdlib>

#include "winsys/tray.hpp"

namespace winsys {

int nearestShieldSize(int want) {
  int best = kShieldSizes.front();
  // kShieldSizes is ascending and the comparison is strict, so a tie keeps the smaller size: 18 is
  // 2 from both 16 and 20 and gives 16, while 30 gives 32.
  for (int s : kShieldSizes) {
    if (std::abs(s - want) < std::abs(best - want)) best = s;
  }
  return best;
}

std::string shieldFile(std::string_view colour, int size) {
  return "shields/shield_" + std::string(colour) + "_" + std::to_string(size) + ".bgra";
}

std::optional<std::string_view> shieldPixels(
    const std::function<std::optional<std::string_view>(std::string_view)>& asset, std::string_view colour,
    int size) {
  if (!asset || size <= 0) return std::nullopt;
  auto data = asset(shieldFile(colour, size));
  // Data of the wrong size is rejected like missing data; a 16-pixel shield must be exactly 1024
  // bytes.
  if (!data || data->size() != static_cast<size_t>(size) * static_cast<size_t>(size) * 4) return std::nullopt;
  return data;
}

std::vector<uint8_t> iconMask(std::string_view bgra, int size) {
  // Each row uses one bit per pixel, rounded up to whole 32-bit words: 20 pixels need 4 bytes and
  // 48 need 8.
  size_t stride = ((static_cast<size_t>(size) + 31) / 32) * 4;
  std::vector<uint8_t> mask(stride * static_cast<size_t>(size), 0);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      size_t i = (static_cast<size_t>(y) * static_cast<size_t>(size) + static_cast<size_t>(x)) * 4;
      // Input that is too short stops early, and the pixels not reached keep bit 0 (opaque).
      if (i + 3 >= bgra.size()) return mask;
      // Pixel x sets bit 7 - x%8 of byte x/8 in its row, so pixel 0 is the top bit.
      if (static_cast<uint8_t>(bgra[i + 3]) < 8)
        mask[static_cast<size_t>(y) * stride + static_cast<size_t>(x) / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
    }
  }
  return mask;
}

std::string argbBigEndian(std::string_view bgra) {
  std::string out(bgra.size() / 4 * 4, '\0');
  // Each 4-byte group is reversed, so B,G,R,A becomes A,R,G,B; a trailing partial group is left
  // out of the output.
  for (size_t i = 0; i + 3 < bgra.size(); i += 4) {
    out[i] = bgra[i + 3];
    out[i + 1] = bgra[i + 2];
    out[i + 2] = bgra[i + 1];
    out[i + 3] = bgra[i];
  }
  return out;
}

bool TrayState::setShield(const std::string& colour, const std::string& tip) {
  std::lock_guard lk(mu_);
  // Returning false for an unchanged state lets callers skip waking the tray's thread.
  if (colour == colour_ && tip == tip_) return false;
  colour_ = colour;
  tip_ = tip;
  return true;
}

void TrayState::notify(Balloon b) {
  std::lock_guard lk(mu_);
  balloon_ = std::move(b);
}

void TrayState::refresh() {
  std::lock_guard lk(mu_);
  // Clearing shown_ makes the next take() report iconChanged even when the colour is the same.
  shown_.clear();
}

TrayState::Change TrayState::take() {
  std::lock_guard lk(mu_);
  // The pending balloon moves into the Change and is then reset, so each balloon is handed out
  // once; the wanted colour is then recorded as shown.
  Change c{tip_, colour_, colour_ != shown_, std::move(balloon_)};
  balloon_.reset();
  shown_ = colour_;
  return c;
}

std::pair<std::string, std::string> TrayState::shown() {
  std::lock_guard lk(mu_);
  // Marking the colour shown here keeps the following take() from reporting an icon change for it.
  shown_ = colour_;
  return {tip_, colour_};
}

}  // namespace winsys
