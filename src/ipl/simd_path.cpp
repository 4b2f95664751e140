// Which instruction sets the CPU has, asked once per question.
#include "ipl/simd_path.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace kelvo {
namespace detail {

namespace {

#if defined(__x86_64__)
// AVX-512 F, BW and VL in the CPU, and the system saving the state of all
// the vector registers on a switch of thread (XCR0: x87, SSE, AVX, the mask
// registers and both halves of the zmm registers), without which the first
// instruction on a zmm register would fault.
bool cpu_has_avx512() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const unsigned need = bit_AVX512F | bit_AVX512BW | bit_AVX512VL;
  if ((b & need) != need) return false;
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0xe7u) == 0xe7u;
}
#endif

}  // namespace

bool simd_path_available(SimdPath path) {
  switch (path) {
    case SimdPath::kScalar:
      return true;
#if defined(__x86_64__) || defined(__i386__)
    case SimdPath::kSse2:
      return __builtin_cpu_supports("sse2");  // always, on x86-64
    case SimdPath::kAvx2:
      return __builtin_cpu_supports("avx2");
#endif
#if defined(__x86_64__)
    case SimdPath::kAvx512: {
      static const bool has = cpu_has_avx512();
      return has;
    }
#elif defined(__wasm_simd128__)
    // WebAssembly has no cpuid: a module built with SIMD needs it to load at
    // all, and the SSE2 intrinsics compile to it. AVX2 and AVX-512 have no
    // translation.
    case SimdPath::kSse2:
      return true;
#endif
    default:
      return false;
  }
}

void stream_fence() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_sfence();
#endif
}

namespace {

#ifdef KELVOIMG_TESTING
bool g_forced = false;
SimdPath g_forced_path = SimdPath::kScalar;
#endif

}  // namespace

SimdPath best_simd_path() {
#ifdef KELVOIMG_TESTING
  if (g_forced) return g_forced_path;
#endif
  static const SimdPath best = simd_path_available(SimdPath::kAvx512) ? SimdPath::kAvx512
                               : simd_path_available(SimdPath::kAvx2)   ? SimdPath::kAvx2
                               : simd_path_available(SimdPath::kSse2)   ? SimdPath::kSse2
                                                                        : SimdPath::kScalar;
  return best;
}

#ifdef KELVOIMG_TESTING
void force_simd_path(SimdPath path) {
  g_forced = true;
  g_forced_path = path;
}

void undo_force_simd_path() { g_forced = false; }
#endif

}  // namespace detail
}  // namespace kelvo
