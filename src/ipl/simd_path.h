// The instruction sets that the library's kernels have fast paths for, and
// the one way the fixed filters, CDeriv and the grey-row expansion pick among
// them at run time. Internal.
#ifndef KELVOIMG_SRC_IPL_SIMD_PATH_H
#define KELVOIMG_SRC_IPL_SIMD_PATH_H

namespace kelvo {
namespace detail {

// Portable C++ first; SSE2 is part of every x86-64 CPU; AVX2 is checked. In
// WebAssembly built with SIMD the SSE2 path runs on its 128-bit vectors.
enum class SimdPath { kScalar, kSse2, kAvx2 };

// True when this build has code for the path and the CPU can run it.
bool simd_path_available(SimdPath path);

// The fastest available path, found once.
SimdPath best_simd_path();

#ifdef KELVOIMG_TESTING
// Benchmark and test seam: best_simd_path() answers `path` from now on (an
// available one), until undo_force_simd_path().
void force_simd_path(SimdPath path);
void undo_force_simd_path();
#endif

}  // namespace detail
}  // namespace kelvo

#endif  // KELVOIMG_SRC_IPL_SIMD_PATH_H
