// The runner on Windows: a missing wintun.dll beside the core is only a
// warning.
#include <gtest/gtest.h>

#include <fstream>

#include "xray_fixture.hpp"

using namespace xraytest;

TEST_F(XrayRun, AMissingWintunBesideTheCoreIsOnlyAWarning) {
  const std::string core = install(base::JoinPath(data.str(), "bin"));
  const std::string warning = "Рядом с " + core + " нет wintun.dll — TUN-адаптер, скорее всего, не создастся";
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
