// The AVX-512 kernel of CDeriv (F, BW and VL): whole rows, 64 bytes (all
// three channels mixed) at a time, with the same per-call forms and the same
// row code (deriv_rows_isa.h) as the AVX2 and SSE2 kernels. Used only where
// the CPU has these sets and the system saves the zmm registers (checked once
// at run time).
#include "ops/deriv_forms.h"

#if KELVOIMG_DERIV_AVX512
// GCC 12's AVX-512 intrinsics pass _mm512_undefined_*() as the unused source
// of their unmasked forms, which its own -Wuninitialized reports inside the
// header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdint>

#define KELVO_DERIV_TARGET __attribute__((target("avx512f,avx512bw,avx512vl")))
#define KELVO_DERIV_INLINE \
  __attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline

namespace kelvo {
namespace detail {
namespace {

// Where AVX-512 has no instruction of the AVX2 kernel's, a mask does the
// same on the lanes' ranges:
//   sign (vpsignw): t negated in the lanes whose q has its sign bit set; the
//     lanes where q = 0 have t = 0;
//   byte blends and 32-bit compares: masks from the vectors' top bits, and
//   compare results widened back to all-ones lanes.
struct Isa {
  static constexpr bool kByteMadd = true;
  static constexpr int kBytes = 64;
  using V = __m512i;
  using F = __m512;
  using D = __m512d;
  using Count = __m128i;

  KELVO_DERIV_INLINE static V load(const unsigned char* p) { return _mm512_loadu_si512(p); }
  KELVO_DERIV_INLINE static void store(unsigned char* p, V v) { _mm512_storeu_si512(p, v); }
  // p aligned to kBytes.
  KELVO_DERIV_INLINE static void stream(unsigned char* p, V v) {
    _mm512_stream_si512(reinterpret_cast<__m512i*>(p), v);
  }
  KELVO_DERIV_INLINE static void fence() { _mm_sfence(); }
  KELVO_DERIV_INLINE static V choose(V mask, V a, V b) {
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(mask), b, a);
  }
  KELVO_DERIV_INLINE static V lo16(V v) { return _mm512_unpacklo_epi8(v, _mm512_setzero_si512()); }
  KELVO_DERIV_INLINE static V hi16(V v) { return _mm512_unpackhi_epi8(v, _mm512_setzero_si512()); }
  KELVO_DERIV_INLINE static V add16(V a, V b) { return _mm512_add_epi16(a, b); }
  KELVO_DERIV_INLINE static V sub16(V a, V b) { return _mm512_sub_epi16(a, b); }
  template <int k>
  KELVO_DERIV_INLINE static V slli16(V a) {
    return _mm512_slli_epi16(a, k);
  }
  KELVO_DERIV_INLINE static V sll16(V a, Count n) { return _mm512_sll_epi16(a, n); }
  KELVO_DERIV_INLINE static V srl16(V a, Count n) { return _mm512_srl_epi16(a, n); }
  KELVO_DERIV_INLINE static V mulhi_u16(V a, V b) { return _mm512_mulhi_epu16(a, b); }
  KELVO_DERIV_INLINE static V abs16(V a) { return _mm512_abs_epi16(a); }
  KELVO_DERIV_INLINE static V sign16(V t, V q) {
    return _mm512_mask_sub_epi16(t, _mm512_movepi16_mask(q), _mm512_setzero_si512(), t);
  }
  KELVO_DERIV_INLINE static V min_u16(V a, V b) { return _mm512_min_epu16(a, b); }
  KELVO_DERIV_INLINE static V packus16(V a, V b) { return _mm512_packus_epi16(a, b); }
  KELVO_DERIV_INLINE static V packs32(V a, V b) { return _mm512_packs_epi32(a, b); }
  KELVO_DERIV_INLINE static V unpacklo8(V a, V b) { return _mm512_unpacklo_epi8(a, b); }
  KELVO_DERIV_INLINE static V unpackhi8(V a, V b) { return _mm512_unpackhi_epi8(a, b); }
  KELVO_DERIV_INLINE static V madd16(V a, V b) { return _mm512_madd_epi16(a, b); }
  KELVO_DERIV_INLINE static V absdiff_u8(V a, V b) {
    return _mm512_or_si512(_mm512_subs_epu8(a, b), _mm512_subs_epu8(b, a));
  }
  KELVO_DERIV_INLINE static V min_u8(V a, V b) { return _mm512_min_epu8(a, b); }
  // As the AVX2 kernel's: a^2 + b^2 <= 512 in 16 bits, a, b <= 127.
  KELVO_DERIV_INLINE static V small_squares(V a, V b) {
    const V lo = _mm512_unpacklo_epi8(a, b), hi = _mm512_unpackhi_epi8(a, b);
    return _mm512_packus_epi16(_mm512_maddubs_epi16(lo, lo), _mm512_maddubs_epi16(hi, hi));
  }
  KELVO_DERIV_INLINE static V xor8(V a, V b) { return _mm512_xor_si512(a, b); }
  KELVO_DERIV_INLINE static V subs_s8(V a, V b) { return _mm512_subs_epi8(a, b); }
  KELVO_DERIV_INLINE static V madd_u8s8(V pairs, V weights) {
    return _mm512_maddubs_epi16(pairs, weights);
  }
  KELVO_DERIV_INLINE static V set1_pair8(int wa, int wb) {
    return _mm512_set1_epi16(static_cast<short>((wa & 255) | (wb & 255) << 8));
  }
  KELVO_DERIV_INLINE static V set1_8(int n) { return _mm512_set1_epi8(static_cast<char>(n)); }
  KELVO_DERIV_INLINE static V set1_16(int n) { return _mm512_set1_epi16(static_cast<short>(n)); }
  KELVO_DERIV_INLINE static V set1_32(int n) { return _mm512_set1_epi32(n); }
  KELVO_DERIV_INLINE static F set1_ps(float x) { return _mm512_set1_ps(x); }
  KELVO_DERIV_INLINE static D set1_pd(double x) { return _mm512_set1_pd(x); }
  KELVO_DERIV_INLINE static Count count(int n) { return _mm_cvtsi32_si128(n); }
  KELVO_DERIV_INLINE static F cvt_ps(V a) { return _mm512_cvtepi32_ps(a); }
  KELVO_DERIV_INLINE static V cvtt(F a) { return _mm512_cvttps_epi32(a); }
  KELVO_DERIV_INLINE static V trunc_small(F a) { return cvtt(a); }
  KELVO_DERIV_INLINE static F mul_ps(F a, F b) { return _mm512_mul_ps(a, b); }
  KELVO_DERIV_INLINE static F min_ps(F a, F b) { return _mm512_min_ps(a, b); }
  KELVO_DERIV_INLINE static F sqrt_ps(F a) { return _mm512_sqrt_ps(a); }
  KELVO_DERIV_INLINE static V cmpeq32(V a, V b) {
    return _mm512_maskz_set1_epi32(_mm512_cmpeq_epi32_mask(a, b), -1);
  }

