// The whole-image kernels across widths and heights, each as its best time
// over the best time of a memcpy of the same bytes, the two timed in turns
// with the caches flushed before every run. Widths near 4096 put rows a
// multiple of 4 KiB apart (4096 * 3 = 12 KiB) or just off it, so that
// aliasing of the rows in the caches, the prefetch distance and store
// forwarding show up as a step in a column.
//
// usage: width_sweep_bench [--paths P,P,...] [--runs N] [--widths W,W,...]
//                          [--heights H,H,...] [--ops NAME,...] [--cached]
//   --cached leaves out the walk of the caches, so that images that fit them
//   show the kernels' own speed. P: best, sse2, avx2 or avx512; several paths are timed in turns in the
//   same runs, a line each. Defaults: best, 7 runs, widths 2000 2048 3000
//   4000 4032 4064 4088 4096 4100 4104, heights 1024 4096.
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

#include "ipl/simd_path.h"

namespace {

using kelvo::detail::SimdPath;

// Three times the largest cache, walked one byte a line before each run.
std::vector<unsigned char> g_walk(size_t{192} << 20, 1);

bool g_cached = false;  // --cached: no walk, so small images run from the caches

double time_once(const std::function<void()>& f) {
  if (!g_cached) {
    for (size_t i = 0; i < g_walk.size(); i += 64) ++g_walk[i];
  }
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<int> parse_list(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p || v < 16 || v > 16384) return {};
    out.push_back(static_cast<int>(v));
    p = *end == ',' ? end + 1 : end;
    if (*end && *end != ',') return {};
  }
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: width_sweep_bench [--paths best|sse2|avx2|avx512,...] [--runs N] "
               "[--widths W,...] [--heights H,...] [--ops NAME,...] [--cached]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> widths = {2000, 2048, 3000, 4000, 4032, 4064, 4088, 4096, 4100, 4104};
  std::vector<int> heights = {1024, 4096};
  int runs = 7;
  std::string path_list = "best";
  std::string op_list;  // ",Dx,Lap," or empty for all
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--cached") {
      g_cached = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--runs") {
      runs = std::atoi(v);
    } else if (a == "--widths") {
      widths = parse_list(v);
    } else if (a == "--heights") {
      heights = parse_list(v);
    } else if (a == "--paths") {
      path_list = v;
    } else if (a == "--ops") {
      op_list = std::string(",") + v + ",";
    } else {
      return usage();
    }
  }
  if (runs < 1 || widths.empty() || heights.empty()) return usage();
  struct Path {
    std::string name;
    SimdPath path;
    bool forced;
  };
  std::vector<Path> paths;
  for (size_t at = 0; at <= path_list.size();) {
    const size_t comma = std::min(path_list.find(',', at), path_list.size());
    const std::string name = path_list.substr(at, comma - at);
    at = comma + 1;
    const Path known[] = {{"best", SimdPath::kScalar, false},
                          {"sse2", SimdPath::kSse2, true},
                          {"avx2", SimdPath::kAvx2, true},
                          {"avx512", SimdPath::kAvx512, true}};
    const Path* found = nullptr;
    for (const Path& k : known) {
      if (k.name == name) found = &k;
    }
    if (!found) return usage();
    if (found->forced && !kelvo::detail::simd_path_available(found->path)) {
      std::fprintf(stderr, "width_sweep_bench: this CPU has no %s path\n", name.c_str());
      return 2;
    }
    paths.push_back(*found);
  }
  const auto use = [](const Path& p) {
    if (p.forced) {
      kelvo::detail::force_simd_path(p.path);
    } else {
      kelvo::detail::undo_force_simd_path();
    }
  };

  const syspoint from{0, 0}, to{1 << 30, 1 << 30};
  struct Op {
    const char* name;
    std::function<void(KelvoImg&, const KelvoImg&)> run;
  };
  const auto deriv = [&](KelvoImgDeriv kind) {
    return [&, kind](KelvoImg& d, const KelvoImg& s) { d.CDeriv(s, kind, 1, 1, from, to, 1.0f); };
  };
  const auto filter = [](IplFilter f) {
    return [f](KelvoImg& d, const KelvoImg& s) { d.FixedFilter(s, f); };
  };
  const Op all_ops[] = {
      {"Dx", deriv(DerivDx)},          {"Dy", deriv(DerivDy)},
      {"MagSqr", deriv(DerivMagSqr)},  {"Mag", deriv(DerivMag)},
      {"Lap", deriv(DerivLap)},        {"Gauss3", filter(iplGauss3x3)},
      {"Gauss5", filter(iplGauss5x5)}, {"Sobel", filter(iplSobelVert3x3)},
      {"Lap5", filter(iplLaplace5x5)},
  };

  std::vector<Op> ops;
  for (const Op& op : all_ops) {
    if (op_list.empty() || op_list.find(std::string(",") + op.name + ",") != std::string::npos) {
      ops.push_back(op);
    }
  }
  if (ops.empty()) return usage();
  std::printf("best of %d runs, ratio to memcpy of the same bytes (memcpy: ms)\n", runs);
  std::printf("%-7s %5s %5s %7s", "path", "w", "h", "memcpy");
  for (const Op& op : ops) std::printf(" %7s", op.name);
  std::printf("\n");
  std::mt19937 rng(1);
  for (int h : heights) {
    for (int w : widths) {
      const size_t bytes = static_cast<size_t>(w) * h * 3;
      KelvoImg src(w, h), dst(w, h);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const unsigned v = rng();
          src(x, y) = KelvoRGBPixel{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v >> 16)};
        }
      }
      std::vector<unsigned char> a(bytes, 1), b(bytes, 2);
      const auto copy = [&] { std::memcpy(b.data(), a.data(), bytes); };
      double base = 1e30;
      std::vector<std::vector<double>> best(paths.size(), std::vector<double>(ops.size(), 1e30));
      for (const Path& p : paths) {
        use(p);
        for (const Op& op : ops) op.run(dst, src);  // forms found, pages touched
      }
      for (int r = 0; r < runs; ++r) {
        for (size_t k = 0; k < ops.size(); ++k) {
          for (size_t n = 0; n < paths.size(); ++n) {
            use(paths[n]);
            base = std::min(base, time_once(copy));
            best[n][k] = std::min(best[n][k], time_once([&] { ops[k].run(dst, src); }));
          }
        }
      }
      for (size_t n = 0; n < paths.size(); ++n) {
        std::printf("%-7s %5d %5d %7.3f", paths[n].name.c_str(), w, h, base * 1e3);
        for (double t : best[n]) std::printf(" %7.2f", t / base);
        std::printf("\n");
      }
      std::fflush(stdout);
    }
  }
  kelvo::detail::undo_force_simd_path();
  return 0;
}
