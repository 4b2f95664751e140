// The fixed filters' row pass with AVX2: sixteen 16-bit lanes per vector, used
// when the processor has AVX2 (checked once at run time).
#include "ipl/filter_kernels.h"

#ifdef KELVOIMG_HAVE_AVX2_FILTERS
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#define KELVOIMG_FILTER_TARGET __attribute__((target("avx2")))

namespace kelvo {
namespace detail {
namespace {

struct Isa {
  static constexpr size_t kLanes = 16;
  using V = __m256i;
  using Cell = unsigned short;
  KELVOIMG_FILTER_TARGET static V zero() { return _mm256_setzero_si256(); }
  KELVOIMG_FILTER_TARGET static V set1(int n) {
    return _mm256_set1_epi16(static_cast<short>(n));
  }
  KELVOIMG_FILTER_TARGET static V load_u8(const unsigned char* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  KELVOIMG_FILTER_TARGET static V load(const Cell* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  KELVOIMG_FILTER_TARGET static void store(Cell* p, V v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
  KELVOIMG_FILTER_TARGET static V add(V a, V b) { return _mm256_add_epi16(a, b); }
  KELVOIMG_FILTER_TARGET static V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
  KELVOIMG_FILTER_TARGET static V mul(V a, int n) {
    return _mm256_mullo_epi16(a, set1(n));
  }
  template <int k>
  KELVOIMG_FILTER_TARGET static V shl(V a) {
    return _mm256_slli_epi16(a, k);
  }
  template <int k>
  KELVOIMG_FILTER_TARGET static V shr(V a) {
    return _mm256_srli_epi16(a, k);
  }
  // packus works within each 128-bit half; the permute puts the four 64-bit
  // groups back in lane order.
  KELVOIMG_FILTER_TARGET static void pack_store(unsigned char* p, V lo, V hi) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8));
  }
};

#include "ipl/fixed_filter_rows.h"

}  // namespace

KELVOIMG_FILTER_TARGET void filter_row_avx2(const unsigned char* const* rows,
                                            unsigned char* out, int w, int filter) {
  filter_row_isa(rows, out, w, filter);
}

}  // namespace detail
}  // namespace kelvo
#endif
