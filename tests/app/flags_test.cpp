#include <gtest/gtest.h>

#include "app/flags.hpp"

using app::ParseFlags;

TEST(Flags, GoSyntax) {
  struct Case {
    std::vector<std::string> args;
    int port;
    bool nowindow;
    std::string data;
    bool autostart;
    bool cleanup;
  } cases[] = {
      {{}, 0, false, "", false, false},
      {{"-port", "8080"}, 8080, false, "", false, false},
      {{"--port=8081", "-nowindow"}, 8081, true, "", false, false},
      {{"-data", "/tmp/x y", "--autostart"}, 0, false, "/tmp/x y", true, false},
      {{"-data=/a=b"}, 0, false, "/a=b", false, false},
      {{"-nowindow=false", "-cleanup=true"}, 0, false, "", false, true},
      {{"-port", "0x10"}, 16, false, "", false, false},
      {{"-nowindow", "rest", "-port", "5"}, 0, true, "", false, false},  // flags end at the first plain word
      {{"--", "-port", "5"}, 0, false, "", false, false},
  };
  for (const auto& c : cases) {
    auto f = ParseFlags(c.args);
    ASSERT_TRUE(f) << f.error().msg;
    EXPECT_EQ(f->Port, c.port);
    EXPECT_EQ(f->NoWindow, c.nowindow);
    EXPECT_EQ(f->Data, c.data);
    EXPECT_EQ(f->Autostart, c.autostart);
    EXPECT_EQ(f->Cleanup, c.cleanup);
  }
}

TEST(Flags, BadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-unknown"}, "flag provided but not defined: -unknown"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999"}, "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"-nowindow=maybe"}, "invalid boolean value \"maybe\" for -nowindow: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
  };
  for (const auto& c : cases) {
    auto f = ParseFlags(c.args);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().msg, c.message);
  }
  EXPECT_TRUE(ParseFlags({"-h"})->Help);
}

TEST(Flags, HiddenModeComesFirst) {
  std::string path;
  EXPECT_TRUE(app::IsHiddenMode({"engine-xray", "-c", "/run/x.json", "-port", "1"}, &path));
  EXPECT_EQ(path, "/run/x.json");
  EXPECT_FALSE(app::IsHiddenMode({"engine-xray", "-c"}, &path));
  EXPECT_FALSE(app::IsHiddenMode({"-c", "engine-xray", "x"}, &path));
}
