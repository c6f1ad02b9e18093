// QR codes as SVG: the picture's frame, the drawn modules, the choice of the
// error-correction level and the refused texts. Decoding the pictures back is
// in qr_linux_test.cpp.
#include "qr/qr.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// The dark modules of a picture, parsed back from its path, and its side in
// modules (quiet zone included).
struct Drawn {
  int side = 0;
  std::set<std::pair<int, int>> dark;  // (x, y)
  bool touchingRuns = false;  // two runs of a row that should have been one
};

Drawn parse(const std::string& svg) {
  Drawn d;
  std::smatch m;
  if (std::regex_search(svg, m, std::regex(R"re(viewBox="0 0 (\d+) (\d+)")re")) && m[1] == m[2]) d.side = std::stoi(m[1]);
  // The path is long (std::regex would recurse through it): read it by hand,
  // each run as "M<x> <y>h<n>v1h-<n>z".
  const std::string open = "<path fill=\"#000\" d=\"";
  size_t at = svg.find(open);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no path";
    return d;
  }
  at += open.size();
  std::set<std::pair<int, int>> ends;  // (x after a run, y)
  while (at < svg.size() && svg[at] != '"') {
    int x = 0, y = 0, n = 0, back = 0, used = 0;
    if (std::sscanf(svg.c_str() + at, "M%d %dh%dv1h-%dz%n", &x, &y, &n, &back, &used) != 4 || used == 0 ||
        n != back || n <= 0) {
      ADD_FAILURE() << "not a run at " << svg.substr(at, 40);
      return d;
    }
    if (ends.count({x, y})) d.touchingRuns = true;
    ends.insert({x + n, y});
    for (int i = 0; i < n; ++i) d.dark.insert({x + i, y});
    at += used;
  }
  return d;
}

std::string bytes(size_t n) { return std::string(n, 'a'); }

}  // namespace

TEST(QR, PictureIsCrispSVGWithQuietZoneAndFinderPatterns) {
  auto svg = qr::SVG("QUARN VPN");
  ASSERT_TRUE(svg) << svg.error().msg;
  EXPECT_EQ(svg->rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" ", 0), 0u) << *svg;
  EXPECT_EQ(svg->substr(svg->size() - 7), "</svg>\n");
  EXPECT_NE(svg->find("shape-rendering=\"crispEdges\""), std::string::npos);
  EXPECT_NE(svg->find("<rect width=\"29\" height=\"29\" fill=\"#fff\"/>"), std::string::npos) << *svg;
  EXPECT_EQ(svg->find("<image"), std::string::npos);
  EXPECT_EQ(svg->find("<path"), svg->rfind("<path"));  // one path

  // 9 bytes take version 1 (21 modules), with a quiet zone of 4 on each side.
  Drawn d = parse(*svg);
  ASSERT_EQ(d.side, 29);
  EXPECT_FALSE(d.touchingRuns);
  for (auto [x, y] : d.dark) {
    EXPECT_TRUE(x >= 4 && x < 25 && y >= 4 && y < 25) << x << "," << y << " in the quiet zone";
  }
  // The three finder patterns: a dark 7x7 ring, a light ring, a dark 3x3 core.
  for (auto [ox, oy] : {std::pair{4, 4}, std::pair{18, 4}, std::pair{4, 18}}) {
    for (int y = 0; y < 7; ++y) {
      for (int x = 0; x < 7; ++x) {
        bool ring = x == 0 || x == 6 || y == 0 || y == 6;
        bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
        EXPECT_EQ(d.dark.count({ox + x, oy + y}) == 1, ring || core) << "finder at " << ox << "," << oy;
      }
    }
  }
  // Adjacent dark modules of a row are one rectangle: the finder patterns'
  // top edges are runs of 7.
  EXPECT_NE(svg->find("M4 4h7v1h-7z"), std::string::npos);
  EXPECT_NE(svg->find("M18 4h7v1h-7z"), std::string::npos);
}

TEST(QR, VersionGrowsWithTheTextAndLevelMFallsBackToL) {
  struct Case {
    size_t n;
    int side;  // modules with the quiet zone
  } cases[] = {
      {1, 29},     // version 1
      {14, 29},    // the most version 1 holds at level M
      {15, 33},    // version 2 at level M although version 1 at level L would hold it
      {17, 33},
      {2331, 185},  // the most version 40 holds at level M
      {2332, 169},  // too long for level M: version 36 at level L
      {2953, 185},  // the most any code holds
  };
  for (const auto& c : cases) {
    auto svg = qr::SVG(bytes(c.n));
    ASSERT_TRUE(svg) << c.n << ": " << svg.error().msg;
    EXPECT_EQ(parse(*svg).side, c.side) << c.n << " bytes";
  }
}

TEST(QR, RefusesEmptyAndOverlongTexts) {
  struct Case {
    size_t n;
    std::string msg;
  } cases[] = {
      {0, "пустой текст для QR-кода"},
      {2954, "текст слишком длинный для QR-кода: 2954 байт"},
      {4000, "текст слишком длинный для QR-кода: 4000 байт"},
      {100000, "текст слишком длинный для QR-кода: 100000 байт"},
  };
  for (const auto& c : cases) {
    auto svg = qr::SVG(bytes(c.n));
    ASSERT_FALSE(svg) << c.n;
    EXPECT_EQ(svg.error().msg, c.msg);
  }
}

TEST(QR, BinaryBytesAreEncodedAsTheyAre) {
  // A zero byte and bytes that are not UTF-8 neither cut nor refuse the
  // text: every byte counts, so one more than version 1 holds needs version 2.
  std::string text("a\0b\xff\xfe", 5);
  text += std::string(9, 'z');
  auto svg = qr::SVG(text);
  ASSERT_TRUE(svg) << svg.error().msg;
  EXPECT_EQ(parse(*svg).side, 29);
  EXPECT_EQ(parse(*qr::SVG(text + "z")).side, 33);
}
