// The AVX2 kernel of CDeriv: whole rows, 32 bytes (all three channels mixed)
// at a time, with a q-to-byte form per call that is proven equal to the
// definition before it is used.
#include "ops/deriv_forms.h"

#if KELVOIMG_DERIV_AVX2
#include <immintrin.h>

#include <cstdint>

namespace kelvo {
namespace detail {
namespace {

// Every byte of a row depends only on the source bytes at the same offset, 3
// to either side and one row above and below, so a row of pixels is one
// byte-wise stencil over a contiguous span and the channels need no care.
// The q-to-byte form of the call and its proof are in deriv_forms.

#define KELVO_AVX2 __attribute__((target("avx2"), always_inline)) inline

struct Regs {
  bool unit;        // signed kinds, scale +-1: the byte is q' + 128, saturated
  bool negate, clamp, pre, post_shift;
  __m256i n_max;
  __m256i mul;
  __m128i shift;
  __m128i post;
  __m256i sign;     // +1, or -1 for a negative scale
  __m256 scale;     // magnitudes
  __m256d scale_d;
  DerivMagMode mode;
  const int* thresholds;
  int exceptions;
  const int* exception_m;
  const unsigned char* exception_byte;
};

KELVO_AVX2 __m256i load(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
KELVO_AVX2 __m256i lo16(__m256i v) { return _mm256_unpacklo_epi8(v, _mm256_setzero_si256()); }
KELVO_AVX2 __m256i hi16(__m256i v) { return _mm256_unpackhi_epi8(v, _mm256_setzero_si256()); }

// The steps that a form leaves out (no clamp, no shift, no post) are skipped
// by call-invariant branches.
KELVO_AVX2 __m256i signed_bytes16(__m256i q, const Regs& r) {
  const __m256i k128 = _mm256_set1_epi16(128);
  if (r.unit) return _mm256_add_epi16(_mm256_sign_epi16(q, r.sign), k128);
  __m256i n = _mm256_abs_epi16(q);
  if (r.clamp) n = _mm256_min_epu16(n, r.n_max);
  if (r.pre) n = _mm256_sll_epi16(n, r.shift);
  __m256i t = _mm256_mulhi_epu16(n, r.mul);
  if (r.post_shift) t = _mm256_srl_epi16(t, r.post);
  // sign(q') * t: q' = -q for a negative scale.
  t = _mm256_sign_epi16(t, q);
  return r.negate ? _mm256_sub_epi16(k128, t) : _mm256_add_epi16(k128, t);
}

// MagSqr's v (-2^31..255; the packs need 0..255) of 8 lanes, in double.
KELVO_AVX2 __m256i magsqr_bytes32(__m256i m, const Regs& r) {
  const __m256d big = _mm256_set1_pd(256.0);
  // min(256, p) keeps a NaN p: vminpd returns its second operand then.
  const __m256d p0 = _mm256_min_pd(big, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(m)), r.scale_d));
  const __m256d p1 = _mm256_min_pd(big, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(m, 1)), r.scale_d));
  const __m256i v = _mm256_set_m128i(_mm256_cvttpd_epi32(p1), _mm256_cvttpd_epi32(p0));
  return _mm256_and_si256(_mm256_min_epi32(v, _mm256_set1_epi32(255)), _mm256_set1_epi32(255));
}

// v replaced by the listed exceptions' bytes where m is one of them.
KELVO_AVX2 __m256i apply_exceptions(__m256i v, __m256i m, const Regs& r) {
  for (int e = 0; e < r.exceptions; ++e) {
    const __m256i hit = _mm256_cmpeq_epi32(m, _mm256_set1_epi32(r.exception_m[e]));
    v = _mm256_blendv_epi8(v, _mm256_set1_epi32(r.exception_byte[e]), hit);
  }
  return v;
}

// MagSqr's v (0..256) of 8 lanes; the caller has set rounding toward zero.
KELVO_AVX2 __m256i magsqr_rz_bytes32(__m256i m, const Regs& r) {
  const __m256 y = _mm256_mul_ps(_mm256_cvtepi32_ps(m), r.scale);
  return _mm256_cvttps_epi32(_mm256_min_ps(y, _mm256_set1_ps(256.0f)));
}

