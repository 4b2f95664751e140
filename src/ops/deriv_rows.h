// Internal pieces of CDeriv: the exact byte of one derivative value, the grid
// job that the row kernels work through, and the kernels (scalar, AVX2).
#ifndef KELVOIMG_SRC_OPS_DERIV_ROWS_H
#define KELVOIMG_SRC_OPS_DERIV_ROWS_H

#include <kelvoimg.h>

#include <cstddef>
#include <type_traits>

#include "ipl/simd_path.h"

// The fast forms are proven against scalar twins that must round as the
// vector lanes do (SSE arithmetic, never x87): on x86-64, where SSE2 is part
// of every CPU and AVX2 and AVX-512 are checked at run time, and in
// WebAssembly built with SIMD (IEEE arithmetic throughout), where the SSE2
// kernel compiles to its 128-bit vectors and AVX2 and AVX-512 have no
// translation.
#if defined(__x86_64__)
#define KELVOIMG_DERIV_SSE2 1
#define KELVOIMG_DERIV_AVX2 1
#define KELVOIMG_DERIV_AVX512 1
#elif defined(__wasm_simd128__)
#define KELVOIMG_DERIV_SSE2 1
#define KELVOIMG_DERIV_AVX2 0
#define KELVOIMG_DERIV_AVX512 0
#else
#define KELVOIMG_DERIV_SSE2 0
#define KELVOIMG_DERIV_AVX2 0
#define KELVOIMG_DERIV_AVX512 0
#endif

namespace kelvo {
namespace detail {

// The value q that each kind maps to a byte: the difference for Dx, Dy and
// Lap, and Dx^2 + Dy^2 for MagSqr and Mag (Mag takes its root in the map).
constexpr int kDerivMaxMagSqr = 2 * 255 * 255;  // 130050

// Lowest and highest q of a kind.
int deriv_q_min(KelvoImgDeriv kind);
int deriv_q_max(KelvoImgDeriv kind);

// The stored byte for q, by the definition: p = scale * q in double (Mag:
// scale * sqrt(q)), truncated toward zero and saturated to int (NaN gives 0),
// then v + 128 clamped to 0..255 for Dx, Dy, Lap, or for MagSqr and Mag 255
// above 255 and the low 8 bits of v otherwise.
unsigned char deriv_byte(KelvoImgDeriv kind, int q, float scale);

// How q becomes a byte in one call: through a table of every q of the kind
// when the call has enough points to pay for it, else by deriv_byte.
struct DerivMap {
  KelvoImgDeriv kind;
  float scale;
  int q_min;
  const unsigned char* table;  // table[q - q_min], or null

  unsigned char byte(int q) const {
    return table ? table[q - q_min] : deriv_byte(kind, q, scale);
  }
};

// The grid points of one call. Point (i, j) reads the source around storage
// byte src + (src_row0 + j*step_y) * src_stride + (src_col0 + i*step_x) * 3
// and writes the destination pixel at dst_row0 + j*step_y, dst_col0 +
// i*step_x, rows dst_stride bytes apart. A stride may be negative (rows
// stored top down in a caller's memory); every pixel read lies inside the
// source and every pixel written inside the destination; the two do not
// overlap.
struct DerivGrid {
  const unsigned char* src;
  unsigned char* dst;
  ptrdiff_t src_stride;
  ptrdiff_t dst_stride;
  ptrdiff_t src_col0, src_row0, dst_col0, dst_row0;
  ptrdiff_t cols, rows, step_x, step_y;
  // The bytes of destination that the whole pass writes, this call's or
  // more (a caller that cuts a picture into bands gives the picture's): the
  // kernels write around the cache when it is far larger than the caches.
  size_t pass_bytes;
};

// Calls f with std::integral_constant<KelvoImgDeriv, kind>, so that code
// templated on the kind is chosen once per call.
template <typename F>
void with_kind(KelvoImgDeriv kind, F&& f) {
  switch (kind) {
    case DerivDx: f(std::integral_constant<KelvoImgDeriv, DerivDx>{}); break;
    case DerivDy: f(std::integral_constant<KelvoImgDeriv, DerivDy>{}); break;
    case DerivMagSqr: f(std::integral_constant<KelvoImgDeriv, DerivMagSqr>{}); break;
    case DerivMag: f(std::integral_constant<KelvoImgDeriv, DerivMag>{}); break;
    case DerivLap: f(std::integral_constant<KelvoImgDeriv, DerivLap>{}); break;
  }
}

// Runs the grid with the kernel of the current path.
void run_deriv_rows(const DerivGrid& grid, KelvoImgDeriv kind, float scale);

// The reference kernel: every point computed by the definition.
void deriv_rows_scalar(const DerivGrid& grid, const DerivMap& map);

#if KELVOIMG_DERIV_AVX2
// The AVX2 kernel. False (nothing written) when it has no exact fast form for
// this kind and scale; the caller then runs the scalar kernel.
bool deriv_rows_avx2(const DerivGrid& grid, const DerivMap& map);

#ifdef KELVOIMG_TESTING
// The AVX2 kernel's q-to-byte form run over every q of the kind, out[q -
// q_min]: what its lanes store for each q. False when it has no form.
bool deriv_avx2_map_all(KelvoImgDeriv kind, float scale, unsigned char* out);
#endif
#endif

#if KELVOIMG_DERIV_SSE2
// The SSE2 kernel, 16 bytes at a time with the AVX2 kernel's forms. False
// (nothing written) when it has no exact fast form for this kind and scale.
bool deriv_rows_sse2(const DerivGrid& grid, const DerivMap& map);

#ifdef KELVOIMG_TESTING
// As deriv_avx2_map_all, through the SSE2 kernel's lanes.
bool deriv_sse2_map_all(KelvoImgDeriv kind, float scale, unsigned char* out);
#endif
#endif

#if KELVOIMG_DERIV_AVX512
// The AVX-512 kernel (F, BW, VL), 64 bytes at a time with the same forms.
// False (nothing written) when it has no exact fast form.
bool deriv_rows_avx512(const DerivGrid& grid, const DerivMap& map);

#ifdef KELVOIMG_TESTING
// As deriv_avx2_map_all, through the AVX-512 kernel's lanes.
bool deriv_avx512_map_all(KelvoImgDeriv kind, float scale, unsigned char* out);
#endif
#endif

// CDeriv runs the kernel of the fastest instruction set the CPU has
// (best_simd_path(): AVX-512, else AVX2, else SSE2, else scalar).

// True when this build has CDeriv's kernel of path and the CPU can run it.
bool deriv_path_available(SimdPath path);

#ifdef KELVOIMG_TESTING
// Test seam: CDeriv runs the kernel of path from now on, for every call
// (small ones too), until undo_force_deriv_path().
void force_deriv_path(SimdPath path);
void undo_force_deriv_path();
#endif

}  // namespace detail
}  // namespace kelvo

#endif  // KELVOIMG_SRC_OPS_DERIV_ROWS_H