  // MagSqr's byte (0..255) of 16 lanes, in double: v = trunc(min(256, p))
  // (-2^31..256), then min(v, 255) & 255.
  KELVO_DERIV_INLINE static V magsqr_double(V m, D scale) {
    const D big = _mm512_set1_pd(256.0);
    // min(256, p) keeps a NaN p: vminpd returns its second operand then.
    const D p0 = _mm512_min_pd(
        big, _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(m)), scale));
    const D p1 = _mm512_min_pd(
        big, _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(m, 1)), scale));
    const V v = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvttpd_epi32(p0)),
                                   _mm512_cvttpd_epi32(p1), 1);
    return _mm512_and_si512(_mm512_min_epi32(v, _mm512_set1_epi32(255)), _mm512_set1_epi32(255));
  }

  // As the AVX2 kernel's: the lanes whose y lies within a relative 2^-20 of
  // an integer k in 1..255 are k or k - 1, k exactly from m = thresholds[k]
  // on (fetched with a gather).
  KELVO_DERIV_INLINE static V recheck_near(F y, V v, V m, const int* thresholds) {
    const F k = _mm512_roundscale_ps(y, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const F dist = _mm512_abs_ps(_mm512_sub_ps(y, k));
    const __mmask16 near =
        _mm512_cmp_ps_mask(dist, _mm512_mul_ps(y, _mm512_set1_ps(0x1p-20f)), _CMP_LE_OQ) &
        _mm512_cmp_ps_mask(k, _mm512_set1_ps(1.0f), _CMP_GE_OQ) &
        _mm512_cmp_ps_mask(k, _mm512_set1_ps(255.0f), _CMP_LE_OQ);
    if (!near) return v;
    const V ki = _mm512_cvtps_epi32(k);
    const V t = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), near, ki, thresholds, 4);
    const V byte = _mm512_mask_sub_epi32(ki, _mm512_cmpgt_epi32_mask(t, m), ki,
                                         _mm512_set1_epi32(1));
    return _mm512_mask_mov_epi32(v, near, byte);
  }
};

#include "ops/deriv_rows_isa.h"

}  // namespace

KELVO_DERIV_TARGET bool deriv_rows_avx512(const DerivGrid& g, const DerivMap& map) {
  return run_rows(g, map);
}

#ifdef KELVOIMG_TESTING
KELVO_DERIV_TARGET bool deriv_avx512_map_all(KelvoImgDeriv kind, float scale,
                                             unsigned char* out) {
  return map_all(kind, scale, out);
}
#endif

}  // namespace detail
}  // namespace kelvo
#endif  // KELVOIMG_DERIV_AVX512
