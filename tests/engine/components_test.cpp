// The components report: the proxy core found with the first line of its
// "version" answer, or what was searched when it is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "engine/components.hpp"
#include "engine/xray.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;

// Copies the core binary into dir under the platform's core name, overwriting any earlier copy so
// both loop cases can share one directory. It also writes the behaviour the copy is to show into a
// sibling file, path + ".mode".
std::string installCore(const std::string& dir, const std::string& mode) {
  std::string path = base::JoinPath(dir, engine::xrayExeName());
  std::filesystem::copy_file(QUARN_STANDIN_XRAY, path, std::filesystem::copy_options::overwrite_existing);
  std::ofstream(path + ".mode") << mode;
  return path;
}

TEST(Components, TheCoreWithItsVersionOrWithoutOne) {
  testsupport::TempDir dir("components");
  struct Case {
    const char* mode;
    std::string version;
  } cases[] = {
      {"", "Xray 25.1.30 (stand-in) Custom (go1.23.5 amd64)"},
      {"version-fail", ""},  // a core that does not answer the question
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string core = installCore(dir.str(), c.mode);
    // The core is also the only searched path, and dir serves as the program directory.
    auto list = engine::FindComponents(core, {core}, dir.str());
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].Name, engine::xrayExeName());
    EXPECT_EQ(list[0].Path, core);
    // For "version-fail" the expected version is empty, and Line() then ends with the
    // unknown-version text instead of a version.
    EXPECT_EQ(list[0].Version, c.version);
    EXPECT_EQ(list[0].Line(), std::string(engine::xrayExeName()) + ": " + core + ", " +
                                  (c.version.empty() ? "версия неизвестна" : c.version));
  }
}

TEST(Components, ACoreThatHangsIsNotWaitedForPastTheLimit) {
  testsupport::TempDir dir("components");
  std::string core = installCore(dir.str(), "version-hang");
  auto start = std::chrono::steady_clock::now();
  // The "version-hang" core never answers. CoreVersion must give up at its 500 ms limit and return
  // empty, and the 10 s bound catches a call that waits with no limit.
  EXPECT_EQ(engine::CoreVersion(core, 500ms), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Components, AMissingCoreNamesWhereItWasLookedFor) {
  testsupport::TempDir dir("components");
  std::vector<std::string> searched{base::JoinPath(dir.str(), "a"), base::JoinPath(dir.str(), "b")};
  // An empty core path counts as not found, so Line() lists the searched paths in their given
  // order, joined by "; ".
  auto list = engine::FindComponents("", searched, dir.str());
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].Path, "");
  EXPECT_EQ(list[0].Line(),
            std::string(engine::xrayExeName()) + ": не найден (искали: " + searched[0] + "; " + searched[1] + ")");
}

}  // namespace
