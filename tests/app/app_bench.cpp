// Start-up time, state requests per second and event fan-out of the program.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "app/app.hpp"
#include "base/files.hpp"
#include "process_fixture.hpp"

using namespace std::chrono;

int main() {
  // 1. Start to the printed line, median of 20.
  std::vector<double> starts;
  // Each of the 20 runs gets its own data folder and port 0, so no run sees files or a port left
  // by the one before.
  for (int i = 0; i < 20; i++) {
    std::string dir = TempDir("bench-start-" + std::to_string(i));
    auto t0 = steady_clock::now();
    // The time covers spawning the process until Start returns with the URL the program printed; a
    // start that gives no URL ends the bench with exit code 1.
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
  // With 20 sorted samples, index 10 is the upper of the two middle values (indices 9 and 10),
  // reported as the median.
  std::printf("start to printed line: median %.1f ms (min %.1f, max %.1f)\n", starts[10], starts.front(), starts.back());

  // 2. GET /api/state with 8 keep-alive clients for 3 s.
  std::string dir = TempDir("bench-state");
  auto p = Program::Start({"-nowindow", "-data", dir, "-port", "0"});
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; i++) {
    // Each thread has its own keep-alive client and reuses one connection; it shares p, done and
    // stop with main by reference.
    clients.emplace_back([&] {
      httplib::Client c("127.0.0.1", p->port);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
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
  // Only 200 answers were counted; for example, 30000 answers over the 3 s window gives 10000
  // requests/s.
  std::printf("GET /api/state: %.0f requests/s with 8 keep-alive clients\n", done.load() / 3.0);
  ::kill(p->proc->Pid(), SIGTERM);
  p->wait(seconds(5));

  // 3. One pushState reaching 50 open event streams, median of 20 rounds.
  auto made = app::App::New(TempDir("bench-fanout"));
  if (!made) return 1;
  auto& a = **made;
  if (!a.Listen(0)) return 1;
  int port = std::stoi(a.host().substr(a.host().find(':') + 1));
  const int streams = 50;
  std::vector<int> fds;
  for (int i = 0; i < streams; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    std::string req = "GET /api/events?t=" + a.token() + " HTTP/1.1\r\nHost: " + a.host() + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), 0);
    fds.push_back(fd);
  }
  while (a.subscriberCount() < streams) std::this_thread::sleep_for(milliseconds(5));
  // Drain the response headers.
  std::this_thread::sleep_for(milliseconds(100));
  char buf[65536];
  // Each stream gets one non-blocking read of up to 64 KiB to discard what has arrived so far, so
  // the rounds read only frames that pushState sends.
  for (int fd : fds) ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  std::vector<double> fan;
  for (int round = 0; round < 20; round++) {
    auto t0 = steady_clock::now();
    a.pushState();
    // Wait until every stream has the whole frame (it ends with a blank line).
    for (int fd : fds) {
      std::string got;
      // A stream that sends nothing for 2 s, or closes, ends the wait for that stream. The streams
      // are read one after another, so a round ends when the last stream has its frame.
      while (got.find("\n\n") == std::string::npos) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 2000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
    fan.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  std::sort(fan.begin(), fan.end());
  std::printf("pushState to %d event streams: median %.2f ms (max %.2f)\n", streams, fan[10], fan.back());
  for (int fd : fds) ::close(fd);
  return 0;
}
