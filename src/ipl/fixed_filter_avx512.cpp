// The fixed filters' row pass with AVX-512 (F and BW): thirty-two 16-bit lanes
// per vector, used when the processor has them and the system saves the zmm
// registers (checked once at run time).
#include "ipl/filter_kernels.h"

#ifdef KELVOIMG_HAVE_AVX512_FILTERS
// GCC 12's AVX-512 intrinsics pass _mm512_undefined_*() as the unused source
// of their unmasked forms, which its own -Wuninitialized reports inside the
// header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#define KELVOIMG_FILTER_TARGET __attribute__((target("avx512f,avx512bw,avx512vl")))

namespace kelvo {
namespace detail {
namespace {

struct Isa {
  static constexpr size_t kLanes = 32;
  using V = __m512i;
  using Cell = unsigned short;
  KELVOIMG_FILTER_TARGET static V zero() { return _mm512_setzero_si512(); }
  KELVOIMG_FILTER_TARGET static V set1(int n) {
    return _mm512_set1_epi16(static_cast<short>(n));
  }
  KELVOIMG_FILTER_TARGET static V load_u8(const unsigned char* p) {
    return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  KELVOIMG_FILTER_TARGET static V load(const Cell* p) { return _mm512_loadu_si512(p); }
  KELVOIMG_FILTER_TARGET static void store(Cell* p, V v) { _mm512_storeu_si512(p, v); }
  KELVOIMG_FILTER_TARGET static V add(V a, V b) { return _mm512_add_epi16(a, b); }
  KELVOIMG_FILTER_TARGET static V sub(V a, V b) { return _mm512_sub_epi16(a, b); }
  KELVOIMG_FILTER_TARGET static V mul(V a, int n) {
    return _mm512_mullo_epi16(a, set1(n));
  }
  template <int k>
  KELVOIMG_FILTER_TARGET static V shl(V a) {
    return _mm512_slli_epi16(a, k);
  }
  template <int k>
  KELVOIMG_FILTER_TARGET static V shr(V a) {
    return _mm512_srli_epi16(a, k);
  }
  // packus works within each 128-bit quarter; the permute puts the eight
  // 64-bit groups back in lane order (lo's four, then hi's).
  KELVOIMG_FILTER_TARGET static void pack_store(unsigned char* p, V lo, V hi) {
    _mm512_storeu_si512(p, _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7),
                                                    _mm512_packus_epi16(lo, hi)));
  }
};

#include "ipl/fixed_filter_rows.h"

}  // namespace

KELVOIMG_FILTER_TARGET void filter_row_avx512(const unsigned char* const* rows,
                                              unsigned char* out, int w, int filter) {
  filter_row_isa(rows, out, w, filter);
}

}  // namespace detail
}  // namespace kelvo
#endif
