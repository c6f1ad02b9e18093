// A small program around the IPv6 guard for the namespace tests: it runs
// Disable or Restore with the system's operations, as the application would,
// and can be killed at any moment.
//   quarn_ipv6_driver disable <state file> [adapter to skip…]
//   quarn_ipv6_driver restore <state file>
// Prints each journal line as it is added (so a test can kill it at a known
// step), then the result; exit code 0 on success.
#include <cstdio>
#include <thread>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "engine/ipv6.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s disable|restore <state file> [skip…]\n", argv[0]);
    return 2;
  }
  std::string cmd = argv[1];
  journal::Journal j(1000);
  auto [q, cancel] = j.Subscribe(1000);
  std::thread printer([q = q] {
    while (auto e = q->Recv()) {
      std::printf("%s %s\n", e->Level.c_str(), e->Text.c_str());
      std::fflush(stdout);
    }
  });
  engine::IPv6Guard guard(argv[2], &j);
  base::Result<void> r;
  std::string result;
  if (cmd == "disable") {
    std::vector<std::string> skip(argv + 3, argv + argc);
    auto disabled = guard.Disable(skip);
    auto& res = disabled.value;
    r = disabled.status();
    result = "off=" + base::Join(res.off, ",") + "\nfailed=" + base::Join(res.failed, ",") +
             "\nfirewall=" + (res.firewall ? "1" : "0") + "\nnoGlobalLeft=" + (res.noGlobalLeft ? "1" : "0") + "\n";
  } else if (cmd == "restore") {
    r = guard.Restore();
  } else {
    std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
    return 2;
  }
  cancel();
  printer.join();
  std::fputs(result.c_str(), stdout);
  if (!r) std::printf("error=%s\n", r.error().msg.c_str());
  std::fflush(stdout);
  return r ? 0 : 1;
}
