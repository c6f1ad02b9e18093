// wintun.dll: beside the program first, else beside the core, with the file
// version of its version resource. This test program carries a version block
// of its own (components_test.rc), so a copy of it stands in for a DLL that
// has one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "base/process.hpp"
#include "engine/components.hpp"
#include "support/support.hpp"

namespace {

TEST(ComponentsWindows, WintunBesideTheProgramOrTheCoreWithItsFileVersion) {
  testsupport::TempDir prog("components-prog"), coreDir("components-core");
  const std::string core = base::JoinPath(coreDir.str(), "xray.exe");
  std::filesystem::copy_file(QUARN_STANDIN_XRAY, core);
  const std::string besideProgram = base::JoinPath(prog.str(), "wintun.dll");
  const std::string besideCore = base::JoinPath(coreDir.str(), "wintun.dll");

  auto wintun = [&] {
    auto list = engine::FindComponents(core, {core}, prog.str());
    EXPECT_EQ(list.size(), 2u);
    return list.size() == 2 ? list[1] : engine::Component{};
  };

  auto w = wintun();
  EXPECT_EQ(w.Name, "wintun.dll");
  EXPECT_EQ(w.Path, "");
  EXPECT_EQ(w.Line(), "wintun.dll: не найден (искали: " + besideProgram + "; " + besideCore + ")");

  // A file without a version resource, beside the core.
  std::ofstream(besideCore, std::ios::binary) << "MZ not a library";
  w = wintun();
  EXPECT_EQ(w.Path, besideCore);
  EXPECT_EQ(w.Version, "");
  EXPECT_EQ(w.Line(), "wintun.dll: " + besideCore + ", версия неизвестна");

  // One with a version resource beside the program goes first.
  auto self = base::ExecutablePath();
  ASSERT_TRUE(self);
  std::filesystem::copy_file(*self, besideProgram);
  w = wintun();
  EXPECT_EQ(w.Path, besideProgram);
  EXPECT_EQ(w.Version, "0.14.1.0");
  EXPECT_EQ(w.Line(), "wintun.dll: " + besideProgram + ", 0.14.1.0");
  EXPECT_EQ(engine::FileVersion(besideCore), "");
  EXPECT_EQ(engine::FileVersion(base::JoinPath(prog.str(), "missing.dll")), "");
}

}  // namespace
