// The band engine in memory against one single-thread memcpy of the same
// picture, both timed in this run: gauss3 and mag on a 4096 x 4096 picture
// with 1, 2, 4, 8 and every core. Prints medians of repeated runs and their
// ratio to the memcpy's median.
//   engine_memory [SIZE] [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "memory_rows.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double median_ms(int repeats, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < repeats; ++i) {
    const auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 4096;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 15;
  const size_t bytes = static_cast<size_t>(n) * n * 3;
  std::vector<unsigned char> in(bytes), out(bytes, 1);
  std::mt19937 rng(1);
  for (size_t i = 0; i < bytes; i += 7) in[i] = static_cast<unsigned char>(rng());

  const double copy = median_ms(repeats, [&] { std::memcpy(out.data(), in.data(), bytes); });
  std::printf("%d x %d, medians of %d runs\nmemcpy, 1 thread: %.2f ms\n", n, n, repeats, copy);
  std::printf("| operation | threads | ms | x memcpy |\n|---|---|---|---|\n");
  const int all = kelvo::engine::available_cores();
  std::vector<int> counts = {1, 2, 4, 8};
  if (all != 1 && all != 2 && all != 4 && all != 8) counts.push_back(all);
  for (const char* name : {"gauss3", "mag"}) {
    kelvo::engine::Operation op;
    op.is_deriv = std::strcmp(name, "mag") == 0;
    op.kind = DerivMag;
    op.filter = iplGauss3x3;
    for (int threads : counts) {
      if (threads > all) continue;
      const double ms = median_ms(repeats, [&] {
        kelvo::engine::MemoryRowReader r(in.data(), n * 3, n, n);
        kelvo::engine::MemoryRowWriter w(out.data(), n * 3, n, n);
        std::string reason;
        if (!kelvo::engine::run(op, r, w, {threads, 0}, &reason)) {
          std::fprintf(stderr, "%s\n", reason.c_str());
          std::exit(1);
        }
      });
      std::printf("| %s | %d%s | %.2f | %.2f |\n", name, threads, threads == all ? " (all)" : "",
                  ms, ms / copy);
    }
  }
  return 0;
}
