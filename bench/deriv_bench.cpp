// CDeriv on a 4096 x 4096 RGB image (48 MiB) against a memcpy of the same
// 48 MiB, timed in the same process. Each benchmark reports x_memcpy: its
// fastest iteration over the fastest of a few memcpy runs made right after
// it, so that the ratio holds on a shared, noisy machine.
#include <benchmark/benchmark.h>
#include <kelvoimg.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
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

double memcpy_seconds() {
  static std::vector<unsigned char> a(kBytes, 1), b(kBytes, 2);
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    std::memcpy(b.data(), a.data(), kBytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Runs body once per iteration, keeps the fastest, and sets x_memcpy.
template <typename Body>
void timed(benchmark::State& state, Body body) {
  double best = 1e9;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    body();
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["min_ms"] = best * 1e3;
  state.counters["x_memcpy"] = best / memcpy_seconds();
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

// Arguments: kind, step (both axes), path (0 best, 1 scalar), scale * 1000.
void BM_CDeriv(benchmark::State& state) {
  const auto kind = static_cast<KelvoImgDeriv>(state.range(0));
  const int step = static_cast<int>(state.range(1));
  const float scale = static_cast<float>(state.range(3)) / 1000.0f;
  kelvo::detail::force_deriv_path(state.range(2) == 1 ? kelvo::detail::DerivPath::kScalar
                                                     : kelvo::detail::DerivPath::kBest);
  const KelvoImg& src = source();
  KelvoImg dst(kSide, kSide);  // already sized: CDeriv keeps its storage
  const syspoint from{0, 0}, to{kSide, kSide};
  timed(state, [&] {
    benchmark::DoNotOptimize(dst.CDeriv(src, kind, step, step, from, to, scale));
  });
  kelvo::detail::force_deriv_path(kelvo::detail::DerivPath::kBest);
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
  struct Run {
    int kind, step, path, scale_milli;
  };
  const Run runs[] = {
      {DerivDx, 1, 0, 1000},     {DerivDy, 1, 0, 1000},  {DerivLap, 1, 0, 1000},
      {DerivMagSqr, 1, 0, 1000}, {DerivMag, 1, 0, 1000}, {DerivMag, 2, 0, 1000},
      // Other scales, for information.
      {DerivDx, 1, 0, 300},      {DerivLap, 1, 0, 250},  {DerivMagSqr, 1, 0, 20},
      {DerivMag, 1, 0, 700},     {DerivMag, 1, 0, 100},
      // The scalar reference kernel, for information.
      {DerivDx, 1, 1, 1000},     {DerivMag, 1, 1, 1000}, {DerivMagSqr, 1, 1, 1000},
  };
  for (const Run& r : runs) {
    std::string name = std::string("CDeriv/") + kind_name(r.kind) + "/step:" +
                       std::to_string(r.step) + "/scale:" + std::to_string(r.scale_milli / 1000.0).substr(0, 5) +
                       (r.path == 1 ? "/scalar" : "");
    benchmark::RegisterBenchmark(name.c_str(), BM_CDeriv)
        ->Args({r.kind, r.step, r.path, r.scale_milli})
        ->Unit(benchmark::kMillisecond);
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
