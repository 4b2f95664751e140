// The fixed filters' row pass with SSE2 (every x86-64 processor has it): eight
// 16-bit lanes per vector.
#include "ipl/filter_kernels.h"

#ifdef KELVOIMG_HAVE_SSE2_FILTERS
#include <emmintrin.h>
#ifdef __wasm_simd128__
#include <wasm_simd128.h>
#endif

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

// Baseline on x86-64 and in a WebAssembly SIMD build: no target attribute.
#define KELVOIMG_FILTER_TARGET

namespace kelvo {
namespace detail {
namespace {

struct Isa {
  static constexpr size_t kLanes = 8;
#ifdef __wasm_simd128__
  static constexpr size_t kPairsPerStep = 2;
#endif
  using V = __m128i;
  using Cell = unsigned short;
  KELVOIMG_FILTER_TARGET static V zero() { return _mm_setzero_si128(); }
  KELVOIMG_FILTER_TARGET static V set1(int n) {
    return _mm_set1_epi16(static_cast<short>(n));
  }
  KELVOIMG_FILTER_TARGET static V load_u8(const unsigned char* p) {
#ifdef __wasm_simd128__
    // WebAssembly widens eight bytes as it loads them, in one instruction;
    // SSE2's load and unpack become a load and a general shuffle there.
    return static_cast<V>(wasm_u16x8_load8x8(p));
#else
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
#endif
  }
  KELVOIMG_FILTER_TARGET static V load(const Cell* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  KELVOIMG_FILTER_TARGET static void store(Cell* p, V v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  }
  KELVOIMG_FILTER_TARGET static V add(V a, V b) { return _mm_add_epi16(a, b); }
  KELVOIMG_FILTER_TARGET static V sub(V a, V b) { return _mm_sub_epi16(a, b); }
  KELVOIMG_FILTER_TARGET static V mul(V a, int n) { return _mm_mullo_epi16(a, set1(n)); }
  template <int k>
  KELVOIMG_FILTER_TARGET static V shl(V a) {
    return _mm_slli_epi16(a, k);
  }
  template <int k>
  KELVOIMG_FILTER_TARGET static V shr(V a) {
    return _mm_srli_epi16(a, k);
  }
  KELVOIMG_FILTER_TARGET static void pack_store(unsigned char* p, V lo, V hi) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(lo, hi));
  }
};

#include "ipl/fixed_filter_rows.h"

}  // namespace

void filter_row_sse2(const unsigned char* const* rows, unsigned char* out, int w,
                     int filter) {
  filter_row_isa(rows, out, w, filter);
}

}  // namespace detail
}  // namespace kelvo
#endif
