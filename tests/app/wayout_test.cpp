// How the external IP check names the way a request left the computer.
#include <gtest/gtest.h>

#include "app/app.hpp"

TEST(WayOut, TunnelsStoredServersOrDirect) {
  std::vector<profile::Server> servers(1);
  servers[0].Host = "203.0.113.10";
  struct Case {
    const char* local;
    const char* ip;
    const char* want;
  } cases[] = {
      {"172.19.0.1:53012", "203.0.113.10", "через туннель Xray"},
      {"[fdfe:dcba:9876::1]:40000", "203.0.113.10", "через туннель Xray"},
      {"10.8.0.2:61000", "198.51.100.1", "через туннель AmneziaWG"},
      {"10.8.0.200:1", "203.0.113.10", "через туннель AmneziaWG"},
      {"192.168.1.20:50000", "203.0.113.10",
       "через ваш сервер 203.0.113.10 (туннель другой программы, например AmneziaWG)"},
      {"192.168.1.20:50000", "198.51.100.1", "напрямую"},
      {"10.80.0.2:1", "198.51.100.1", "напрямую"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::WayOut(c.local, c.ip, servers), c.want) << c.local;
}
