// The shared harness's whole-image rows with each instruction set forced:
// CDeriv (steps 1, scale 1), FixedFilter and ILoad of P6 and P5 files on a
// random N x N RGB image, each as its best time over the best time of its
// baseline (memcpy of the image's bytes, fread of the same file), the two
// timed in turns, with the caches flushed (a 128 MiB walk) before every run.
//
// usage: paths_bench [N] [runs]     (defaults 2048 and 11)
#include <kelvoimg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "ipl/simd_path.h"

namespace {

using kelvo::detail::SimdPath;

std::vector<unsigned char> g_walk(size_t{128} << 20, 1);

double time_once(const std::function<void()>& f) {
  for (size_t i = 0; i < g_walk.size(); i += 64) ++g_walk[i];
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best of `runs` of op over best of as many of base, in turns.
double ratio(const std::function<void()>& op, const std::function<void()>& base, int runs) {
  double best = 1e30, base_best = 1e30;
  for (int i = 0; i < runs; ++i) {
    base_best = std::min(base_best, time_once(base));
    best = std::min(best, time_once(op));
  }
  return best / base_best;
}

void write_file(const std::string& path, const std::string& header,
                const std::vector<unsigned char>& px) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(header.data(), 1, header.size(), f) != header.size() ||
      std::fwrite(px.data(), 1, px.size(), f) != px.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "paths_bench: cannot write %s\n", path.c_str());
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2048;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 11;
  if (n < 16 || runs < 1) {
    std::fprintf(stderr, "usage: paths_bench [N >= 16] [runs >= 1]\n");
    return 2;
  }
  const size_t bytes = static_cast<size_t>(n) * n * 3;
  KelvoImg src(n, n), dst(n, n), loaded(n, n);
  std::vector<unsigned char> rgb(bytes), grey(static_cast<size_t>(n) * n);
  std::mt19937 rng(1);
  for (unsigned char& b : rgb) b = static_cast<unsigned char>(rng());
  for (unsigned char& b : grey) b = static_cast<unsigned char>(rng());
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const unsigned char* p = rgb.data() + (static_cast<size_t>(y) * n + x) * 3;
      src(x, y) = KelvoRGBPixel{p[0], p[1], p[2]};
    }
  }
  char dir[] = "/tmp/paths_bench.XXXXXX";
  if (!mkdtemp(dir)) return 2;
  const std::string p6 = std::string(dir) + "/in.ppm", p5 = std::string(dir) + "/in.pgm";
  const std::string header = "P6\n" + std::to_string(n) + " " + std::to_string(n) + "\n255\n";
  write_file(p6, header, rgb);
  write_file(p5, "P5" + header.substr(2), grey);

  std::vector<unsigned char> copy(bytes), file(bytes + 64);
  const auto memcpy_base = [&] { std::memcpy(copy.data(), rgb.data(), bytes); };
  const auto fread_of = [&](const std::string& path) {
    return [&file, path] {
      std::FILE* f = std::fopen(path.c_str(), "rb");
      if (f) {
        if (std::fread(file.data(), 1, file.size(), f) == 0) std::fputs("", stderr);
        std::fclose(f);
      }
    };
  };

  struct Row {
    const char* name;
    std::function<void()> op, base;
  };
  const syspoint from{0, 0}, to{1 << 30, 1 << 30};
  const auto deriv = [&](KelvoImgDeriv kind) {
    return [&, kind] { dst.CDeriv(src, kind, 1, 1, from, to, 1.0f); };
  };
  const auto filter = [&](IplFilter f) { return [&, f] { dst.FixedFilter(src, f); }; };
  const auto load = [&](const std::string& path) {
    return [&loaded, path] { loaded.ILoad(path.c_str()); };
  };
  const Row rows[] = {
      {"DerivDx", deriv(DerivDx), memcpy_base},
      {"DerivDy", deriv(DerivDy), memcpy_base},
      {"DerivMagSqr", deriv(DerivMagSqr), memcpy_base},
      {"DerivMag", deriv(DerivMag), memcpy_base},
      {"DerivLap", deriv(DerivLap), memcpy_base},
      {"Gauss3x3", filter(iplGauss3x3), memcpy_base},
      {"Gauss5x5", filter(iplGauss5x5), memcpy_base},
      {"SobelVert3x3", filter(iplSobelVert3x3), memcpy_base},
      {"Laplace5x5", filter(iplLaplace5x5), memcpy_base},
      {"ILoadP6", load(p6), fread_of(p6)},
      {"ILoadP5", load(p5), fread_of(p5)},
  };

  std::vector<SimdPath> paths;
  std::vector<const char*> names;
  if (kelvo::detail::simd_path_available(SimdPath::kAvx512)) {
    paths.push_back(SimdPath::kAvx512);
    names.push_back("AVX-512");
  }
  if (kelvo::detail::simd_path_available(SimdPath::kAvx2)) {
    paths.push_back(SimdPath::kAvx2);
    names.push_back("AVX2");
  }
  if (kelvo::detail::simd_path_available(SimdPath::kSse2)) {
    paths.push_back(SimdPath::kSse2);
    names.push_back("SSE2");
  }
  // ILoad prints a progress line; the table goes to stderr meanwhile.
  std::fflush(stdout);
  const int saved = dup(1);
  if (!std::freopen("/dev/null", "w", stdout)) return 2;
  std::fprintf(stderr, "%d x %d, best of %d runs each, ratio to its baseline\n%-14s", n, n,
               runs, "operation");
  for (const char* name : names) std::fprintf(stderr, " %8s", name);
  std::fprintf(stderr, "\n");
  for (const Row& row : rows) {
    std::fprintf(stderr, "%-14s", row.name);
    for (SimdPath path : paths) {
      kelvo::detail::force_simd_path(path);
      row.op();  // the first call finds its forms and fills the caches' tables
      std::fprintf(stderr, " %8.2f", ratio(row.op, row.base, runs));
    }
    kelvo::detail::undo_force_simd_path();
    std::fprintf(stderr, "\n");
  }
  std::fflush(stdout);
  dup2(saved, 1);
  std::remove(p6.c_str());
  std::remove(p5.c_str());
  rmdir(dir);
  return 0;
}
