// Fixed filters on a 4096 x 4096 image into a destination of that size, each
// filter on each path the processor has, against a memcpy of the same buffer
// timed in the same run. Compare the medians: filter time / memcpy time.
#include <benchmark/benchmark.h>
#include <kelvoimg.h>

#include <cstring>
#include <random>
#include <string>

#include "ipl/filter_kernels.h"
#include "ipl/ipl.h"

namespace {

constexpr int kSide = 4096;
constexpr size_t kBytes = size_t{kSide} * kSide * 3;

IplImage* layer_image() {
  IplImage* image =
      iplCreateImageHeader(3, 0, kIplDepth8U, "RGB", "RGB", kIplDataOrderPixel,
                           kIplOriginBottomLeft, kIplAlignQword, kSide, kSide, nullptr,
                           nullptr, nullptr, nullptr);
  iplAllocateImage(image, 1, 0);
  return image;
}

// The images every benchmark shares, the source filled with noise: for
// FixedFilter two images of the class, for the paths two layer headers.
struct Images {
  KelvoImg src{kSide, kSide};
  KelvoImg dst{kSide, kSide};
  IplImage* layer_src = layer_image();
  IplImage* layer_dst = layer_image();
  Images() {
    std::mt19937 rng(1);
    unsigned char* d = &src(0, 0).r;
    for (size_t i = 0; i < kBytes; ++i) d[i] = static_cast<unsigned char>(rng());
    std::memcpy(layer_src->imageData, d, kBytes);
    std::memset(&dst(0, 0).r, 0, kBytes);
    std::memset(layer_dst->imageData, 0, kBytes);
  }
};

Images& images() {
  static Images im;
  return im;
}

void BM_Memcpy(benchmark::State& state) {
  Images& im = images();
  for (auto _ : state) {
    std::memcpy(&im.dst(0, 0).r, &im.src(0, 0).r, kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
}

// FixedFilter itself (the path iplFixedFilter picks).
void BM_FixedFilter(benchmark::State& state) {
  Images& im = images();
  const auto filter = static_cast<IplFilter>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(im.dst.FixedFilter(im.src, filter));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
}

void BM_Path(benchmark::State& state) {
  Images& im = images();
  const auto filter = static_cast<IplFilter>(state.range(0));
  const auto path = static_cast<kelvo::detail::FilterPath>(state.range(1));
  if (!kelvo::detail::filter_path_available(path)) {
    state.SkipWithError("path not available on this processor");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(kelvo::detail::fixed_filter_on_path(
        im.layer_src, im.layer_dst, filter, path));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
}

const char* const kNames[kelvo::detail::kFilterCount] = {
    "PrewittVert3x3", "PrewittHorz3x3", "SobelVert3x3", "SobelHorz3x3",
    "Laplace3x3",     "Laplace5x5",     "Gauss3x3",     "Gauss5x5",
    "HighPass3x3",    "HighPass5x5",    "Sharpen3x3"};

// Memcpy first and between the filters, so each ratio has a baseline nearby.
int register_all() {
  benchmark::RegisterBenchmark("BM_Memcpy", BM_Memcpy)->Unit(benchmark::kMillisecond);
  for (int f = 0; f < kelvo::detail::kFilterCount; ++f) {
    benchmark::RegisterBenchmark((std::string("BM_FixedFilter/") + kNames[f]).c_str(),
                                 BM_FixedFilter)
        ->Arg(f)
        ->Unit(benchmark::kMillisecond);
    if (f % 4 == 3) {
      benchmark::RegisterBenchmark("BM_Memcpy", BM_Memcpy)->Unit(benchmark::kMillisecond);
    }
  }
  const struct {
    kelvo::detail::FilterPath path;
    const char* name;
  } paths[] = {{kelvo::detail::FilterPath::kScalar, "scalar"},
               {kelvo::detail::FilterPath::kSse2, "sse2"},
               {kelvo::detail::FilterPath::kAvx2, "avx2"},
               {kelvo::detail::FilterPath::kAvx512, "avx512"}};
  for (const auto& p : paths) {
    for (int f : {int{iplSobelVert3x3}, int{iplGauss5x5}, int{iplHighPass5x5}}) {
      benchmark::RegisterBenchmark(
          (std::string("BM_Path/") + p.name + "/" + kNames[f]).c_str(), BM_Path)
          ->Args({f, static_cast<int>(p.path)})
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("BM_Memcpy", BM_Memcpy)->Unit(benchmark::kMillisecond);
  return 0;
}

const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
