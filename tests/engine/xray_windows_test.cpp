// The runner on Windows: a missing wintun.dll beside the core is only a
// warning; elevated, the core comes only from the program's folder.
#include <gtest/gtest.h>

#include <fstream>

#include "xray_fixture.hpp"

using namespace xraytest;

TEST_F(XrayRun, AMissingWintunBesideTheCoreIsOnlyAWarning) {
  const std::string core = install(base::JoinPath(data.str(), "bin"));
  const std::string warning = "Рядом с " + core +
                              " нет wintun.dll — TUN-адаптер, скорее всего, не создастся. Скачайте архив с "
                              "https://www.wintun.net и положите из него bin\\amd64\\wintun.dll в ту же папку";
  ASSERT_TRUE(x->Start(server(), {}));
  auto warn = entries(warning);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Level, "WARN");
  EXPECT_TRUE(x->Status().Running);
  ASSERT_TRUE(x->Stop());

  // The library is looked for in the core's own folder.
  std::ofstream(base::JoinPath(base::JoinPath(data.str(), "bin"), "wintun.dll")) << "dll";
  ASSERT_TRUE(x->Start(server(), {}));
  EXPECT_EQ(entries(warning).size(), 1u);
  ASSERT_TRUE(x->Stop());
}

// Elevated, the core is taken only from the program's folder: a copy in the
// data folder, which programs without administrator rights can change, is
// passed over with a warning that says why.
TEST_F(XrayRun, ElevatedTheCoreComesOnlyFromTheProgramFolder) {
  x->elevated = [] { return true; };
  const std::string inData = install(data.str());
  const std::string inDataBin = install(base::JoinPath(data.str(), "bin"));
  EXPECT_EQ(x->Find(), "");
  EXPECT_EQ(x->Status().Binary, "");
  auto r = x->Start(server(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg.rfind("не найден xray.exe. ", 0), 0u) << r.error().msg;
  // On Windows the tunnel driver's source and place are named as well.
  EXPECT_NE(r.error().msg.find("а wintun.dll — с https://www.wintun.net"), std::string::npos) << r.error().msg;
  EXPECT_NE(r.error().msg.find("положите xray.exe и wintun.dll рядом с quarn-vpn.exe"), std::string::npos)
      << r.error().msg;
  for (const auto& core : {inData, inDataBin}) {
    auto warn = entries("Пропущен " + core +
                        ": программа работает с правами администратора и берёт ядро только из своей папки, а эту "
                        "папку могут изменить и программы без этих прав");
    ASSERT_EQ(warn.size(), 1u) << core;
    EXPECT_EQ(warn[0].Level, "WARN");
  }
  EXPECT_FALSE(base::FileExists(cfgPath()));

  // The program's folder (and its "bin") is where it runs from.
  const std::string inProg = install(base::JoinPath(prog.str(), "bin"));
  EXPECT_EQ(x->Find(), inProg);
  ASSERT_TRUE(x->Start(server(), {}));
  EXPECT_EQ(x->Status().Binary, inProg);
  ASSERT_TRUE(x->Stop());

  // Not elevated, the data folder counts as before.
  std::filesystem::remove(inProg);
  x->elevated = [] { return false; };
  EXPECT_EQ(x->Find(), inData);
}
