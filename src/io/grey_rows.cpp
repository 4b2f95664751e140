// Grey-to-RGB row expansion: each grey byte becomes three equal bytes.
#include "io/grey_rows.h"

#include <cstdint>

#include "ipl/simd_path.h"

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
//
// Streaming stores bypass the cache, which pays when the storage is far
// larger than the cache. They need 32-byte aligned targets: 3i lands on an
// aligned byte for one i < 32 (3 and 32 share no factor), and every block
// after it stays aligned, as 96 is a multiple of 32. Rows of 32 bytes or more
// need no byte-wise loop: the first block (plain stores, any alignment; left
// out when the row starts aligned) covers the bytes before that i, and a last
// block that ends with the row covers the tail; both rewrite some bytes with
// the same values. One fence
// after the last row (stream_fence) orders the streamed bytes for other
// threads; a fence per row would stall on every row.
struct GreyBlocks {
  __m256i mask01, mask20, mask12;
};

__attribute__((target("avx2"))) inline void expand_block(const GreyBlocks& m,
                                                         const unsigned char* g,
                                                         unsigned char* rgb, bool stream) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 16));
  const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  const __m256i a = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(lo), m.mask01);
  const __m256i b = _mm256_shuffle_epi8(both, m.mask20);
  const __m256i c = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(hi), m.mask12);
  __m256i* out = reinterpret_cast<__m256i*>(rgb);
  if (stream) {
    _mm256_stream_si256(out, a);
    _mm256_stream_si256(out + 1, b);
    _mm256_stream_si256(out + 2, c);
  } else {
    _mm256_storeu_si256(out, a);
    _mm256_storeu_si256(out + 1, b);
    _mm256_storeu_si256(out + 2, c);
  }
}

template <bool kStream>
__attribute__((target("avx2"))) void expand_grey_avx2_impl(const unsigned char* grey,
                                                           unsigned char* rgb, size_t n) {
  if (n < 32) {
    expand_grey_scalar(grey, rgb, n);
    return;
  }
  const GreyBlocks m = {
      _mm256_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5,         // out 0..15
                       5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10),      // out 16..31
      _mm256_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15,
                       0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5),        // out 32..63
      _mm256_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10,       // out 64..79
                       10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15)};
  size_t i = 0;
  if (kStream) {
    // 11 * 3 = 33 = 1 (mod 32): 11 undoes the factor 3 modulo 32.
    i = ((32 - (reinterpret_cast<uintptr_t>(rgb) & 31)) * 11) & 31;
    // A row that starts aligned needs no plain head block: plain stores would
    // fetch the row's first lines from memory just before streaming over them.
    if (i != 0) expand_block(m, grey, rgb, false);
  }
  for (; i + 32 <= n; i += 32) expand_block(m, grey + i, rgb + 3 * i, kStream);
  if (i < n) expand_block(m, grey + n - 32, rgb + 3 * (n - 32), false);
}

// SSE2 has no byte shuffle: 16 grey bytes are doubled twice by unpacking
// (each 32-bit lane then holds one grey byte four times), each 64-bit lane
// shifted right by a byte (its bytes 0..5 are then three of each of its two
// grey bytes), the two 6-byte runs of a vector joined (12 bytes, the rest
// zero), and the four 12-byte runs put together into three 16-byte stores.
// Alignment for streaming as above, with 16 for 32 (11 * 3 = 33 = 1 mod 16).
inline __m128i grey_runs12(__m128i fours) {
  const __m128i q = _mm_srli_epi64(fours, 8);
  const __m128i lo6 = _mm_set_epi32(0, 0, 0x0000ffff, -1);  // bytes 0..5
  return _mm_or_si128(_mm_and_si128(q, lo6),
                      _mm_and_si128(_mm_srli_si128(q, 2), _mm_slli_si128(lo6, 6)));
}

