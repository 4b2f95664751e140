// The native side of bench/web_bench.mjs: each operation, as the tool names
// it, on the picture of a P6 file, timed as one library call on this thread
// into a destination already of the picture's size (FixedFilter, or CDeriv
// over the whole picture at step 1 and scale 1). Prints "NAME MEDIAN_MS" per
// operation, after ILoad's progress lines. web_native_paths is the same
// program on the static build, which can force the kernels' instruction set:
// --path sse2 times the path that WebAssembly's 128-bit vectors run.
//   web_native FILE ROUNDS OP...
//   web_native_paths --path sse2|best FILE ROUNDS OP...
#include <kelvoimg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rules/operation_rules.h"
#ifdef KELVOIMG_TESTING
#include "ipl/simd_path.h"
#endif

int main(int argc, char** argv) {
#ifdef KELVOIMG_TESTING
  if (argc >= 3 && std::strcmp(argv[1], "--path") == 0) {
    if (std::strcmp(argv[2], "sse2") == 0) {
      kelvo::detail::force_simd_path(kelvo::detail::SimdPath::kSse2);
    } else if (std::strcmp(argv[2], "best") != 0) {
      std::fprintf(stderr, "web_native: unknown path '%s'\n", argv[2]);
      return 2;
    }
    argv += 2;
    argc -= 2;
  }
#endif
  if (argc < 4) {
    std::fprintf(stderr, "usage: web_native [--path sse2|best] FILE ROUNDS OP...\n");
    return 2;
  }
  KelvoImg src;
  if (src.ILoad(argv[1]) != 0) return 1;
  const int rounds = std::max(1, std::atoi(argv[2]));
  KelvoImg dst(src.Width(), src.Height());
  const syspoint from{0, 0}, to{src.Width() - 1, src.Height() - 1};
  for (int a = 3; a < argc; ++a) {
    const std::string op = argv[a];
    int filter = -1, kind = -1;
    for (const auto& f : kelvo::detail::kFilterNames) {
      if (op == f.name) filter = f.filter;
    }
    for (const auto& k : kelvo::detail::kDerivKindNames) {
      if (op == k.name) kind = k.kind;
    }
    if (filter < 0 && kind < 0) {
      std::fprintf(stderr, "web_native: unknown operation '%s'\n", op.c_str());
      return 2;
    }
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      const int result =
          filter >= 0 ? dst.FixedFilter(src, static_cast<IplFilter>(filter))
                      : dst.CDeriv(src, static_cast<KelvoImgDeriv>(kind), 1, 1, from, to, 1.0f);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                       .count());
      if (result != 0) return 1;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%s %.3f\n", op.c_str(), ms[ms.size() / 2]);
  }
  return 0;
}
