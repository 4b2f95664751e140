// CDeriv on a 4096 x 4096 RGB image (48 MiB) against a memcpy of the same
// 48 MiB, timed in the same process. Each benchmark reports x_memcpy: its
// fastest iteration over the fastest memcpy, the two run in turns, so that
// the ratio holds on a shared, noisy machine. (The reported Time includes
// the memcpy; min_ms and memcpy_ms are each alone.)
#include <benchmark/benchmark.h>
#include <kelvoimg.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <cstring>
#include <random>
#include <vector>

#include "ops/deriv_rows.h"

namespace {

constexpr int kSide = 4096;
constexpr size_t kBytes = size_t{kSide} * kSide * 3;

using Clock = std::chrono::steady_clock;

// A photo-like source: smooth gradients, hard edges and some noise, so that
// every range of q occurs.
const KelvoImg& source() {
  static KelvoImg* img = [] {
    auto* s = new KelvoImg(kSide, kSide);
    std::mt19937 rng(1);
    for (int row = 0; row < kSide; ++row) {
      for (int col = 0; col < kSide; ++col) {
        const int edge = ((col / 512 + row / 512) & 1) * 120;
        const int noise = static_cast<int>(rng() & 15);
        KelvoRGBPixel& p = (*s)(col, row);
        p.r = static_cast<unsigned char>(((col >> 4) + edge + noise) & 255);
        p.g = static_cast<unsigned char>(((row >> 4) + edge + noise) & 255);
        p.b = static_cast<unsigned char>((((col + row) >> 5) + noise) & 255);
      }
    }
    return s;
  }();
  return *img;
}

// Runs body once per iteration, each time after a memcpy of the same 48 MiB
// (so both meet the same load on the machine), keeps the fastest of each and
// sets x_memcpy to their ratio.
template <typename Body>
void timed(benchmark::State& state, Body body) {
  static std::vector<unsigned char> a(kBytes, 1), b(kBytes, 2);
  double best = 1e9, best_memcpy = 1e9;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::memcpy(b.data(), a.data(), kBytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
    best_memcpy = std::min(best_memcpy, std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    body();
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["min_ms"] = best * 1e3;
  state.counters["memcpy_ms"] = best_memcpy * 1e3;
  state.counters["x_memcpy"] = best / best_memcpy;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<unsigned char> a(kBytes, 1), b(kBytes, 2);
  timed(state, [&] {
    std::memcpy(b.data(), a.data(), kBytes);
    benchmark::DoNotOptimize(b.data());
  });
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

using kelvo::detail::SimdPath;

struct Run {
  KelvoImgDeriv kind;
  int step;  // both axes
  // The best kernel (none), or one forced: the scalar reference, SSE2, AVX2, AVX-512.
  std::optional<SimdPath> path;
  float scale;
};

void BM_CDeriv(benchmark::State& state, Run run) {
  if (run.path) kelvo::detail::force_deriv_path(*run.path);
  const KelvoImg& src = source();
  KelvoImg dst(kSide, kSide);  // already sized: CDeriv keeps its storage
  const syspoint from{0, 0}, to{kSide, kSide};
  timed(state, [&] {
    benchmark::DoNotOptimize(dst.CDeriv(src, run.kind, run.step, run.step, from, to, run.scale));
  });
  kelvo::detail::undo_force_deriv_path();
}

const char* kind_name(int kind) {
  switch (kind) {
    case DerivDx: return "Dx";
    case DerivDy: return "Dy";
    case DerivMagSqr: return "MagSqr";
    case DerivMag: return "Mag";
    default: return "Lap";
  }
}

void register_all() {
  const std::optional<SimdPath> best, scalar = SimdPath::kScalar, sse2 = SimdPath::kSse2,
                                    avx2 = SimdPath::kAvx2, avx512 = SimdPath::kAvx512;
  const Run runs[] = {
      {DerivDx, 1, best, 1.0f},     {DerivDy, 1, best, 1.0f},  {DerivLap, 1, best, 1.0f},
      {DerivMagSqr, 1, best, 1.0f}, {DerivMag, 1, best, 1.0f}, {DerivMag, 2, best, 1.0f},
      // Other scales, for information.
      {DerivDx, 1, best, 0.3f},     {DerivLap, 1, best, 0.25f}, {DerivMagSqr, 1, best, 0.02f},
      {DerivMag, 1, best, 0.1f},    {DerivMag, 1, best, 0.7f},
      // The SSE2 kernel, what CPUs without AVX2 run.
      {DerivDx, 1, sse2, 1.0f},     {DerivDy, 1, sse2, 1.0f},  {DerivLap, 1, sse2, 1.0f},
      {DerivMagSqr, 1, sse2, 1.0f}, {DerivMag, 1, sse2, 1.0f}, {DerivMag, 2, sse2, 1.0f},
      {DerivDx, 1, sse2, 0.3f},     {DerivMagSqr, 1, sse2, 0.02f}, {DerivMag, 1, sse2, 0.7f},
      // Each of the AVX2 and AVX-512 kernels alone, where the CPU has them.
      {DerivDx, 1, avx2, 1.0f},     {DerivLap, 1, avx2, 1.0f}, {DerivMagSqr, 1, avx2, 1.0f},
      {DerivMag, 1, avx2, 1.0f},    {DerivMag, 1, avx2, 0.7f},
      {DerivDx, 1, avx512, 1.0f},   {DerivLap, 1, avx512, 1.0f}, {DerivMagSqr, 1, avx512, 1.0f},
      {DerivMag, 1, avx512, 1.0f},  {DerivMag, 1, avx512, 0.7f},
      // The scalar reference kernel, for information.
      {DerivDx, 1, scalar, 1.0f},   {DerivMagSqr, 1, scalar, 1.0f}, {DerivMag, 1, scalar, 1.0f},
  };
  for (const Run& r : runs) {
    if (r.path && !kelvo::detail::deriv_path_available(*r.path)) continue;
    char name[96];
    std::snprintf(name, sizeof name, "CDeriv/%s/step:%d/scale:%g%s", kind_name(r.kind), r.step,
                  r.scale,
                  r.path == scalar   ? "/scalar"
                  : r.path == sse2   ? "/sse2"
                  : r.path == avx2   ? "/avx2"
                  : r.path == avx512 ? "/avx512"
                                     : "");
    benchmark::RegisterBenchmark(name, BM_CDeriv, r)->Unit(benchmark::kMillisecond);
  }
}

// The per-pixel operator called for every inner pixel, for information.
void BM_RDxLoop(benchmark::State& state) {
  const KelvoImg& src = source();
  timed(state, [&] {
    long long sum = 0;
    for (int y = 1; y < kSide - 1; ++y)
      for (int x = 1; x < kSide - 1; ++x) sum += src.RDx(x, y);
    benchmark::DoNotOptimize(sum);
  });
}
BENCHMARK(BM_RDxLoop)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
