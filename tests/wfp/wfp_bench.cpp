// What the filters cost (root only, inside a lab namespace): Apply with an
// unchanged Spec, which the tunnel watch calls three times a second and which
// must not reach the kernel at all; a whole session built and removed (table,
// groups, watcher); and a change in place.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>

#include "support/netlab.hpp"
#include "support/support.hpp"
#include "wfp/wfp.hpp"

namespace {

// Returns null when the lab cannot be built or its uplink fails, so every benchmark below skips
// instead of failing; the veth pair puts one interface named quarn0 inside the lab, while the
// other name that fullSpec asks for, quarnawg, is not created here.
std::unique_ptr<testsupport::NetLab> makeLab() {
  if (!testsupport::NetLabAvailable()) return nullptr;
  auto lab = std::make_unique<testsupport::NetLab>();
  if (!lab->Ok() || !lab->AddUplink("hw0", 1, 100)) return nullptr;
  lab->Exec("ip link add quarn0 type veth peer name quarn0p netns " + lab->Peer() + " && ip link set quarn0 up");
  return lab;
}

// Two protected programs that exist and one that does not.
struct Programs {
  // Each Programs gets a fresh temporary directory, so the copies made in the constructor never
  // collide with earlier runs.
  testsupport::TempDir dir{"wfp-bench"};
  std::vector<std::string> paths;
  Programs() {
    // Two real executables (copies of /bin/true) and a third path that is never created, so the
    // Spec names programs that exist and one that does not.
    for (const char* n : {"one", "two"}) {
      auto p = dir.path() / n;
      std::filesystem::copy_file("/bin/true", p);
      paths.push_back(p.string());
    }
    paths.push_back((dir.path() / "gone").string());
  }
};

wfp::Spec fullSpec(const std::vector<std::string>& apps) {
  wfp::Spec s;
  s.Active = true;
  s.Tunnels = wfp::TunnelLUIDs({"quarn0", "quarnawg"});
  s.Apps = apps;
  s.BlockDNS = true;
  s.KillSwitch = true;
  return s;
}

// The builder is wrapped to count its calls; only calls made inside the timed loop are reported in
// the "builds" counter, so any nonzero value there means an unchanged Spec reached the builder.
void BM_ApplyUnchanged(benchmark::State& state) {
  auto lab = makeLab();
  if (!lab) {
    state.SkipWithError("needs root and network namespaces");
    return;
  }
  Programs progs;
  testsupport::NetLab::Inside in(*lab);
  std::atomic<long> builds{0};
  wfp::Filters f([&](const wfp::Spec& s, wfp::Session* cur) {
    ++builds;
    return wfp::build(s, cur);
  });
  auto spec = fullSpec(progs.paths);
  // The first Apply must succeed and builds the session that every later Apply compares against.
  if (auto applied = f.Apply(spec); !applied.ok()) {
    state.SkipWithError(applied.err->msg.c_str());
    return;
  }
  long before = builds.load();
  for (auto _ : state) {
    auto r = f.Apply(spec);
    benchmark::DoNotOptimize(r);
  }
  state.counters["builds"] = static_cast<double>(builds.load() - before);
  // An empty Spec removes the filters while the lab and namespace still exist; f is declared after
  // lab and in, so it is destroyed before them anyway.
  f.Apply(wfp::Spec{});
}
BENCHMARK(BM_ApplyUnchanged)->Unit(benchmark::kNanosecond);

void BM_BuildSession(benchmark::State& state) {
  auto lab = makeLab();
  if (!lab) {
    state.SkipWithError("needs root and network namespaces");
    return;
  }
  Programs progs;
  testsupport::NetLab::Inside in(*lab);
  // Normalised here because build is called directly, bypassing the Filters that would normally
  // normalise the Spec.
  auto spec = fullSpec(progs.paths).Normalize();
  for (auto _ : state) {
    auto r = wfp::build(spec, nullptr);
    // With no session in place, each call must return a new session; the reset below removes it
    // inside the timed loop, so the time covers both building and removing.
    if (r.err || !r.value.session) {
      state.SkipWithError(r.err ? r.err->msg.c_str() : "no session");
      return;
    }
    r.value.session.reset();
  }
}
BENCHMARK(BM_BuildSession)->Unit(benchmark::kMillisecond);

void BM_ChangeInPlace(benchmark::State& state) {
  auto lab = makeLab();
  if (!lab) {
    state.SkipWithError("needs root and network namespaces");
    return;
  }
  Programs progs;
  testsupport::NetLab::Inside in(*lab);
  // a and b differ only in KillSwitch, so alternating between them forces a real change on every
  // iteration.
  auto a = fullSpec(progs.paths).Normalize();
  auto b = a;
  b.KillSwitch = false;
  auto first = wfp::build(a, nullptr);
  if (first.err) {
    state.SkipWithError(first.err->msg.c_str());
    return;
  }
  bool flip = false;
  for (auto _ : state) {
    // flip toggles before the choice, so the first iteration applies b, the second a, and so on,
    // always against the session built from a.
    auto r = wfp::build((flip = !flip) ? b : a, first.value.session.get());
    // Getting a session back means the builder made a whole new one instead of changing the
    // existing session, which is what this benchmark must not measure.
    if (r.err || r.value.session) {
      state.SkipWithError(r.err ? r.err->msg.c_str() : "a new session instead of a change");
      return;
    }
  }
}
BENCHMARK(BM_ChangeInPlace)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