inline void expand_block16(const unsigned char* g, unsigned char* rgb, bool stream) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g));
  const __m128i lo = _mm_unpacklo_epi8(x, x), hi = _mm_unpackhi_epi8(x, x);
  const __m128i r0 = grey_runs12(_mm_unpacklo_epi16(lo, lo));
  const __m128i r1 = grey_runs12(_mm_unpackhi_epi16(lo, lo));
  const __m128i r2 = grey_runs12(_mm_unpacklo_epi16(hi, hi));
  const __m128i r3 = grey_runs12(_mm_unpackhi_epi16(hi, hi));
  const __m128i a = _mm_or_si128(r0, _mm_slli_si128(r1, 12));
  const __m128i b = _mm_or_si128(_mm_srli_si128(r1, 4), _mm_slli_si128(r2, 8));
  const __m128i c = _mm_or_si128(_mm_srli_si128(r2, 8), _mm_slli_si128(r3, 4));
  __m128i* out = reinterpret_cast<__m128i*>(rgb);
  if (stream) {
    _mm_stream_si128(out, a);
    _mm_stream_si128(out + 1, b);
    _mm_stream_si128(out + 2, c);
  } else {
    _mm_storeu_si128(out, a);
    _mm_storeu_si128(out + 1, b);
    _mm_storeu_si128(out + 2, c);
  }
}

template <bool kStream>
void expand_grey_sse2_impl(const unsigned char* grey, unsigned char* rgb, size_t n) {
  if (n < 16) {
    expand_grey_scalar(grey, rgb, n);
    return;
  }
  size_t i = 0;
  if (kStream) {
    i = ((16 - (reinterpret_cast<uintptr_t>(rgb) & 15)) * 11) & 15;
    if (i != 0) expand_block16(grey, rgb, false);
  }
  for (; i + 16 <= n; i += 16) expand_block16(grey + i, rgb + 3 * i, kStream);
  if (i < n) expand_block16(grey + n - 16, rgb + 3 * (n - 16), false);
}

void expand_grey_sse2(const unsigned char* grey, unsigned char* rgb, size_t n) {
  expand_grey_sse2_impl<false>(grey, rgb, n);
}

void expand_grey_sse2_stream(const unsigned char* grey, unsigned char* rgb, size_t n) {
  expand_grey_sse2_impl<true>(grey, rgb, n);
}

void expand_grey_avx2(const unsigned char* grey, unsigned char* rgb, size_t n) {
  expand_grey_avx2_impl<false>(grey, rgb, n);
}

void expand_grey_avx2_stream(const unsigned char* grey, unsigned char* rgb, size_t n) {
  expand_grey_avx2_impl<true>(grey, rgb, n);
}

bool grey_avx2_available() { return simd_path_available(SimdPath::kAvx2); }

#else
void expand_grey_sse2(const unsigned char* grey, unsigned char* rgb, size_t n) {
  expand_grey_scalar(grey, rgb, n);
}
void expand_grey_sse2_stream(const unsigned char* grey, unsigned char* rgb, size_t n) {
  expand_grey_scalar(grey, rgb, n);
}
void expand_grey_avx2(const unsigned char* grey, unsigned char* rgb, size_t n) {
  expand_grey_scalar(grey, rgb, n);
}
void expand_grey_avx2_stream(const unsigned char* grey, unsigned char* rgb, size_t n) {
  expand_grey_scalar(grey, rgb, n);
}
bool grey_avx2_available() { return false; }

#endif

void expand_grey(const unsigned char* grey, unsigned char* rgb, size_t n, bool stream) {
  switch (best_simd_path()) {
    case SimdPath::kAvx512:
    case SimdPath::kAvx2:
      (stream ? expand_grey_avx2_stream : expand_grey_avx2)(grey, rgb, n);
      break;
    case SimdPath::kSse2:
      (stream ? expand_grey_sse2_stream : expand_grey_sse2)(grey, rgb, n);
      break;
    case SimdPath::kScalar:
      expand_grey_scalar(grey, rgb, n);
      break;
  }
}

}  // namespace detail
}  // namespace kelvo
