// How long the route signature takes (the protection guard polls it three
// times a second) and how many allocations it makes; how long hiding and
// showing IPv6 takes in a namespace with two uplinks (root only).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "engine/ipv6.hpp"
#include "engine/routes.hpp"
#include "support/netlab.hpp"
#include "support/support.hpp"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// In a lab like a laptop's: two uplinks with default routes, a tunnel with
// its two half-default routes and a few more routes.
std::unique_ptr<testsupport::NetLab> makeLab() {
  if (!testsupport::NetLabAvailable()) return nullptr;
  auto lab = std::make_unique<testsupport::NetLab>();
  if (!lab->Ok() || !lab->AddUplink("hw0", 1, 100) || !lab->AddUplink("hw1", 2, 600)) return nullptr;
  lab->Exec("ip link add quarn0 type veth peer name quarn0p netns " + lab->Peer() +
            " && ip link set quarn0 up && ip route add 0.0.0.0/1 dev quarn0 && ip route add 128.0.0.0/1 dev quarn0"
            " && for i in $(seq 1 20); do ip route add 192.0.2.$i via " + lab->PeerIPv4(1) + "; done");
  return lab;
}

void BM_RouteSignature(benchmark::State& state) {
  auto lab = makeLab();
  if (!lab) {
    state.SkipWithError("needs root and network namespaces");
    return;
  }
  testsupport::NetLab::Inside in(*lab);
  size_t len = 0;
  long before = allocations.load();
  for (auto _ : state) {
    std::string s = engine::RouteSignature();
    len = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["allocs/call"] = static_cast<double>(allocations.load() - before) / state.iterations();
  state.counters["bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_RouteSignature)->Unit(benchmark::kMicrosecond);

void BM_DisableRestore(benchmark::State& state) {
  auto lab = makeLab();
  if (!lab) {
    state.SkipWithError("needs root and network namespaces");
    return;
  }
  testsupport::TempDir dir("ipv6-bench");
  journal::Journal j(1000);
  testsupport::NetLab::Inside in(*lab);
  engine::IPv6Guard g((dir.path() / "ipv6-state.json").string(), &j);
  for (auto _ : state) {
    auto disabled = g.Disable({engine::kXrayAdapter, engine::kAWGAdapter});
    auto& res = disabled.value;
    if (!disabled.ok() || res.off.size() != 2) state.SkipWithError("Disable failed");
    if (!g.Restore()) state.SkipWithError("Restore failed");
    // Static addresses go with disable_ipv6; put them back for the next round.
    lab->Exec("ip addr add 2001:db8:1::2/64 dev hw0 nodad; ip addr add 2001:db8:2::2/64 dev hw1 nodad");
  }
}
BENCHMARK(BM_DisableRestore)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
