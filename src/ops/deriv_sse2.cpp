// The SSE2 kernel of CDeriv, for x86-64 CPUs without AVX2: whole rows, 16
// bytes (all three channels mixed) at a time, with the same per-call forms
// and the same row code (deriv_rows_isa.h) as the AVX2 kernel. SSE2 is part
// of every x86-64 CPU, so this code needs no run-time check; it uses no later
// instruction set. In WebAssembly built with SIMD the intrinsics compile to
// its 128-bit vectors; there the shifts by a count and the float-to-int
// conversions use WebAssembly's own forms (see below).
#include "ops/deriv_forms.h"

#if KELVOIMG_DERIV_SSE2
#include <emmintrin.h>

#include <cstdint>

#define KELVO_DERIV_TARGET
#define KELVO_DERIV_INLINE __attribute__((always_inline)) inline

namespace kelvo {
namespace detail {
namespace {

// SSE2 lacks a few of the instructions that the AVX2 kernel uses; each is
// replaced by a sequence with the same result on the lanes' ranges:
//   abs and sign (SSSE3): with s = q >> 15 (all ones for q < 0), |q| and
//     sign(q) * t are (q ^ s) - s and (t ^ s) - s; the latter differs from
//     vpsignw only for q = 0, where t = 0 anyway (n = 0);
//   the unsigned 16-bit min (SSE4.1): n and n_max lie in 0..1020, where the
//     signed min agrees;
//   byte multiply-adds (SSSE3): widened 16-bit products;
//   min(v, 255) in 32 bits (SSE4.1): v <= 256, so v + (v == 256 ? -1 : 0);
//   byte blends (SSE4.1): and, andnot, or with a full compare mask;
//   rounding to the nearest integer (SSE4.1): trunc(y + 0.5) for y >= 0,
//     exact for y below 2^22;
//   the gather of the thresholds (AVX2): the few lanes that need one are
//     looked up one by one.
struct Isa {
  static constexpr bool kByteMadd = false;
  static constexpr int kBytes = 16;
  using V = __m128i;
  using F = __m128;
  using D = __m128d;
#ifdef __wasm_simd128__
  // WebAssembly shifts by a scalar count; the emulated SSE2 shift by a
  // vector count goes through a compare and a select for every call.
  using Count = int;
#else
  using Count = __m128i;
#endif