// Mag's v (0..256) of 8 lanes.
KELVO_AVX2 __m256i mag_bytes32(__m256i m, const Regs& r) {
  const __m256 y = _mm256_mul_ps(_mm256_sqrt_ps(_mm256_cvtepi32_ps(m)), r.scale);
  __m256i v = _mm256_cvttps_epi32(_mm256_min_ps(y, _mm256_set1_ps(256.0f)));
  v = apply_exceptions(v, m, r);
  if (r.mode == DerivMagMode::kRecheckNear) {
    const __m256 k = _mm256_round_ps(y, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 dist = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(y, k));
    const __m256 near = _mm256_and_ps(
        _mm256_cmp_ps(dist, _mm256_mul_ps(y, _mm256_set1_ps(0x1p-20f)), _CMP_LE_OQ),
        _mm256_and_ps(_mm256_cmp_ps(k, _mm256_set1_ps(1.0f), _CMP_GE_OQ),
                      _mm256_cmp_ps(k, _mm256_set1_ps(255.0f), _CMP_LE_OQ)));
    if (_mm256_movemask_ps(near)) {
      // There the byte is k or k - 1, and it is k exactly from m = T[k] on.
      const __m256i ki = _mm256_cvtps_epi32(k);
      const __m256i mask = _mm256_castps_si256(near);
      const __m256i t = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), r.thresholds,
                                                    ki, mask, 4);
      const __m256i exact = _mm256_add_epi32(ki, _mm256_cmpgt_epi32(t, m));
      v = _mm256_blendv_epi8(v, exact, mask);
    }
  }
  return v;
}

template <KelvoImgDeriv kind>
KELVO_AVX2 __m256i magnitude_bytes32(__m256i m, const Regs& r) {
  if constexpr (kind == DerivMag) return mag_bytes32(m, r);
  if (r.mode == DerivMagMode::kDouble) return magsqr_bytes32(m, r);
  return magsqr_rz_bytes32(m, r);
}

// The 32 bytes at p's offset. Unpacking, madd and packing all stay within
// 128-bit lanes, so the final packs put every byte back in its place.
template <KelvoImgDeriv kind>
KELVO_AVX2 __m256i chunk(const unsigned char* p, ptrdiff_t stride, const Regs& r) {
  if constexpr (kind == DerivDx || kind == DerivDy) {
    const ptrdiff_t off = kind == DerivDx ? 3 : stride;
    const __m256i a = load(p + off), b = load(p - off);
    const __m256i ql = _mm256_sub_epi16(lo16(a), lo16(b));
    const __m256i qh = _mm256_sub_epi16(hi16(a), hi16(b));
    return _mm256_packus_epi16(signed_bytes16(ql, r), signed_bytes16(qh, r));
  } else if constexpr (kind == DerivLap) {
    const __m256i c = load(p), w = load(p - 3), e = load(p + 3);
    const __m256i n = load(p - stride), s = load(p + stride);
    // 4 * 255 = 1020 and four neighbours of at most 255: within int16.
    __m256i ql = _mm256_slli_epi16(lo16(c), 2), qh = _mm256_slli_epi16(hi16(c), 2);
    ql = _mm256_sub_epi16(ql, _mm256_add_epi16(_mm256_add_epi16(lo16(w), lo16(e)),
                                               _mm256_add_epi16(lo16(n), lo16(s))));
    qh = _mm256_sub_epi16(qh, _mm256_add_epi16(_mm256_add_epi16(hi16(w), hi16(e)),
                                               _mm256_add_epi16(hi16(n), hi16(s))));
    return _mm256_packus_epi16(signed_bytes16(ql, r), signed_bytes16(qh, r));
  } else {
    const __m256i w = load(p - 3), e = load(p + 3);
    const __m256i n = load(p - stride), s = load(p + stride);
    const __m256i dxl = _mm256_sub_epi16(lo16(e), lo16(w));
    const __m256i dxh = _mm256_sub_epi16(hi16(e), hi16(w));
    const __m256i dyl = _mm256_sub_epi16(lo16(s), lo16(n));
    const __m256i dyh = _mm256_sub_epi16(hi16(s), hi16(n));
    // madd of interleaved (dx, dy) pairs: dx^2 + dy^2 <= 130050 in int32.
    const __m256i p0 = _mm256_unpacklo_epi16(dxl, dyl), p1 = _mm256_unpackhi_epi16(dxl, dyl);
    const __m256i p2 = _mm256_unpacklo_epi16(dxh, dyh), p3 = _mm256_unpackhi_epi16(dxh, dyh);
    const __m256i v0 = magnitude_bytes32<kind>(_mm256_madd_epi16(p0, p0), r);
    const __m256i v1 = magnitude_bytes32<kind>(_mm256_madd_epi16(p1, p1), r);
    const __m256i v2 = magnitude_bytes32<kind>(_mm256_madd_epi16(p2, p2), r);
    const __m256i v3 = magnitude_bytes32<kind>(_mm256_madd_epi16(p3, p3), r);
    // v in 0..256; the saturating packs turn 256 into 255 and keep 0..255.
    return _mm256_packus_epi16(_mm256_packus_epi32(v0, v1), _mm256_packus_epi32(v2, v3));
  }
}

