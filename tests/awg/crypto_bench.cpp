// How fast one core seals and opens the tunnel's data packets (1420 bytes,
// the payload of a 1500-byte link), and that neither allocates per packet.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "awg/crypto.hpp"

namespace {

std::atomic<long> sslAllocs{0};
void* countMalloc(size_t n, const char*, int) {
  sslAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* countRealloc(void* p, size_t n, const char*, int) {
  sslAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void countFree(void* p, const char*, int) { std::free(p); }
const bool counting = CRYPTO_set_mem_functions(countMalloc, countRealloc, countFree) == 1;

constexpr size_t kPacket = 1420;

awg::Key benchKey() {
  awg::Key k;
  awg::RandomBytes(k.data(), k.size());
  return k;
}

void BM_AeadSeal(benchmark::State& state) {
  awg::Aead aead;
  aead.SetKey(benchKey());
  std::vector<uint8_t> buf(kPacket + awg::kTagLen, 0x42);
  uint64_t counter = 0;
  long before = sslAllocs.load();
  for (auto _ : state) {
    // In place, as the data path seals: the tag lands after the payload.
    aead.Seal(buf.data(), counter++, awg::Bytes(buf.data(), kPacket));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPacket);
  if (counting) state.counters["allocs/packet"] = double(sslAllocs.load() - before) / state.iterations();
}
BENCHMARK(BM_AeadSeal);

void BM_AeadOpen(benchmark::State& state) {
  awg::Key k = benchKey();
  awg::Aead seal, open;
  seal.SetKey(k);
  open.SetKey(k);
  std::vector<uint8_t> sealed(kPacket + awg::kTagLen, 0x42), buf(sealed.size());
  seal.Seal(sealed.data(), 9, awg::Bytes(sealed.data(), kPacket));
  long before = sslAllocs.load();
  for (auto _ : state) {
    if (!open.Open(buf.data(), 9, sealed)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPacket);
  if (counting) state.counters["allocs/packet"] = double(sslAllocs.load() - before) / state.iterations();
}
BENCHMARK(BM_AeadOpen);

}  // namespace

BENCHMARK_MAIN();
