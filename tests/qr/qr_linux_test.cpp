// The pictures decode back to the same bytes: each is rendered to PNG with
// rsvg-convert and read with zbarimg, as a phone's camera would read the
// screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/process.hpp"
#include "clientcfg/clientcfg.hpp"
#include "clientcfg/share.hpp"
#include "profile/fixture.hpp"
#include "qr/qr.hpp"
#include "support/support.hpp"

namespace {

// The decoded bytes of the picture, or a failure.
testing::AssertionResult decode(const std::string& svg, std::string& out) {
  testsupport::TempDir dir("qr");
  std::string svgFile = (dir.path() / "code.svg").string(), png = (dir.path() / "code.png").string();
  std::ofstream(svgFile, std::ios::binary) << svg;
  // Whole pixels per module, 8 of them, as on a screen.
  int side = 0;
  if (std::sscanf(svg.c_str(), "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d", &side) != 1)
    return testing::AssertionFailure() << "no viewBox";
  std::string px = std::to_string(side * 8);
  auto render = base::Run(base::Context::Background(),
                          {.argv = {"rsvg-convert", "-w", px, "-h", px, "-o", png, svgFile}});
  if (!render || !render->status.Success())
    return testing::AssertionFailure() << "rsvg-convert: " << (render ? render->err : render.error().msg);
  // -Sbinary: the bytes as they are, no character set conversion and no
  // newline after them.
  auto scan = base::Run(base::Context::Background(),
                        {.argv = {"zbarimg", "--nodbus", "--raw", "-q", "-Sbinary", png}});
  if (!scan || !scan->status.Success())
    return testing::AssertionFailure() << "zbarimg: " << (scan ? scan->err : scan.error().msg);
  out = scan->out;
  return testing::AssertionSuccess();
}

// The largest configuration a server of ours gives: a long host name, a
// preshared key, two client addresses, four DNS servers and the largest
// obfuscation values.
profile::Server largestServer() {
  profile::Server s = fixture::FullServer();
  s.Host = "vpn-frankfurt-03.customer-4711.long-hosting-provider-name.example.com";
  s.AWG->ClientAddress = "10.108.200.254/32, fd42:4242:4242:4242::fe/128";
  s.AWG->DNS = {"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001"};
  s.AWG->MTU = 1420;
  s.AWG->Port = 65535;
  s.AWG->Obf = {.Jc = 128, .Jmin = 1279, .Jmax = 1280, .S1 = 1131, .S2 = 1188,
                .H1 = 4294967295, .H2 = 4294967294, .H3 = 4294967293, .H4 = 4294967292};
  return s;
}

}  // namespace

TEST(QRDecode, EveryPictureReadsBackByteForByte) {
  for (const char* tool : {"rsvg-convert", "zbarimg"}) {
    if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
  }
  profile::Server named = fixture::FullServer();
  named.Name = "Франкфурт — домашний сервер №1";
  auto link = clientcfg::VLESSLink(named);
  ASSERT_TRUE(link) << link.error().msg;
  ASSERT_NE(link->find("#%D0%A4"), std::string::npos) << *link;
  auto awg = clientcfg::AWG(fixture::FullServer());
  ASSERT_TRUE(awg) << awg.error().msg;
  auto largest = clientcfg::AWG(largestServer());
  ASSERT_TRUE(largest) << largest.error().msg;
  ASSERT_GT(largest->size(), awg->size() + 100);

  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"link with a Cyrillic name", *link},
      {"AmneziaWG configuration", *awg},
      {"largest AmneziaWG configuration", *largest},
      {"raw UTF-8 text", "Сервер «Франкфурт» — ключ ✓"},
      {"bytes that are not UTF-8", std::string("a\0b\xff\xfe\x80\r\n", 8)},
  };
  for (const auto& c : cases) {
    auto svg = qr::SVG(c.text);
    ASSERT_TRUE(svg) << c.what << ": " << svg.error().msg;
    std::string got;
    ASSERT_TRUE(decode(*svg, got)) << c.what;
    EXPECT_EQ(got, c.text) << c.what;
  }
}
