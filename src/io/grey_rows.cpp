// Grey-to-RGB row expansion: each grey byte becomes three equal bytes.
#include "io/grey_rows.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELVOIMG_HAVE_AVX2 1
#else
#define KELVOIMG_HAVE_AVX2 0
#endif

namespace kelvo {
namespace detail {

void expand_grey_scalar(const unsigned char* grey, unsigned char* rgb, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char v = grey[i];
    rgb[3 * i] = v;
    rgb[3 * i + 1] = v;
    rgb[3 * i + 2] = v;
  }
}

#if KELVOIMG_HAVE_AVX2
// 32 grey bytes give 96 output bytes, three 32-byte stores. The byte shuffle
// works inside each 16-byte lane, so each store's two lanes are fed with the
// 16 grey bytes that lane needs: output bytes 0..31 take grey 0..10 (both
// lanes from grey 0..15), bytes 32..63 take grey 10..21 (lanes from grey 0..15
// and 16..31, the plain 32-byte load), bytes 64..95 take grey 21..31 (both
// lanes from grey 16..31). Output byte k of a lane is grey k/3 relative to
// the block, less the lane's source start.
__attribute__((target("avx2"))) void expand_grey_avx2(const unsigned char* grey,
                                                      unsigned char* rgb, size_t n) {
  const __m256i mask01 = _mm256_setr_epi8(
      0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5,          // out 0..15
      5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);       // out 16..31
  const __m256i mask20 = _mm256_setr_epi8(
      10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15,  // out 32..47
      0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);                 // out 48..63
  const __m256i mask12 = _mm256_setr_epi8(
      5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10,                // out 64..79
      10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);  // out 80..95
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const unsigned char* g = grey + i;
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 16));
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    const __m256i lo2 = _mm256_broadcastsi128_si256(lo);
    const __m256i hi2 = _mm256_broadcastsi128_si256(hi);
    __m256i* out = reinterpret_cast<__m256i*>(rgb + 3 * i);
    _mm256_storeu_si256(out, _mm256_shuffle_epi8(lo2, mask01));
    _mm256_storeu_si256(out + 1, _mm256_shuffle_epi8(both, mask20));
    _mm256_storeu_si256(out + 2, _mm256_shuffle_epi8(hi2, mask12));
  }
  expand_grey_scalar(grey + i, rgb + 3 * i, n - i);
}

bool grey_avx2_available() { return __builtin_cpu_supports("avx2"); }
#else
void expand_grey_avx2(const unsigned char* grey, unsigned char* rgb, size_t n) {
  expand_grey_scalar(grey, rgb, n);
}
bool grey_avx2_available() { return false; }
#endif

void expand_grey(const unsigned char* grey, unsigned char* rgb, size_t n) {
  static const bool use_avx2 = grey_avx2_available();
  if (use_avx2) {
    expand_grey_avx2(grey, rgb, n);
  } else {
    expand_grey_scalar(grey, rgb, n);
  }
}

}  // namespace detail
}  // namespace kelvo
