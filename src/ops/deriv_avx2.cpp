// The AVX2 kernel of CDeriv: whole rows, 32 bytes (all three channels mixed)
// at a time, with a q-to-byte form per call that is proven equal to the
// definition before it is used. The row code is deriv_rows_isa.h.
#include "ops/deriv_forms.h"

#if KELVOIMG_DERIV_AVX2
#include <immintrin.h>

#include <cstdint>

#define KELVO_DERIV_TARGET __attribute__((target("avx2")))
#define KELVO_DERIV_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace kelvo {
namespace detail {
namespace {

struct Isa {
  static constexpr bool kByteMadd = true;
  static constexpr int kBytes = 32;
  using V = __m256i;
  using F = __m256;
  using D = __m256d;
  using Count = __m128i;

  KELVO_DERIV_INLINE static V load(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  KELVO_DERIV_INLINE static void store(unsigned char* p, V v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
  // p aligned to kBytes.
  KELVO_DERIV_INLINE static void stream(unsigned char* p, V v) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
  }
  KELVO_DERIV_INLINE static void fence() { _mm_sfence(); }
  KELVO_DERIV_INLINE static V choose(V mask, V a, V b) { return _mm256_blendv_epi8(b, a, mask); }
  KELVO_DERIV_INLINE static V lo16(V v) { return _mm256_unpacklo_epi8(v, _mm256_setzero_si256()); }
  KELVO_DERIV_INLINE static V hi16(V v) { return _mm256_unpackhi_epi8(v, _mm256_setzero_si256()); }
  KELVO_DERIV_INLINE static V add16(V a, V b) { return _mm256_add_epi16(a, b); }
  KELVO_DERIV_INLINE static V sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
  template <int k>
  KELVO_DERIV_INLINE static V slli16(V a) {
    return _mm256_slli_epi16(a, k);
  }
  KELVO_DERIV_INLINE static V sll16(V a, Count n) { return _mm256_sll_epi16(a, n); }
  KELVO_DERIV_INLINE static V srl16(V a, Count n) { return _mm256_srl_epi16(a, n); }
  KELVO_DERIV_INLINE static V mulhi_u16(V a, V b) { return _mm256_mulhi_epu16(a, b); }
  KELVO_DERIV_INLINE static V abs16(V a) { return _mm256_abs_epi16(a); }
  KELVO_DERIV_INLINE static V sign16(V t, V q) { return _mm256_sign_epi16(t, q); }
  KELVO_DERIV_INLINE static V min_u16(V a, V b) { return _mm256_min_epu16(a, b); }
  KELVO_DERIV_INLINE static V packus16(V a, V b) { return _mm256_packus_epi16(a, b); }
  KELVO_DERIV_INLINE static V packs32(V a, V b) { return _mm256_packs_epi32(a, b); }
  KELVO_DERIV_INLINE static V unpacklo8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
  KELVO_DERIV_INLINE static V unpackhi8(V a, V b) { return _mm256_unpackhi_epi8(a, b); }
  KELVO_DERIV_INLINE static V madd16(V a, V b) { return _mm256_madd_epi16(a, b); }
  KELVO_DERIV_INLINE static V absdiff_u8(V a, V b) {
    return _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a));
  }
  KELVO_DERIV_INLINE static V min_u8(V a, V b) { return _mm256_min_epu8(a, b); }
  // (a, b) byte pairs multiplied by themselves and summed: a^2 + b^2 <= 512
  // in 16 bits (vpmaddubsw takes its second operand as signed, so a, b <= 127).
  KELVO_DERIV_INLINE static V small_squares(V a, V b) {
    const V lo = _mm256_unpacklo_epi8(a, b), hi = _mm256_unpackhi_epi8(a, b);
    return _mm256_packus_epi16(_mm256_maddubs_epi16(lo, lo), _mm256_maddubs_epi16(hi, hi));
  }
  KELVO_DERIV_INLINE static V xor8(V a, V b) { return _mm256_xor_si256(a, b); }
  KELVO_DERIV_INLINE static V subs_s8(V a, V b) { return _mm256_subs_epi8(a, b); }
  KELVO_DERIV_INLINE static V madd_u8s8(V pairs, V weights) {
    return _mm256_maddubs_epi16(pairs, weights);
  }
  KELVO_DERIV_INLINE static V set1_pair8(int wa, int wb) {
    return _mm256_set1_epi16(static_cast<short>((wa & 255) | (wb & 255) << 8));
  }
  KELVO_DERIV_INLINE static V set1_8(int n) { return _mm256_set1_epi8(static_cast<char>(n)); }
  KELVO_DERIV_INLINE static V set1_16(int n) { return _mm256_set1_epi16(static_cast<short>(n)); }
  KELVO_DERIV_INLINE static V set1_32(int n) { return _mm256_set1_epi32(n); }
  KELVO_DERIV_INLINE static F set1_ps(float x) { return _mm256_set1_ps(x); }
  KELVO_DERIV_INLINE static D set1_pd(double x) { return _mm256_set1_pd(x); }
  KELVO_DERIV_INLINE static Count count(int n) { return _mm_cvtsi32_si128(n); }
  KELVO_DERIV_INLINE static F cvt_ps(V a) { return _mm256_cvtepi32_ps(a); }
  KELVO_DERIV_INLINE static V cvtt(F a) { return _mm256_cvttps_epi32(a); }
  KELVO_DERIV_INLINE static V trunc_small(F a) { return cvtt(a); }
  KELVO_DERIV_INLINE static F mul_ps(F a, F b) { return _mm256_mul_ps(a, b); }
  KELVO_DERIV_INLINE static F min_ps(F a, F b) { return _mm256_min_ps(a, b); }
  KELVO_DERIV_INLINE static F sqrt_ps(F a) { return _mm256_sqrt_ps(a); }
  KELVO_DERIV_INLINE static V cmpeq32(V a, V b) { return _mm256_cmpeq_epi32(a, b); }