// Bytes 0..n-1 of a span (n >= 32) from the source bytes around s. For a
// step of k pixels in x only the bytes with keep[(offset) mod 3k] set are
// grid bytes: the others are read from d and stored back unchanged (a blend
// of each chunk), so the grid is computed in place at the cost of a whole
// span. The last chunk is moved back to end at n: it rewrites a few bytes
// with the same values and reads nothing beyond the span's neighbours.
template <KelvoImgDeriv kind, bool blend>
KELVO_AVX2 void put(const unsigned char* s, ptrdiff_t stride, unsigned char* d, ptrdiff_t i,
                    const Regs& r, __m256i keep) {
  __m256i v = chunk<kind>(s + i, stride, r);
  __m256i* to = reinterpret_cast<__m256i*>(d + i);
  if constexpr (blend) v = _mm256_blendv_epi8(_mm256_loadu_si256(to), v, keep);
  _mm256_storeu_si256(to, v);
}

template <KelvoImgDeriv kind, bool blend>
KELVO_AVX2 void span(const unsigned char* s, ptrdiff_t stride, unsigned char* d, ptrdiff_t n,
                     const Regs& r, const __m256i* keep, ptrdiff_t period) {
  ptrdiff_t i = 0, o = 0;  // o = i mod period
  for (; i + 32 <= n; i += 32) {
    deriv_prefetch(s, i + kDerivPrefetchBytes);
    if constexpr (kind != DerivDx) {
      deriv_prefetch(s, i + kDerivPrefetchBytes - stride);
      deriv_prefetch(s, i + kDerivPrefetchBytes + stride);
    }
    deriv_prefetch(d, i + kDerivPrefetchBytes);
    put<kind, blend>(s, stride, d, i, r, keep[o]);
    o += 32 % period;
    if (o >= period) o -= period;
  }
  if (i < n) put<kind, blend>(s, stride, d, n - 32, r, keep[(n - 32) % period]);
}

constexpr ptrdiff_t kMinSpanPixels = 11;  // 33 bytes: one whole chunk

// Kept out of line so that no float operation of the rows moves across the
// caller's change of the rounding mode.
template <KelvoImgDeriv kind>
__attribute__((target("avx2"), noinline)) void rows(const DerivGrid& g, const Regs& regs) {
  const Regs r = regs;  // a local copy stays in registers across the stores
  // keep[o]: which bytes of a chunk at span offset o (mod 3 * step) are grid
  // bytes, those of every step-th pixel.
  const ptrdiff_t period = 3 * g.step_x;
  __m256i keep[3 * kDerivMaxBlendStep];
  if (g.step_x > 1) deriv_keep_bytes(g.step_x, 32, reinterpret_cast<unsigned char*>(keep));
  const ptrdiff_t n = ((g.cols - 1) * g.step_x + 1) * 3;
  for (ptrdiff_t j = 0; j < g.rows; ++j) {
    const unsigned char* s =
        g.src + (g.src_row0 + j * g.step_y) * g.stride + g.src_col0 * 3;
    unsigned char* d = g.dst + (g.dst_row0 + j * g.step_y) * g.stride + g.dst_col0 * 3;
    if (g.step_x == 1) {
      span<kind, false>(s, g.stride, d, n, r, keep, period);
    } else {
      span<kind, true>(s, g.stride, d, n, r, keep, period);
    }
  }
}

