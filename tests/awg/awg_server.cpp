// The server side of the tunnel for tests: our device on a TUN adapter of
// its own, configured from a file of configuration lines. Prints
// "ready <udp port>" once up and runs until its standard input closes.
//   awg_server <adapter name> <configuration file> [mtu]
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "awg/device.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: awg_server <adapter> <configuration file> [mtu]\n");
    return 2;
  }
  std::ifstream f(argv[2]);
  std::stringstream cfg;
  cfg << f.rdbuf();
  auto tun = awg::CreateTun(argv[1], argc > 3 ? std::atoi(argv[3]) : 1420);
  if (!tun) {
    std::fprintf(stderr, "adapter: %s\n", tun.error().message().c_str());
    return 1;
  }
  auto say = [](const char* level) {
    return [level](const std::string& s) { std::fprintf(stderr, "%s %s\n", level, s.c_str()); };
  };
  awg::Device dev(std::move(*tun), awg::Logger{say("debug"), say("error")});
  if (auto r = dev.IpcSet(cfg.str()); !r) {
    std::fprintf(stderr, "configuration: %s\n", r.error().message().c_str());
    return 1;
  }
  if (auto r = dev.Up(); !r) {
    std::fprintf(stderr, "up: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("ready %d\n", dev.Port());
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  dev.Close();
  const auto& s = dev.stats();
  std::fprintf(stderr, "closed: rx %llu tx %llu handshakes %llu cookies %llu\n", (unsigned long long)s.rxPackets,
               (unsigned long long)s.txPackets, (unsigned long long)s.handshakesDone,
               (unsigned long long)s.cookiesSent);
  return 0;
}
