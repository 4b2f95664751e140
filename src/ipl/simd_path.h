// The instruction sets that the library's kernels have fast paths for, and
// the one way the fixed filters, CDeriv and the grey-row expansion pick among
// them at run time. Internal.
#ifndef KELVOIMG_SRC_IPL_SIMD_PATH_H
#define KELVOIMG_SRC_IPL_SIMD_PATH_H

#include <cstddef>

namespace kelvo {
namespace detail {

// Storage written by one pass from this size on is far larger than a core's
// share of the caches: the kernels write it around them (streaming stores,
// which need not fetch a line before they fill it), and the bytes are then
// not cached for the next reader.
constexpr size_t kStreamStoreBytes = size_t{4} << 20;

// Orders streamed stores before the stores and reads that follow (for other
// threads too); called once after a pass, not per row.
void stream_fence();

// Portable C++ first; SSE2 is part of every x86-64 CPU; AVX2 and AVX-512
// (F, BW and VL, with the system saving the zmm registers) are checked. In
// WebAssembly built with SIMD the SSE2 path runs on its 128-bit vectors.
enum class SimdPath { kScalar, kSse2, kAvx2, kAvx512 };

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
