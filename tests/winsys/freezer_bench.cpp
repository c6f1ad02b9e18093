// How long the freezer takes on Linux: freezing and resuming a protected
// program with 49 processes it started (50 in all), and one Freeze call that
// finds nothing new, which the protection guard repeats about every 900 ms
// while protection holds (its cost is the listing of /proc).
#include <benchmark/benchmark.h>

#include "support/support.hpp"
#include "winsys/freezer.hpp"
#include "winsys/freezer_procs.hpp"

namespace {

constexpr int kProcs = 50;

// A protected copy of the helper with kProcs-1 children of another name.
struct Setup {
  testsupport::TempDir dir{"freezer-bench"};
  std::string app = freezertest::CopyHelper(dir.path(), "protected-app");
  std::string helper = freezertest::CopyHelper(dir.path(), "helper");
  freezertest::Procs procs;
  std::vector<pid_t> tree = procs.StartTree(app, std::vector<std::string>(kProcs - 1, helper));
};

void BM_FreezeResumeAll50(benchmark::State& state) {
  Setup s;
  if (s.tree.size() != kProcs) {
    state.SkipWithError("could not start the processes");
    return;
  }
  winsys::Freezer f;
  for (auto _ : state) {
    auto r = f.Freeze({s.app});
    if (r.added.size() != kProcs) state.SkipWithError("Freeze did not take every process");
    if (f.ResumeAll() != kProcs) state.SkipWithError("ResumeAll did not resume every process");
  }
  state.counters["procs"] = kProcs;
}
BENCHMARK(BM_FreezeResumeAll50)->Unit(benchmark::kMillisecond);

// The 50 are frozen already; each call lists /proc and suspends nothing.
void BM_FreezeNothingNew(benchmark::State& state) {
  Setup s;
  if (s.tree.size() != kProcs) {
    state.SkipWithError("could not start the processes");
    return;
  }
  winsys::Freezer f;
  if (f.Freeze({s.app}).added.size() != kProcs) {
    state.SkipWithError("Freeze did not take every process");
    return;
  }
  for (auto _ : state) {
    auto r = f.Freeze({s.app});
    if (!r.added.empty()) state.SkipWithError("Freeze found something new");
    benchmark::DoNotOptimize(r);
  }
  f.ResumeAll();
  state.counters["system_procs"] = static_cast<double>(winsys::listProcs().size());
}
BENCHMARK(BM_FreezeNothingNew)->Unit(benchmark::kMicrosecond);

void BM_ListProcs(benchmark::State& state) {
  size_t n = 0;
  for (auto _ : state) {
    auto l = winsys::listProcs();
    n = l.size();
    benchmark::DoNotOptimize(l);
  }
  state.counters["system_procs"] = static_cast<double>(n);
}
BENCHMARK(BM_ListProcs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
