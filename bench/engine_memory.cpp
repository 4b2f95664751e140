// The band engine in memory against memcpy of the same picture, both timed in
// this run: gauss3 and mag on a 4096 x 4096 picture with 1, 2, 4, 8 and every
// core. A run with n threads is set against a memcpy spread over n threads
// (the picture cut into n slices, each copied by a thread of its own, the
// threads started and joined inside the timed span as the engine's are):
// the floor of a memory-bound pass on that many cores. Prints the best and
// the median of repeated runs, and the ratios of each to the memcpy's.
//   engine_memory [SIZE] [REPEATS] [BAND_ROWS]    (BAND_ROWS 0: the engine's choice)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "memory_rows.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

double best(const std::vector<double>& t) { return *std::min_element(t.begin(), t.end()); }

double ms_of(const std::function<void()>& f) {
  const auto a = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

// bytes from in to out, cut into `threads` slices of whole 64-byte lines.
void spread_memcpy(unsigned char* out, const unsigned char* in, size_t bytes, int threads) {
  std::vector<std::thread> pool;
  const size_t lines = (bytes + 63) / 64;
  for (int t = 0; t < threads; ++t) {
    const size_t a = std::min(bytes, lines * t / threads * 64);
    const size_t b = std::min(bytes, lines * (t + 1) / threads * 64);
    pool.emplace_back([=] { std::memcpy(out + a, in + a, b - a); });
  }
  for (std::thread& t : pool) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 4096;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 15;
  const int band_rows = argc > 3 ? std::atoi(argv[3]) : 0;
  const size_t bytes = static_cast<size_t>(n) * n * 3;
  std::vector<unsigned char> in(bytes), out(bytes, 1);
  std::mt19937 rng(1);
  for (size_t i = 0; i < bytes; i += 7) in[i] = static_cast<unsigned char>(rng());

  const int all = kelvo::engine::available_cores();
  std::vector<int> counts = {1, 2, 4, 8};
  if (all != 1 && all != 2 && all != 4 && all != 8) counts.push_back(all);
  counts.erase(std::remove_if(counts.begin(), counts.end(), [&](int c) { return c > all; }),
               counts.end());
  std::printf("%d x %d (%.1f MiB), %d runs, each operation's runs in turns with those of\n"
              "the memcpy on as many threads; best and median ms\n\n",
              n, n, bytes / 1048576.0, repeats);
  std::printf("| operation | threads | ms | memcpy ms | x memcpy (best) | x memcpy (median) |\n"
              "|---|---|---|---|---|---|\n");
  for (const char* name : {"gauss3", "mag"}) {
    kelvo::engine::Operation op;
    op.is_deriv = std::strcmp(name, "mag") == 0;
    op.kind = DerivMag;
    op.filter = iplGauss3x3;
    for (int threads : counts) {
      const auto pass = [&] {
        kelvo::engine::MemoryRowReader r(in.data(), n * 3, n, n);
        kelvo::engine::MemoryRowWriter w(out.data(), n * 3, n, n);
        std::string reason;
        if (!kelvo::engine::run(op, r, w, {threads, band_rows}, &reason)) {
          std::fprintf(stderr, "%s\n", reason.c_str());
          std::exit(1);
        }
      };
      const auto copy = [&] { spread_memcpy(out.data(), in.data(), bytes, threads); };
      pass();  // the calling thread's band images, the forms
      std::vector<double> ms, copy_ms;
      for (int i = 0; i < repeats; ++i) {
        copy_ms.push_back(ms_of(copy));
        ms.push_back(ms_of(pass));
      }
      std::printf("| %s | %d%s | %.2f, %.2f | %.2f, %.2f | %.2f | %.2f |\n", name, threads,
                  threads == all ? " (all)" : "", best(ms), median(ms), best(copy_ms),
                  median(copy_ms), best(ms) / best(copy_ms), median(ms) / median(copy_ms));
    }
  }
  return 0;
}
