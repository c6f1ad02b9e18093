// The rules behind the Windows desktop operations, checked on every platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include <string>
#include <vector>

#include "winsys/rules.hpp"

using ::testing::ElementsAre;

namespace {

// Pixels given as 0xAARRGGBB values, stored the way GetDIBits delivers them
// (blue, green, red, alpha).
std::string bgra(const std::vector<uint32_t>& argb) {
  // The low byte of 0xAARRGGBB is blue, so the bytes go out as blue, green, red, alpha.
  std::string out;
  for (uint32_t p : argb) {
    out.push_back(static_cast<char>(p & 0xFF));
    out.push_back(static_cast<char>((p >> 8) & 0xFF));
    out.push_back(static_cast<char>((p >> 16) & 0xFF));
    out.push_back(static_cast<char>(p >> 24));
  }
  return out;
}

// The same pixels as RGBA bytes.
std::string rgba(const std::vector<uint32_t>& argb) {
  std::string out;
  for (uint32_t p : argb) {
    out.push_back(static_cast<char>((p >> 16) & 0xFF));
    out.push_back(static_cast<char>((p >> 8) & 0xFF));
    out.push_back(static_cast<char>(p & 0xFF));
    out.push_back(static_cast<char>(p >> 24));
  }
  return out;
}

// Decodes a PNG into RGBA bytes; empty when it is no 4-channel picture of
// the size.
std::string decodePNG(const std::string& png, int size) {
  int w = 0, h = 0, channels = 0;
  // The last argument makes stb hand back 4 channels. The channels value reports the file's own
  // count, so the check below rejects pictures that were not RGBA in the file.
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                            static_cast<int>(png.size()), &w, &h, &channels, 4);
  if (!px) return "";
  std::string out;
  // A picture of any other size gives an empty string, which never equals real pixels.
  if (w == size && h == size && channels == 4) out.assign(reinterpret_cast<char*>(px), static_cast<size_t>(w * h * 4));
  stbi_image_free(px);
  return out;
}

}  // namespace

TEST(TaskRules, CommandLines) {
  // The program path is wrapped in quotes so its spaces stay inside one argument, and -autostart
  // follows it.
  EXPECT_THAT(winsys::createTaskArgs("C:\\Program Files\\QUARN VPN\\quarn-vpn.exe"),
              ElementsAre("/Create", "/F", "/TN", "QUARN VPN", "/SC", "ONLOGON", "/RL", "HIGHEST", "/IT", "/TR",
                          "\"C:\\Program Files\\QUARN VPN\\quarn-vpn.exe\" -autostart"));
  // The task name is passed as given.
  EXPECT_THAT(winsys::deleteTaskArgs("QUARN_VPN"), ElementsAre("/Delete", "/F", "/TN", "QUARN_VPN"));
}

// "Cannot find" and "does not exist" count as missing, and so does the Russian wording in any
// letter case, as the upper-case line shows. Access denied and empty output do not count.
TEST(TaskRules, MissingTaskInEnglishAndRussian) {
  struct Case {
    const char* output;
    bool missing;
  } cases[] = {
      {"ERROR: The system cannot find the file specified.\r\n", true},
      {"ERROR: The specified task name \"\\QUARN VPN\" does not exist.\r\nERROR: CANNOT FIND it", true},
      {"ОШИБКА: Не удается найти указанный файл.\r\n", true},
      {"ОШИБКА: НЕ УДАЕТСЯ НАЙТИ указанный файл.", true},
      {"ERROR: Access is denied.\r\n", false},
      {"ОШИБКА: Отказано в доступе.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(winsys::taskMissing(c.output), c.missing) << c.output;
}

// When the colour pixels carry alpha they are kept unchanged. Otherwise the mask's first byte
// decides: 0 gives 0xFF and anything else gives 0, so pixel 3 (mask 0x00FFFF00) turns opaque.
// Without a mask every pixel is 0xFF. Either way the bytes leave as RGBA.
TEST(IconRules, AlphaFromColourMaskOrNothing) {
  // 2 x 2 icons. Only the mask's first byte counts: 0 marks an opaque pixel
  // (the last one, although its other bytes are set).
  const std::string mask = bgra({0x00000000, 0x00FFFFFF, 0x000000FF, 0x00FFFF00});
  struct Case {
    const char* name;
    std::vector<uint32_t> color;
    const std::string* mask;
    std::vector<uint32_t> want;
  } cases[] = {
      {"own alpha wins over the mask",
       {0x80102030, 0x00405060, 0xFF708090, 0x01A0B0C0},
       &mask,
       {0x80102030, 0x00405060, 0xFF708090, 0x01A0B0C0}},
      {"no alpha: the mask decides",
       {0x00102030, 0x00405060, 0x00708090, 0x00A0B0C0},
       &mask,
       {0xFF102030, 0x00405060, 0x00708090, 0xFFA0B0C0}},
      {"no alpha, no mask: opaque",
       {0x00102030, 0x00405060, 0x00708090, 0x00A0B0C0},
       nullptr,
       {0xFF102030, 0xFF405060, 0xFF708090, 0xFFA0B0C0}},
  };
  for (const auto& c : cases) {
    std::string got = winsys::iconRGBA(bgra(c.color), c.mask, 2);
    EXPECT_EQ(got, rgba(c.want)) << c.name;
    // The PNG carries exactly these pixels, straight alpha included.
    auto png = winsys::encodePNG(got, 2, 2);
    ASSERT_TRUE(png) << png.error().msg;
    // These are the eight bytes every PNG starts with.
    EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Decoding back and comparing the exact bytes shows the alpha was written straight, not
    // premultiplied.
    EXPECT_EQ(decodePNG(*png, 2), got) << c.name;
  }
}

TEST(IconRules, PNGOfWrongSizeFails) {
  // 15 bytes is one short of 2*2*4, and a 0 by 0 picture fails too.
  EXPECT_FALSE(winsys::encodePNG(std::string(15, '\0'), 2, 2));
  EXPECT_FALSE(winsys::encodePNG("", 0, 0));
}

TEST(PathRules, CleanWindowsPaths) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\Program Files\\App\\app.exe", "C:\\Program Files\\App\\app.exe"},
      {"C:/Users/me//Downloads/./tool.exe", "C:\\Users\\me\\Downloads\\tool.exe"},
      {"C:\\a\\b\\..\\..\\c.exe", "C:\\c.exe"},
      {"C:\\..\\x.exe", "C:\\x.exe"},
      {"C:\\dir\\", "C:\\dir"},
      {"C:\\", "C:\\"},
      {"\\\\server\\share\\dir\\..\\f.exe", "\\\\server\\share\\f.exe"},
      {"..\\a\\..\\..\\b", "..\\..\\b"},
      {"a\\.", "a"},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(winsys::cleanWindowsPath(c.in), c.want) << c.in;
}
