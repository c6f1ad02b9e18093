// Start-up time, state requests per second and event fan-out of the program.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "process_fixture.hpp"

using namespace std::chrono;

int main() {
  // 1. Start to the printed line, median of 20.
  std::vector<double> starts;
  for (int i = 0; i < 20; i++) {
    std::string dir = TempDir("bench-start-" + std::to_string(i));
    auto t0 = steady_clock::now();
    auto p = Program::Start({"-nowindow", "-data", dir, "-port", "0"});
    double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    if (!p || p->url.empty()) {
      std::fprintf(stderr, "start failed\n");
      return 1;
    }
    starts.push_back(ms);
    ::kill(p->proc->Pid(), SIGTERM);
    p->wait(seconds(5));
  }
  std::sort(starts.begin(), starts.end());
  std::printf("start to printed line: median %.1f ms (min %.1f, max %.1f)\n", starts[10], starts.front(), starts.back());

  // 2. GET /api/state with 8 keep-alive clients for 3 s.
  std::string dir = TempDir("bench-state");
  auto p = Program::Start({"-nowindow", "-data", dir, "-port", "0"});
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; i++) {
    clients.emplace_back([&] {
      httplib::Client c("127.0.0.1", p->port);
      c.set_keep_alive(true);
      std::string path = p->q("/api/state");
      while (!stop) {
        auto r = c.Get(path.c_str());
        if (r && r->status == 200) done++;
      }
    });
  }
  std::this_thread::sleep_for(seconds(3));
  stop = true;
  for (auto& t : clients) t.join();
  std::printf("GET /api/state: %.0f requests/s with 8 keep-alive clients\n", done.load() / 3.0);
  ::kill(p->proc->Pid(), SIGTERM);
  p->wait(seconds(5));
  return 0;
}
