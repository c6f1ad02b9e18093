// Figures of a connection through the real proxy core in the lab
// (realcore_lab.hpp), the baseline for our own core: connect time from the
// request to the probe's success line, iperf3 throughput each way, CPU seconds
// of the client core per gigabyte, and the client core's memory idle and
// under load. Root only; not part of the test run.
//   app_realcore_bench [--gtest_filter=...]   (QUARN_BENCH_SECONDS per iperf3 run, 8 by default)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "realcore_lab.hpp"

using namespace realcore;
using namespace std::chrono_literals;
namespace ts = testsupport;

namespace {

// CPU seconds of a process (utime + stime from /proc).
double cpuOf(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string x;
  long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> x; ++i) {
    if (i == 14) ut = std::stoll(x);
    if (i == 15) st = std::stoll(x);
  }
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

long rssKB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

TEST_F(RealCore, Figures) {
  int secs = 8;
  if (const char* e = std::getenv("QUARN_BENCH_SECONDS")) secs = std::max(1, std::atoi(e));
  prepare({stored()});
  startApp();
  ts::LabService iperf(lab->Peer(), {"iperf3", "-s", "-B", ts::kBehindWeb}, dir->str() + "/iperf.log", 5201);
  ASSERT_TRUE(iperf.Ok()) << iperf.Log();

  // Connect time, three rounds.
  std::vector<double> connectMs;
  for (int i = 0; i < 3; ++i) {
    auto t0 = base::Time::Now();
    ASSERT_TRUE(connectTo());
    auto success = [&]() -> int64_t {
      for (const auto& e : a->J->Entries())
        if (e.Source == "CHECK" && e.Text.rfind("Туннель работает", 0) == 0 && e.Time.UnixNanos() > t0.UnixNanos())
          return e.Time.UnixNanos();
      return 0;
    };
    ASSERT_TRUE(applab::waitUntil([&] { return success() > 0; }, 20s)) << base::Join(journal(), "\n");
    connectMs.push_back(double(success() - t0.UnixNanos()) / 1e6);
    if (i < 2) {
      ASSERT_EQ(post("/api/xray/stop").first, 200);
      ASSERT_TRUE(waitIdle());
    }
  }
  int pid = a->state()["xray"]["pid"].get<int>();
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(2s);
  long idleKB = rssKB(pid);

  for (bool reverse : {false, true}) {
    std::atomic<bool> done{false};
    long peakKB = 0;
    std::thread sampler([&] {
      while (!done) {
        peakKB = std::max(peakKB, rssKB(pid));
        std::this_thread::sleep_for(100ms);
      }
    });
    double c0 = cpuOf(pid);
    auto r = lab->Exec("iperf3 -J -c " + ts::kBehindWeb + " -t " + std::to_string(secs) + (reverse ? " -R" : ""));
    double c1 = cpuOf(pid);
    done = true;
    sampler.join();
    ASSERT_EQ(r.code, 0) << r.out;
    auto j = base::json::J::parse(r.out);
    double bps = j["end"]["sum_received"]["bits_per_second"].get<double>();
    double bytes = j["end"]["sum_received"]["bytes"].get<double>();
    std::printf("%s: %.0f Mbit/s, core CPU %.2f s per GB, core memory under load %ld KB\n",
                reverse ? "download (server to computer)" : "upload (computer to server)", bps / 1e6,
                (c1 - c0) / (bytes / 1e9), peakKB);
  }
  std::sort(connectMs.begin(), connectMs.end());
  std::printf("connect to probe success: %.0f / %.0f / %.0f ms (min / median / max of 3)\n", connectMs.front(),
              connectMs[connectMs.size() / 2], connectMs.back());
  std::printf("core memory idle: %ld KB\n", idleKB);
}