  // MagSqr's byte (0..255) of 8 lanes, in double: v = trunc(min(256, p))
  // (-2^31..256), then min(v, 255) & 255.
  KELVO_DERIV_INLINE static V magsqr_double(V m, D scale) {
    const D big = _mm256_set1_pd(256.0);
    // min(256, p) keeps a NaN p: vminpd returns its second operand then.
    const D p0 = _mm256_min_pd(big, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(m)), scale));
    const D p1 = _mm256_min_pd(big, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(m, 1)), scale));
    const V v = _mm256_set_m128i(_mm256_cvttpd_epi32(p1), _mm256_cvttpd_epi32(p0));
    return _mm256_and_si256(_mm256_min_epi32(v, _mm256_set1_epi32(255)), _mm256_set1_epi32(255));
  }

  // The lanes whose y lies within a relative 2^-20 of an integer k in
  // 1..255: there the byte is k or k - 1, and it is k exactly from m =
  // thresholds[k] on (fetched with a gather).
  KELVO_DERIV_INLINE static V recheck_near(F y, V v, V m, const int* thresholds) {
    const F k = _mm256_round_ps(y, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const F dist = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(y, k));
    const F near = _mm256_and_ps(
        _mm256_cmp_ps(dist, _mm256_mul_ps(y, _mm256_set1_ps(0x1p-20f)), _CMP_LE_OQ),
        _mm256_and_ps(_mm256_cmp_ps(k, _mm256_set1_ps(1.0f), _CMP_GE_OQ),
                      _mm256_cmp_ps(k, _mm256_set1_ps(255.0f), _CMP_LE_OQ)));
    if (!_mm256_movemask_ps(near)) return v;
    const V ki = _mm256_cvtps_epi32(k);
    const V mask = _mm256_castps_si256(near);
    const V t = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), thresholds, ki, mask, 4);
    return _mm256_blendv_epi8(v, _mm256_add_epi32(ki, _mm256_cmpgt_epi32(t, m)), mask);
  }
};

#include "ops/deriv_rows_isa.h"

}  // namespace

KELVO_DERIV_TARGET bool deriv_rows_avx2(const DerivGrid& g, const DerivMap& map) {
  return run_rows(g, map);
}

#ifdef KELVOIMG_TESTING
KELVO_DERIV_TARGET bool deriv_avx2_map_all(KelvoImgDeriv kind, float scale, unsigned char* out) {
  return map_all(kind, scale, out);
}
#endif

}  // namespace detail
}  // namespace kelvo
#endif  // KELVOIMG_DERIV_AVX2