// The form for the call in registers; false when there is none.
__attribute__((target("avx2"))) bool make_regs(KelvoImgDeriv kind, float scale,
                                               DerivForm* form, Regs* r) {
  if (!prepare_deriv_form(kind, scale, form)) return false;
  r->unit = scale == 1.0f || scale == -1.0f;
  r->negate = form->negate;
  r->clamp = form->n_max < deriv_q_max(kind);
  r->pre = form->shift != 0;
  r->post_shift = form->post != 0;
  r->n_max = _mm256_set1_epi16(static_cast<short>(form->n_max));
  r->mul = _mm256_set1_epi16(static_cast<short>(form->mul));
  r->shift = _mm_cvtsi32_si128(form->shift);
  r->post = _mm_cvtsi32_si128(form->post);
  r->sign = _mm256_set1_epi16(form->negate ? -1 : 1);
  r->scale = _mm256_set1_ps(scale);
  r->scale_d = _mm256_set1_pd(scale);
  r->mode = form->mode;
  r->thresholds = form->thresholds;
  r->exceptions = form->exceptions;
  r->exception_m = form->exception_m;
  r->exception_byte = form->exception_byte;
  return true;
}

#ifdef KELVOIMG_TESTING
// Every q of the kind through the vector form: out[q - q_min].
template <KelvoImgDeriv kind>
__attribute__((target("avx2"), noinline)) void map_all(const Regs& r, unsigned char* out) {
  const int q_min = deriv_q_min(kind), q_max = deriv_q_max(kind);
  constexpr bool is_signed = kind == DerivDx || kind == DerivDy || kind == DerivLap;
  constexpr int lanes = is_signed ? 16 : 8;
  alignas(32) short q16[16];
  alignas(32) int q32[8];
  alignas(32) unsigned char bytes[32];
  for (int q0 = q_min; q0 <= q_max; q0 += lanes) {
    for (int i = 0; i < lanes; ++i) {
      const int q = q0 + i <= q_max ? q0 + i : q_max;
      if constexpr (is_signed) q16[i] = static_cast<short>(q);
      else q32[i] = q;
    }
    // The same saturating packs as the rows: lane half 0 lands in bytes
    // 0.., half 1 in bytes 16...
    __m256i v;
    if constexpr (is_signed) {
      const __m256i t =
          signed_bytes16(_mm256_load_si256(reinterpret_cast<const __m256i*>(q16)), r);
      v = _mm256_packus_epi16(t, t);
    } else {
      const __m256i t = magnitude_bytes32<kind>(
          _mm256_load_si256(reinterpret_cast<const __m256i*>(q32)), r);
      const __m256i w = _mm256_packus_epi32(t, t);
      v = _mm256_packus_epi16(w, w);
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), v);
    const int half = lanes / 2;
    for (int i = 0; i < lanes && q0 + i <= q_max; ++i) {
      out[q0 + i - q_min] = bytes[i < half ? i : 16 + i - half];
    }
  }
}

#endif

}  // namespace

__attribute__((target("avx2"))) bool deriv_rows_avx2(const DerivGrid& g,
                                                     const DerivMap& map) {
  const ptrdiff_t span_pixels = (g.cols - 1) * g.step_x + 1;
  if (g.step_x > kDerivMaxBlendStep || span_pixels < kMinSpanPixels) return false;
  DerivForm form;
  Regs r;
  if (!make_regs(map.kind, map.scale, &form, &r)) return false;
  const DerivRoundingScope rounding(r.mode == DerivMagMode::kRoundToZero);
  with_kind(map.kind, [&](auto k) { rows<decltype(k)::value>(g, r); });
  return true;
}

#ifdef KELVOIMG_TESTING
__attribute__((target("avx2"))) bool deriv_avx2_map_all(KelvoImgDeriv kind, float scale,
                                                        unsigned char* out) {
  DerivForm form;
  Regs r;
  if (!make_regs(kind, scale, &form, &r)) return false;
  const DerivRoundingScope rounding(r.mode == DerivMagMode::kRoundToZero);
  with_kind(kind, [&](auto k) { map_all<decltype(k)::value>(r, out); });
  return true;
}
#endif

}  // namespace detail
}  // namespace kelvo
#endif  // KELVOIMG_DERIV_AVX2