  KELVO_DERIV_INLINE static V load(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  KELVO_DERIV_INLINE static void store(unsigned char* p, V v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  }
  // p aligned to kBytes.
  KELVO_DERIV_INLINE static void stream(unsigned char* p, V v) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
  }
  KELVO_DERIV_INLINE static void fence() { _mm_sfence(); }
  KELVO_DERIV_INLINE static V choose(V mask, V a, V b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
  }
  KELVO_DERIV_INLINE static V lo16(V v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
  KELVO_DERIV_INLINE static V hi16(V v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }
  KELVO_DERIV_INLINE static V add16(V a, V b) { return _mm_add_epi16(a, b); }
  KELVO_DERIV_INLINE static V sub16(V a, V b) { return _mm_sub_epi16(a, b); }
  template <int k>
  KELVO_DERIV_INLINE static V slli16(V a) {
    return _mm_slli_epi16(a, k);
  }
#ifdef __wasm_simd128__
  // Counts are 0..15 here. Clang 14 moves the splat of a count out of the
  // loop, after which WebAssembly's instruction selection, which sees one
  // block at a time, finds no shift by one count and shifts lane by lane (a
  // third of the speed); the empty asm makes the count a new value at each
  // shift.
  KELVO_DERIV_INLINE static V sll16(V a, Count n) {
    __asm__("" : "+r"(n));
    return wasm_i16x8_shl(a, n);
  }
  KELVO_DERIV_INLINE static V srl16(V a, Count n) {
    __asm__("" : "+r"(n));
    return wasm_u16x8_shr(a, n);
  }
#else
  KELVO_DERIV_INLINE static V sll16(V a, Count n) { return _mm_sll_epi16(a, n); }
  KELVO_DERIV_INLINE static V srl16(V a, Count n) { return _mm_srl_epi16(a, n); }
#endif
  KELVO_DERIV_INLINE static V mulhi_u16(V a, V b) { return _mm_mulhi_epu16(a, b); }
  KELVO_DERIV_INLINE static V abs16(V q) {
    const V s = _mm_srai_epi16(q, 15);
    return _mm_sub_epi16(_mm_xor_si128(q, s), s);
  }
  KELVO_DERIV_INLINE static V sign16(V t, V q) {
    const V s = _mm_srai_epi16(q, 15);
    return _mm_sub_epi16(_mm_xor_si128(t, s), s);
  }
  KELVO_DERIV_INLINE static V min_u16(V a, V b) { return _mm_min_epi16(a, b); }
  KELVO_DERIV_INLINE static V packus16(V a, V b) { return _mm_packus_epi16(a, b); }
  KELVO_DERIV_INLINE static V packs32(V a, V b) { return _mm_packs_epi32(a, b); }
  KELVO_DERIV_INLINE static V unpacklo8(V a, V b) { return _mm_unpacklo_epi8(a, b); }
  KELVO_DERIV_INLINE static V unpackhi8(V a, V b) { return _mm_unpackhi_epi8(a, b); }
  KELVO_DERIV_INLINE static V madd16(V a, V b) { return _mm_madd_epi16(a, b); }
  KELVO_DERIV_INLINE static V absdiff_u8(V a, V b) {
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
  }
  KELVO_DERIV_INLINE static V min_u8(V a, V b) { return _mm_min_epu8(a, b); }
  KELVO_DERIV_INLINE static V small_squares(V a, V b) {
    const V al = lo16(a), ah = hi16(a), bl = lo16(b), bh = hi16(b);
    return _mm_packus_epi16(_mm_add_epi16(_mm_mullo_epi16(al, al), _mm_mullo_epi16(bl, bl)),
                            _mm_add_epi16(_mm_mullo_epi16(ah, ah), _mm_mullo_epi16(bh, bh)));
  }
  KELVO_DERIV_INLINE static V xor8(V a, V b) { return _mm_xor_si128(a, b); }
  KELVO_DERIV_INLINE static V subs_s8(V a, V b) { return _mm_subs_epi8(a, b); }
  // The pair's bytes apart as 16-bit lanes, times the sign-extended weights.
  KELVO_DERIV_INLINE static V madd_u8s8(V pairs, V weights) {
    const V a = _mm_and_si128(pairs, _mm_set1_epi16(255)), b = _mm_srli_epi16(pairs, 8);
    const V wa = _mm_srai_epi16(_mm_slli_epi16(weights, 8), 8), wb = _mm_srai_epi16(weights, 8);
    return _mm_add_epi16(_mm_mullo_epi16(a, wa), _mm_mullo_epi16(b, wb));
  }
  KELVO_DERIV_INLINE static V set1_pair8(int wa, int wb) {
    return _mm_set1_epi16(static_cast<short>((wa & 255) | (wb & 255) << 8));
  }
  KELVO_DERIV_INLINE static V set1_8(int n) { return _mm_set1_epi8(static_cast<char>(n)); }
  KELVO_DERIV_INLINE static V set1_16(int n) { return _mm_set1_epi16(static_cast<short>(n)); }
  KELVO_DERIV_INLINE static V set1_32(int n) { return _mm_set1_epi32(n); }
  KELVO_DERIV_INLINE static F set1_ps(float x) { return _mm_set1_ps(x); }
  KELVO_DERIV_INLINE static D set1_pd(double x) { return _mm_set1_pd(x); }
  KELVO_DERIV_INLINE static F cvt_ps(V a) { return _mm_cvtepi32_ps(a); }
#ifdef __wasm_simd128__
  KELVO_DERIV_INLINE static Count count(int n) { return n; }
  // WebAssembly's conversions saturate (NaN gives 0) where cvttps and
  // cvttpd give INT_MIN; the emulation of those is a loop of lanes. The
  // lanes converted here hold 0..256 or, in recheck_near, a value whose
  // integer is checked to lie in 1..255; in magsqr_double a NaN or a p
  // below -2^31 gives 0 or INT_MIN, whose low byte is 0 either way.
  KELVO_DERIV_INLINE static V cvtt(F a) { return wasm_i32x4_trunc_sat_f32x4(a); }
  KELVO_DERIV_INLINE static V cvtt_pd(D a) { return wasm_i32x4_trunc_sat_f64x2_zero(a); }
  // The saturating conversion takes eight x86 instructions in the engines;
  // for lanes in 0..2^23 the floor plus 2^23 holds the integer in the low
  // bits of its float (one ulp is 1 there), taken out by an integer subtract.
  KELVO_DERIV_INLINE static V trunc_small(F a) {
    const v128_t k = wasm_f32x4_add(wasm_f32x4_floor(static_cast<v128_t>(a)),
                                    wasm_f32x4_splat(0x1p23f));
    return static_cast<V>(wasm_i32x4_sub(k, wasm_i32x4_splat(0x4B000000)));
  }
#else
  KELVO_DERIV_INLINE static V trunc_small(F a) { return cvtt(a); }
  KELVO_DERIV_INLINE static Count count(int n) { return _mm_cvtsi32_si128(n); }
  KELVO_DERIV_INLINE static V cvtt(F a) { return _mm_cvttps_epi32(a); }
  KELVO_DERIV_INLINE static V cvtt_pd(D a) { return _mm_cvttpd_epi32(a); }
#endif
  KELVO_DERIV_INLINE static F mul_ps(F a, F b) { return _mm_mul_ps(a, b); }
  KELVO_DERIV_INLINE static F min_ps(F a, F b) { return _mm_min_ps(a, b); }
  KELVO_DERIV_INLINE static F sqrt_ps(F a) { return _mm_sqrt_ps(a); }
  KELVO_DERIV_INLINE static V cmpeq32(V a, V b) { return _mm_cmpeq_epi32(a, b); }

  // MagSqr's byte (0..255) of 4 lanes, in double.
  KELVO_DERIV_INLINE static V magsqr_double(V m, D scale) {
    const D big = _mm_set1_pd(256.0);
    // min(256, p) keeps a NaN p: minpd returns its second operand then.
    const D p0 = _mm_min_pd(big, _mm_mul_pd(_mm_cvtepi32_pd(m), scale));
    const D p1 = _mm_min_pd(big, _mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(m, m)), scale));
    V v = _mm_unpacklo_epi64(cvtt_pd(p0), cvtt_pd(p1));
    v = _mm_add_epi32(v, _mm_cmpeq_epi32(v, _mm_set1_epi32(256)));
    return _mm_and_si128(v, _mm_set1_epi32(255));
  }

