// Which instruction sets the CPU has, asked once per question.
#include "ipl/simd_path.h"

namespace kelvo {
namespace detail {

bool simd_path_available(SimdPath path) {
  switch (path) {
    case SimdPath::kScalar:
      return true;
#if defined(__x86_64__) || defined(__i386__)
    case SimdPath::kSse2:
      return __builtin_cpu_supports("sse2");  // always, on x86-64
    case SimdPath::kAvx2:
      return __builtin_cpu_supports("avx2");
#elif defined(__wasm_simd128__)
    // WebAssembly has no cpuid: a module built with SIMD needs it to load at
    // all, and the SSE2 intrinsics compile to it. AVX2 has no translation.
    case SimdPath::kSse2:
      return true;
    case SimdPath::kAvx2:
      return false;
#else
    default:
      return false;
#endif
  }
  return false;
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
  static const SimdPath best = simd_path_available(SimdPath::kAvx2)   ? SimdPath::kAvx2
                               : simd_path_available(SimdPath::kSse2) ? SimdPath::kSse2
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
