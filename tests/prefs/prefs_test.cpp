/*
 * Tests the preferences store: defaults without a file, the exact saved JSON, program-list rules,
 * copies from Get, recovery from bad files and a failed save. Open takes a directory and keeps
 * prefs.json inside it; its result carries a usable store even when ok() is false, so a read error
 * still leaves defaults to work with.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "base/files.hpp"
#include "prefs/prefs.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;

class Prefs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a new directory, so files saved in one test are not read in the next.
    tmp = std::make_unique<testsupport::TempDir>("prefs");
    dir = tmp->path();
    file = (dir / "prefs.json").string();
  }
  std::unique_ptr<testsupport::TempDir> tmp;
  fs::path dir;
  std::string file;
};

TEST_F(Prefs, NoFileGivesDefaultsAndWritesNothing) {
  auto opened = prefs::Store::Open(dir.string());
  ASSERT_TRUE(opened.ok());
  auto& store = opened.value;
  auto p = store->Get();
  EXPECT_EQ(p.Protocol, "auto");
  EXPECT_TRUE(p.Sound);
  EXPECT_FALSE(p.Protect);
  EXPECT_TRUE(p.Apps.empty());
  // Opening only reads; the file is first written by a change such as AddApp.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Prefs, SavedFileShapeAndRoundTrip) {
  auto store = std::move(prefs::Store::Open(dir.string()).value);
  // The fixed clock's +03:00 offset is written into the file as given.
  store->setClock([] { return *base::ParseRFC3339("2026-01-02T03:04:05+03:00"); });
  auto added = store->AddApp("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
  ASSERT_TRUE(added.ok());
  EXPECT_TRUE(added.value);
  // Exact text: two-space indent, no trailing newline, each backslash of the path doubled by JSON
  // escaping, no serverGeo key while the map is empty, and the name taken from the last path part
  // without .exe.
  EXPECT_EQ(*base::ReadFile(file),
            "{\n"
            "  \"protect\": false,\n"
            "  \"approvedIp\": \"\",\n"
            "  \"protocol\": \"auto\",\n"
            "  \"autostart\": false,\n"
            "  \"autoProtect\": false,\n"
            "  \"sound\": true,\n"
            "  \"killSwitch\": false,\n"
            "  \"apps\": [\n"
            "    {\n"
            "      \"path\": \"C:\\\\Program Files\\\\Google\\\\Chrome\\\\Application\\\\chrome.exe\",\n"
            "      \"name\": \"chrome\",\n"
            "      \"added\": \"2026-01-02T03:04:05+03:00\"\n"
            "    }\n"
            "  ],\n"
            "  \"defaultsApplied\": false\n"
            "}");
#ifndef _WIN32  // Windows keeps owner-only in the file's ACL (see the base tests)
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

  // Update applies the change and saves, so the reopen below reads it from disk.
  store->Update([](prefs::Prefs& p) {
    p.ServerGeo["203.0.113.7"] = {"NL", "Нидерланды", "Амстердам"};
    p.KillSwitch = true;
  });
  auto reopened = prefs::Store::Open(dir.string());
  ASSERT_TRUE(reopened.ok());
  auto& again = reopened.value;
  auto p = again->Get();
  EXPECT_TRUE(p.KillSwitch);
  ASSERT_EQ(p.Apps.size(), 1u);
  // The time read back equals 00:04:05 UTC, the same instant as 03:04:05+03:00.
  EXPECT_EQ(p.Apps[0].Added, *base::ParseRFC3339("2026-01-02T00:04:05Z"));
  EXPECT_EQ(p.ServerGeo.at("203.0.113.7").City, "Амстердам");
}

TEST_F(Prefs, ProgramListRules) {
  auto store = std::move(prefs::Store::Open(dir.string()).value);
  struct Case {
    const char* path;
    bool added;
    const char* name;
  } cases[] = {
      {"C:\\Apps\\Chrome.exe", true, "Chrome"},
      {"c:\\apps\\CHROME.EXE", false, nullptr},  // same path in another letter case
      {"/opt/app/tool.v2.bin", true, "tool.v2"},
      {"D:\\x\\.exe", true, ""},
      {"plain", true, "plain"},
  };
  for (const auto& c : cases) {
    // Paths compare ignoring letter case, so the second path is a duplicate: false, with no error.
    // The name drops only the last extension: tool.v2.bin gives tool.v2, and .exe alone gives an
    // empty name.
    auto added = store->AddApp(c.path);
    ASSERT_TRUE(added.ok());
    EXPECT_EQ(added.value, c.added) << c.path;
    if (c.name) {
      EXPECT_EQ(store->Get().Apps.back().Name, c.name);
    }
  }
  EXPECT_EQ(store->Get().Apps.size(), 4u);
  // Removal also ignores case, so this drops the first entry and leaves the rest in order.
  ASSERT_TRUE(store->RemoveApp("C:\\APPS\\chrome.exe"));
  ASSERT_TRUE(store->RemoveApp("C:\\not\\there.exe"));  // no error, list unchanged
  auto apps = store->Get().Apps;
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].Path, "/opt/app/tool.v2.bin");
}

TEST_F(Prefs, GetReturnsDeepCopies) {
  auto store = std::move(prefs::Store::Open(dir.string()).value);
  store->AddApp("a.exe");
  auto p = store->Get();
  p.Apps.clear();
  p.ServerGeo["x"] = {};
  EXPECT_EQ(store->Get().Apps.size(), 1u);
  EXPECT_TRUE(store->Get().ServerGeo.empty());
}

TEST_F(Prefs, BadFilesGiveDefaultsAndErrorThenAreOverwritten) {
  struct Case {
    const char* content;
    bool wantErr;
    const char* protocol;
    bool sound;
  } cases[] = {
      {"{not json", true, "auto", true},
      {R"({"protocol":"","SOUND":false,"future":{"x":1}})", false, "auto", false},
      {R"({"protocol":"amneziawg","protect":"yes"})", true, "amneziawg", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(file, c.content));
    // Case one: broken JSON, error and defaults. Case two: keys match ignoring case, unknown keys
    // are skipped and an empty protocol falls back to auto, without error. Case three: the
    // mistyped protect is an error, yet the valid protocol is kept.
    auto opened = prefs::Store::Open(dir.string());
    EXPECT_EQ(!opened.ok(), c.wantErr) << c.content;
    auto& store = opened.value;
    EXPECT_EQ(store->Get().Protocol, c.protocol) << c.content;
    EXPECT_EQ(store->Get().Sound, c.sound) << c.content;
    // A successful save replaces the bad file, so every reopen below succeeds.
    ASSERT_TRUE(store->Update([](prefs::Prefs& pr) { pr.Protect = true; }).ok());
    auto reopened = prefs::Store::Open(dir.string());
    EXPECT_TRUE(reopened.ok()) << c.content;
    auto& again = reopened.value;
    EXPECT_TRUE(again->Get().Protect);
  }
}

TEST_F(Prefs, FailedSaveKeepsOldFileAndMemoryChange) {
  auto store = std::move(prefs::Store::Open(dir.string()).value);
  store->Update([](prefs::Prefs& p) { p.ApprovedIP = "198.51.100.1"; });
  std::string before = *base::ReadFile(file);
  fs::create_directory(file + ".tmp");  // the write before the rename fails
  // Update reports the failed save, yet the change stays in memory and the file keeps the earlier
  // value.
  EXPECT_FALSE(store->Update([](prefs::Prefs& pr) { pr.ApprovedIP = "198.51.100.2"; }).ok());
  EXPECT_EQ(*base::ReadFile(file), before);
  EXPECT_EQ(store->Get().ApprovedIP, "198.51.100.2");
  fs::remove(file + ".tmp");
  ASSERT_TRUE(store->Update([](prefs::Prefs&) {}).ok());  // the next successful save writes it
  EXPECT_NE(base::ReadFile(file)->find("198.51.100.2"), std::string::npos);
}