  // As the AVX2 kernel's, with y >= 0. Near an integer K (|y - K| <= y *
  // 2^-20 <= 2^-12 for K <= 255) y + 0.5 lies within 2^-12 + 2^-15 of K +
  // 0.5, so it truncates to K; a huge y gives INT_MIN, never near.
  KELVO_DERIV_INLINE static V recheck_near(F y, V v, V m, const int* thresholds) {
    const V ki = cvtt(_mm_add_ps(y, _mm_set1_ps(0.5f)));
    const F k = _mm_cvtepi32_ps(ki);
    const F dist = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_sub_ps(y, k));
    const F near = _mm_and_ps(
        _mm_cmple_ps(dist, _mm_mul_ps(y, _mm_set1_ps(0x1p-20f))),
        _mm_and_ps(_mm_cmpge_ps(k, _mm_set1_ps(1.0f)), _mm_cmple_ps(k, _mm_set1_ps(255.0f))));
    const int lanes = _mm_movemask_ps(near);
    if (!lanes) return v;
    alignas(16) int kv[4], mv[4], out[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(kv), ki);
    _mm_store_si128(reinterpret_cast<__m128i*>(mv), m);
    _mm_store_si128(reinterpret_cast<__m128i*>(out), v);
    for (int i = 0; i < 4; ++i) {
      if (lanes & (1 << i)) out[i] = kv[i] - (thresholds[kv[i]] > mv[i] ? 1 : 0);
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(out));
  }
};

#include "ops/deriv_rows_isa.h"

}  // namespace

bool deriv_rows_sse2(const DerivGrid& g, const DerivMap& map) { return run_rows(g, map); }

#ifdef KELVOIMG_TESTING
bool deriv_sse2_map_all(KelvoImgDeriv kind, float scale, unsigned char* out) {
  return map_all(kind, scale, out);
}
#endif

}  // namespace detail
}  // namespace kelvo
#endif  // KELVOIMG_DERIV_SSE2
