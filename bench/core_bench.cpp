// Lifecycle costs: fresh storage versus Iopen keeping it, and copies, against
// a memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <kelvoimg.h>

#include <cstring>
#include <vector>

namespace {

// One image is 2048 * 2048 * 3 = 12,582,912 bytes (12 MiB), the amount both byte rates count per
// iteration.
constexpr int kSide = 2048;

void BM_Memcpy(benchmark::State& state) {
  // Both vectors are filled here, so their first-touch page faults stay outside the timed loop.
  std::vector<unsigned char> a(size_t{kSide} * kSide * 3, 1), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.size()));
}
BENCHMARK(BM_Memcpy);

void BM_CopyImage(benchmark::State& state) {
  KelvoImg src(kSide, kSide);
  for (auto _ : state) {
    // Built and destroyed within the iteration, so the time covers constructor and destructor as
    // well as the pixels.
    KelvoImg copy(src);
    benchmark::DoNotOptimize(&copy(0, 0));
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kSide} * kSide * 3);
}
BENCHMARK(BM_CopyImage);

void BM_IopenSameSize(benchmark::State& state) {
  KelvoImg img(kSide, kSide);
  // Width and height repeat the constructor's, so no iteration changes the size.
  for (auto _ : state) benchmark::DoNotOptimize(img.Iopen(kSide, kSide, 1, 1));
}
BENCHMARK(BM_IopenSameSize);

}  // namespace

BENCHMARK_MAIN();
