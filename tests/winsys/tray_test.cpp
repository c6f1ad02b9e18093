// The tray's shield pictures and wanted state, the same on every system.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "winsys/tray.hpp"

namespace {

// The sizes on offer are 16, 20, 24, 32 and 48, and a want halfway between two goes to the smaller
// one: 18 is 2 from both 16 and 20 and gives 16, 28 gives 24 and 40 gives 32. Wants under 16 or
// over 48 end at the nearest end of the range.
TEST(ShieldSize, NearestWithTiesToTheSmaller) {
  struct Case {
    int want, got;
  } cases[] = {{1, 16}, {16, 16}, {18, 16}, {19, 20}, {20, 20}, {22, 20}, {23, 24},
               {28, 24}, {29, 32}, {40, 32}, {41, 48}, {48, 48}, {200, 48}};
  for (auto c : cases) EXPECT_EQ(winsys::nearestShieldSize(c.want), c.got) << "want " << c.want;
}

// shieldPixels asks the lookup for shields/shield_<colour>_<size>.bgra and accepts the file only
// if it holds exactly size*size*4 bytes, which is 1024 for 16.
TEST(ShieldPixels, OnlyFilesOfExactLength) {
  std::map<std::string, std::string> files = {
      {"shields/shield_green_16.bgra", std::string(16 * 16 * 4, 'g')},
      {"shields/shield_red_16.bgra", std::string(16 * 16 * 4 - 1, 'r')},
      {"shields/shield_yellow_16.bgra", std::string(20 * 20 * 4, 'y')},
  };
  auto asset = [&](std::string_view name) -> std::optional<std::string_view> {
    auto it = files.find(std::string(name));
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  auto green = winsys::shieldPixels(asset, "green", 16);
  ASSERT_TRUE(green);
  // Comparing data pointers checks that the result views the asset's own bytes.
  EXPECT_EQ(green->data(), files["shields/shield_green_16.bgra"].data());
  EXPECT_FALSE(winsys::shieldPixels(asset, "red", 16)) << "one byte short";
  EXPECT_FALSE(winsys::shieldPixels(asset, "yellow", 16)) << "a 20-pixel picture under the 16-pixel name";
  EXPECT_FALSE(winsys::shieldPixels(asset, "green", 20)) << "missing file";
  // With no lookup at all there are no pixels.
  EXPECT_FALSE(winsys::shieldPixels(nullptr, "green", 16));
}

// A 20-pixel picture (rows of 3 mask bytes padded to 4): transparent where
// alpha is below 8.
TEST(IconMask, BitsWhereAlphaIsBelowEight) {
  const int size = 20;
  std::string px(size * size * 4, '\xff');
  auto alpha = [&](int x, int y, unsigned char a) { px[(y * size + x) * 4 + 3] = static_cast<char>(a); };
  alpha(0, 0, 0);    // first bit of the first row
  alpha(9, 0, 7);    // second byte, bit 6
  alpha(19, 1, 0);   // last pixel of the second row
  alpha(3, 19, 8);   // alpha 8 stays opaque
  auto mask = winsys::iconMask(px, size);
  // Each of the 20 rows takes 4 mask bytes, so 80 in all.
  ASSERT_EQ(mask.size(), 4u * size);
  std::vector<uint8_t> want(4 * size, 0);
  // Bits run from the most significant one, so pixel 0 is 0x80 and pixel 9 is bit 1 of byte 1,
  // 0x40.
  want[0] = 0x80;
  want[1] = 0x40;
  // Row 1 starts at byte 4; pixel 19 is bit 3 of its third byte, 0x80 >> 3.
  want[4 + 2] = 0x10;
  EXPECT_EQ(mask, want);
}

// Each 4-byte pixel is reversed, so blue, green, red, alpha becomes alpha, red, green, blue.
TEST(IconPixmap, BgraBecomesBigEndianArgb) {
  std::string bgra = {'\x01', '\x02', '\x03', '\x04', '\x10', '\x20', '\x30', '\x40'};
  EXPECT_EQ(winsys::argbBigEndian(bgra), (std::string{'\x04', '\x03', '\x02', '\x01', '\x40', '\x30', '\x20', '\x10'}));
}

// setShield reports whether the colour or the tip differs from the wanted one. take hands out the
// wanted state, with iconChanged set when the wanted colour differs from the one last taken.
TEST(TrayState, ShieldChangesAndIconReplacement) {
  winsys::TrayState s("QUARN VPN");
  auto first = s.take();
  EXPECT_EQ(first.colour, "red");
  EXPECT_EQ(first.tip, "QUARN VPN");
  EXPECT_TRUE(first.iconChanged) << "nothing shown yet";

  EXPECT_FALSE(s.setShield("red", "QUARN VPN")) << "unchanged colour and tip need nothing";
  EXPECT_FALSE(s.take().iconChanged);

  EXPECT_TRUE(s.setShield("red", "other tip"));
  auto tipOnly = s.take();
  EXPECT_EQ(tipOnly.tip, "other tip");
  EXPECT_FALSE(tipOnly.iconChanged) << "a tip change keeps the icon";

  EXPECT_TRUE(s.setShield("green", "other tip"));
  auto green = s.take();
  EXPECT_EQ(green.colour, "green");
  EXPECT_TRUE(green.iconChanged);
  EXPECT_FALSE(s.take().iconChanged) << "green is shown now";

  // refresh forgets the shown colour, so the next take sets the icon again.
  s.refresh();
  EXPECT_TRUE(s.take().iconChanged) << "a refresh sets the icons again";

  // Back and forth before the tray thread runs: the shown colour decides.
  EXPECT_TRUE(s.setShield("yellow", "other tip"));
  EXPECT_TRUE(s.setShield("green", "other tip"));
  // Both calls returned true, yet the wanted green equals the shown green, so the icon stays.
  EXPECT_FALSE(s.take().iconChanged);
}

// Each notify replaces the pending balloon, and take hands the balloon out only once.
TEST(TrayState, PendingBalloonShownOnceNewestWins) {
  winsys::TrayState s("QUARN VPN");
  s.notify({"first", "one", true});
  s.notify({"second", "two", false});
  auto c = s.take();
  ASSERT_TRUE(c.balloon);
  EXPECT_EQ(c.balloon->title, "second");
  EXPECT_EQ(c.balloon->text, "two");
  EXPECT_FALSE(c.balloon->warn);
  EXPECT_FALSE(s.take().balloon) << "shown once, then dropped";
}

TEST(TrayState, AddingAnewMarksTheColourShown) {
  winsys::TrayState s("tip");
  s.setShield("yellow", "careful");
  // shown gives the tip first, then the colour; here it already holds the values just set, before
  // any take.
  EXPECT_EQ(s.shown(), (std::pair<std::string, std::string>{"careful", "yellow"}));
  EXPECT_FALSE(s.take().iconChanged);
}

}  // namespace
