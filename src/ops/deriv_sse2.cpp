// The SSE2 kernel of CDeriv, for x86-64 CPUs without AVX2: whole rows, 16
// bytes (all three channels mixed) at a time, with the same per-call forms
// as the AVX2 kernel (deriv_forms), proven equal to the definition before
// use; at scale 1 Mag takes half its lanes from a table of the definition.
// SSE2 is part of every x86-64 CPU, so this code needs no target attribute
// and no run-time check; it uses no later instruction set.
#include "ops/deriv_forms.h"

#if KELVOIMG_DERIV_SSE2
#include <emmintrin.h>

#include <cstdint>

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
//   the unsigned 32-to-16 pack (SSE4.1): the magnitudes' v lie in 0..256
//     (0..130050 on the scale 1 short cuts below), where the signed pack and
//     then the unsigned one give min(v, 255), the byte, as well;
//   min(v, 255) in 32 bits (SSE4.1): v <= 256, so v + (v == 256 ? -1 : 0);
//   byte blends (SSE4.1): and, andnot, or with a full compare mask;
//   rounding to the nearest integer (SSE4.1): trunc(y + 0.5) for y >= 0,
//     which is the nearest integer K wherever |y - K| <= 2^-12 (below);
//   the gather of the thresholds (AVX2): the few lanes that need one are
//     looked up one by one.

#define KELVO_SSE2 __attribute__((always_inline)) inline

struct Regs {
  // Scale +-1 (signed kinds): the byte is q' + 128, saturated. Scale 1
  // (magnitudes): v is m itself for MagSqr, trunc(sqrtf(m)) for Mag when its
  // form has no exceptions.
  bool unit;
  bool negate, clamp, pre, post_shift;
  __m128i n_max;
  __m128i mul;
  __m128i shift;
  __m128i post;
  __m128 scale;  // magnitudes
  __m128d scale_d;
  DerivMagMode mode;
  const int* thresholds;
  const unsigned char* mag_unit_table;  // Mag, unit: the byte of every m
  int exceptions;
  const int* exception_m;
  const unsigned char* exception_byte;
};

KELVO_SSE2 __m128i load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
KELVO_SSE2 __m128i lo16(__m128i v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
KELVO_SSE2 __m128i hi16(__m128i v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }

// mask ? a : b, for a mask of whole lanes or bytes of ones and zeros.
KELVO_SSE2 __m128i choose(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

KELVO_SSE2 __m128i signed_bytes16(__m128i q, const Regs& r) {
  const __m128i k128 = _mm_set1_epi16(128);
  if (r.unit) return _mm_add_epi16(r.negate ? _mm_sub_epi16(_mm_setzero_si128(), q) : q, k128);
  const __m128i s = _mm_srai_epi16(q, 15);
  __m128i n = _mm_sub_epi16(_mm_xor_si128(q, s), s);
  if (r.clamp) n = _mm_min_epi16(n, r.n_max);
  if (r.pre) n = _mm_sll_epi16(n, r.shift);
  __m128i t = _mm_mulhi_epu16(n, r.mul);
  if (r.post_shift) t = _mm_srl_epi16(t, r.post);
  // sign(q') * t: q' = -q for a negative scale.
  t = _mm_sub_epi16(_mm_xor_si128(t, s), s);
  return r.negate ? _mm_sub_epi16(k128, t) : _mm_add_epi16(k128, t);
}

// MagSqr's v (-2^31..255; the packs need 0..255) of 4 lanes, in double.
KELVO_SSE2 __m128i magsqr_bytes32(__m128i m, const Regs& r) {
  const __m128d big = _mm_set1_pd(256.0);
  // min(256, p) keeps a NaN p: minpd returns its second operand then.
  const __m128d p0 = _mm_min_pd(big, _mm_mul_pd(_mm_cvtepi32_pd(m), r.scale_d));
  const __m128d p1 =
      _mm_min_pd(big, _mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(m, m)), r.scale_d));
  __m128i v = _mm_unpacklo_epi64(_mm_cvttpd_epi32(p0), _mm_cvttpd_epi32(p1));
  v = _mm_add_epi32(v, _mm_cmpeq_epi32(v, _mm_set1_epi32(256)));
  return _mm_and_si128(v, _mm_set1_epi32(255));
}

// MagSqr's v (0..256) of 4 lanes; the caller has set rounding toward zero.
KELVO_SSE2 __m128i magsqr_rz_bytes32(__m128i m, const Regs& r) {
  const __m128 y = _mm_mul_ps(_mm_cvtepi32_ps(m), r.scale);
  return _mm_cvttps_epi32(_mm_min_ps(y, _mm_set1_ps(256.0f)));
}

// Mag's v for a scale of 1 with no exceptions: trunc(sqrtf(m)), 0..360, the
// form with its product by 1 (exact) and its min (the packs saturate alike)
// left out.
KELVO_SSE2 __m128i mag_unit_bytes32(__m128i m) {
  return _mm_cvttps_epi32(_mm_sqrt_ps(_mm_cvtepi32_ps(m)));
}

// The byte of every m for Mag at scale 1, by the definition, built once.
const unsigned char* mag_unit_table() {
  static unsigned char table[kDerivMaxMagSqr + 1];
  static const bool built = [] {
    for (int m = 0; m <= kDerivMaxMagSqr; ++m) table[m] = deriv_byte(DerivMag, m, 1.0f);
    return true;
  }();
  (void)built;
  return table;
}

// The bytes of 8 lanes of m (two vectors) looked up one by one in t, as the
// low 8 bytes. The square roots bound Mag's time; this work goes to the
// integer units and the loads instead, in parallel with them.
KELVO_SSE2 __m128i look_up8(__m128i a, __m128i b, const unsigned char* t) {
  const uint64_t a0 = static_cast<uint64_t>(_mm_cvtsi128_si64(a));
  const uint64_t a1 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(a, a)));
  const uint64_t b0 = static_cast<uint64_t>(_mm_cvtsi128_si64(b));
  const uint64_t b1 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(b, b)));
  const auto at = [t](uint64_t pair, int high) -> uint64_t {
    return t[high ? pair >> 32 : pair & 0xffffffffu];
  };
  const uint64_t bytes = at(a0, 0) | at(a0, 1) << 8 | at(a1, 0) << 16 | at(a1, 1) << 24 |
                         at(b0, 0) << 32 | at(b0, 1) << 40 | at(b1, 0) << 48 |
                         at(b1, 1) << 56;
  return _mm_cvtsi64_si128(static_cast<long long>(bytes));
}

// Mag's v (0..256) of 4 lanes.
KELVO_SSE2 __m128i mag_bytes32(__m128i m, const Regs& r) {
  const __m128 y = _mm_mul_ps(_mm_sqrt_ps(_mm_cvtepi32_ps(m)), r.scale);
  __m128i v = _mm_cvttps_epi32(_mm_min_ps(y, _mm_set1_ps(256.0f)));
  for (int e = 0; e < r.exceptions; ++e) {
    const __m128i hit = _mm_cmpeq_epi32(m, _mm_set1_epi32(r.exception_m[e]));
    v = choose(hit, _mm_set1_epi32(r.exception_byte[e]), v);
  }
  if (r.mode == DerivMagMode::kRecheckNear) {
    // y >= 0. Near an integer K (|y - K| <= y * 2^-20 <= 2^-12 for K <= 255)
    // y + 0.5 lies within 2^-12 + 2^-15 (one rounding, values below 512) of
    // K + 0.5, so it truncates to K; a huge y gives INT_MIN, never near.
    const __m128i ki = _mm_cvttps_epi32(_mm_add_ps(y, _mm_set1_ps(0.5f)));
    const __m128 k = _mm_cvtepi32_ps(ki);
    const __m128 dist = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_sub_ps(y, k));
    const __m128 near = _mm_and_ps(
        _mm_cmple_ps(dist, _mm_mul_ps(y, _mm_set1_ps(0x1p-20f))),
        _mm_and_ps(_mm_cmpge_ps(k, _mm_set1_ps(1.0f)), _mm_cmple_ps(k, _mm_set1_ps(255.0f))));
    const int lanes = _mm_movemask_ps(near);
    if (lanes) {
      // There the byte is k or k - 1, and it is k exactly from m = T[k] on.
      alignas(16) int kv[4], mv[4], out[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(kv), ki);
      _mm_store_si128(reinterpret_cast<__m128i*>(mv), m);
      _mm_store_si128(reinterpret_cast<__m128i*>(out), v);
      for (int i = 0; i < 4; ++i) {
        if (lanes & (1 << i)) out[i] = kv[i] - (r.thresholds[kv[i]] > mv[i] ? 1 : 0);
      }
      v = _mm_load_si128(reinterpret_cast<const __m128i*>(out));
    }
  }
  return v;
}

// The magnitudes' v of 4 lanes, 0..130050: the packs saturate it to a byte.
// unit: r.unit, chosen once per call.
template <KelvoImgDeriv kind, bool unit>
KELVO_SSE2 __m128i magnitude_bytes32(__m128i m, const Regs& r) {
  if constexpr (kind == DerivMag) {
    if constexpr (unit) return mag_unit_bytes32(m);
    return mag_bytes32(m, r);
  }
  // Scale 1: p = m exactly, so v = m (the float steps give m as well).
  if constexpr (unit) return m;
  if (r.mode == DerivMagMode::kDouble) return magsqr_bytes32(m, r);
  return magsqr_rz_bytes32(m, r);
}

// The 16 bytes at p's offset.
template <KelvoImgDeriv kind, bool unit>
KELVO_SSE2 __m128i chunk(const unsigned char* p, ptrdiff_t stride, const Regs& r) {
  if constexpr (kind == DerivDx || kind == DerivDy) {
    const ptrdiff_t off = kind == DerivDx ? 3 : stride;
    const __m128i a = load(p + off), b = load(p - off);
    const __m128i ql = _mm_sub_epi16(lo16(a), lo16(b));
    const __m128i qh = _mm_sub_epi16(hi16(a), hi16(b));
    return _mm_packus_epi16(signed_bytes16(ql, r), signed_bytes16(qh, r));
  } else if constexpr (kind == DerivLap) {
    const __m128i c = load(p), w = load(p - 3), e = load(p + 3);
    const __m128i n = load(p - stride), s = load(p + stride);
    // 4 * 255 = 1020 and four neighbours of at most 255: within int16.
    const __m128i sl = _mm_add_epi16(_mm_add_epi16(lo16(w), lo16(e)),
                                     _mm_add_epi16(lo16(n), lo16(s)));
    const __m128i sh = _mm_add_epi16(_mm_add_epi16(hi16(w), hi16(e)),
                                     _mm_add_epi16(hi16(n), hi16(s)));
    const __m128i ql = _mm_sub_epi16(_mm_slli_epi16(lo16(c), 2), sl);
    const __m128i qh = _mm_sub_epi16(_mm_slli_epi16(hi16(c), 2), sh);
    return _mm_packus_epi16(signed_bytes16(ql, r), signed_bytes16(qh, r));
  } else {
    const __m128i w = load(p - 3), e = load(p + 3);
    const __m128i n = load(p - stride), s = load(p + stride);
    const __m128i dxl = _mm_sub_epi16(lo16(e), lo16(w)), dxh = _mm_sub_epi16(hi16(e), hi16(w));
    const __m128i dyl = _mm_sub_epi16(lo16(s), lo16(n)), dyh = _mm_sub_epi16(hi16(s), hi16(n));
    // madd of interleaved (dx, dy) pairs: dx^2 + dy^2 <= 130050 in int32.
    const __m128i p0 = _mm_unpacklo_epi16(dxl, dyl), p1 = _mm_unpackhi_epi16(dxl, dyl);
    const __m128i p2 = _mm_unpacklo_epi16(dxh, dyh), p3 = _mm_unpackhi_epi16(dxh, dyh);
    if constexpr (kind == DerivMag && unit) {
      // Half the lanes by square roots, half by the table.
      const __m128i v0 = mag_unit_bytes32(_mm_madd_epi16(p0, p0));
      const __m128i v1 = mag_unit_bytes32(_mm_madd_epi16(p1, p1));
      const __m128i lo = _mm_packus_epi16(_mm_packs_epi32(v0, v1), _mm_setzero_si128());
      return _mm_unpacklo_epi64(
          lo, look_up8(_mm_madd_epi16(p2, p2), _mm_madd_epi16(p3, p3), r.mag_unit_table));
    }
    const __m128i v0 = magnitude_bytes32<kind, unit>(_mm_madd_epi16(p0, p0), r);
    const __m128i v1 = magnitude_bytes32<kind, unit>(_mm_madd_epi16(p1, p1), r);
    const __m128i v2 = magnitude_bytes32<kind, unit>(_mm_madd_epi16(p2, p2), r);
    const __m128i v3 = magnitude_bytes32<kind, unit>(_mm_madd_epi16(p3, p3), r);
    // v in 0..130050: the signed pack gives min(v, 32767), the unsigned one
    // min(v, 255), the byte.
    return _mm_packus_epi16(_mm_packs_epi32(v0, v1), _mm_packs_epi32(v2, v3));
  }
}

// Bytes i..i+15 of a span; with blend, only those whose keep byte is set
// change (the grid bytes of a step above 1).
template <KelvoImgDeriv kind, bool blend, bool unit>
KELVO_SSE2 void put(const unsigned char* s, ptrdiff_t stride, unsigned char* d, ptrdiff_t i,
                    const Regs& r, __m128i keep) {
  __m128i v = chunk<kind, unit>(s + i, stride, r);
  __m128i* to = reinterpret_cast<__m128i*>(d + i);
  if constexpr (blend) v = choose(keep, v, _mm_loadu_si128(to));
  _mm_storeu_si128(to, v);
}

// Bytes 0..n-1 of a span (n >= 16) from the source bytes around s, as the
// AVX2 kernel does it: two chunks per step of the loop (one prefetch per
// stream and 32 bytes), then one more chunk, and the last chunk moved back
// to end at n (it rewrites a few bytes with the same values and reads
// nothing beyond the span's neighbours).
template <KelvoImgDeriv kind, bool blend, bool unit>
KELVO_SSE2 void span(const unsigned char* s, ptrdiff_t stride, unsigned char* d, ptrdiff_t n,
                     const Regs& r, const __m128i* keep, ptrdiff_t period) {
  ptrdiff_t i = 0, o = 0;  // o = i mod period
  const ptrdiff_t o16 = 16 % period, o32 = 32 % period;
  for (; i + 32 <= n; i += 32) {
    deriv_prefetch(s, i + kDerivPrefetchBytes);
    if constexpr (kind != DerivDx) {
      deriv_prefetch(s, i + kDerivPrefetchBytes - stride);
      deriv_prefetch(s, i + kDerivPrefetchBytes + stride);
    }
    deriv_prefetch(d, i + kDerivPrefetchBytes);
    put<kind, blend, unit>(s, stride, d, i, r, keep[o]);
    const ptrdiff_t o1 = o + o16 >= period ? o + o16 - period : o + o16;
    put<kind, blend, unit>(s, stride, d, i + 16, r, keep[o1]);
    o += o32;
    if (o >= period) o -= period;
  }
  if (i + 16 <= n) {
    put<kind, blend, unit>(s, stride, d, i, r, keep[o]);
    i += 16;
  }
  if (i < n) put<kind, blend, unit>(s, stride, d, n - 16, r, keep[(n - 16) % period]);
}

constexpr ptrdiff_t kMinSpanPixels = 6;  // 18 bytes: one whole chunk

// Kept out of line so that no float operation of the rows moves across the
// caller's change of the rounding mode.
template <KelvoImgDeriv kind>
__attribute__((noinline)) void rows(const DerivGrid& g, const Regs& regs) {
  const Regs r = regs;  // a local copy stays in registers across the stores
  const bool unit = r.unit && (kind == DerivMagSqr || kind == DerivMag);
  const ptrdiff_t period = 3 * g.step_x;
  __m128i keep[3 * kDerivMaxBlendStep];
  if (g.step_x > 1) deriv_keep_bytes(g.step_x, 16, reinterpret_cast<unsigned char*>(keep));
  const ptrdiff_t n = ((g.cols - 1) * g.step_x + 1) * 3;
  for (ptrdiff_t j = 0; j < g.rows; ++j) {
    const unsigned char* s =
        g.src + (g.src_row0 + j * g.step_y) * g.stride + g.src_col0 * 3;
    unsigned char* d = g.dst + (g.dst_row0 + j * g.step_y) * g.stride + g.dst_col0 * 3;
    if (g.step_x == 1) {
      if (unit) span<kind, false, true>(s, g.stride, d, n, r, keep, period);
      else span<kind, false, false>(s, g.stride, d, n, r, keep, period);
    } else {
      if (unit) span<kind, true, true>(s, g.stride, d, n, r, keep, period);
      else span<kind, true, false>(s, g.stride, d, n, r, keep, period);
    }
  }
}

// The form for the call in registers; false when there is none.
bool make_regs(KelvoImgDeriv kind, float scale, DerivForm* form, Regs* r) {
  if (!prepare_deriv_form(kind, scale, form)) return false;
  if (kind == DerivMag) {
    r->unit = scale == 1.0f && form->mode == DerivMagMode::kExceptions && form->exceptions == 0;
  } else {
    r->unit = scale == 1.0f || (kind != DerivMagSqr && scale == -1.0f);
  }
  r->negate = form->negate;
  r->clamp = form->n_max < deriv_q_max(kind);
  r->pre = form->shift != 0;
  r->post_shift = form->post != 0;
  r->n_max = _mm_set1_epi16(static_cast<short>(form->n_max));
  r->mul = _mm_set1_epi16(static_cast<short>(form->mul));
  r->shift = _mm_cvtsi32_si128(form->shift);
  r->post = _mm_cvtsi32_si128(form->post);
  r->scale = _mm_set1_ps(scale);
  r->scale_d = _mm_set1_pd(scale);
  r->mode = form->mode;
  r->thresholds = form->thresholds;
  r->mag_unit_table = kind == DerivMag && r->unit ? mag_unit_table() : nullptr;
  r->exceptions = form->exceptions;
  r->exception_m = form->exception_m;
  r->exception_byte = form->exception_byte;
  return true;
}

#ifdef KELVOIMG_TESTING
// Every q of the kind through the vector form: out[q - q_min].
template <KelvoImgDeriv kind>
__attribute__((noinline)) void map_all(const Regs& r, unsigned char* out) {
  const int q_min = deriv_q_min(kind), q_max = deriv_q_max(kind);
  constexpr bool is_signed = kind == DerivDx || kind == DerivDy || kind == DerivLap;
  constexpr int lanes = is_signed ? 8 : 4;
  alignas(16) short q16[8];
  alignas(16) int q32[4];
  alignas(16) unsigned char bytes[16];
  for (int q0 = q_min; q0 <= q_max; q0 += lanes) {
    for (int i = 0; i < lanes; ++i) {
      const int q = q0 + i <= q_max ? q0 + i : q_max;
      if constexpr (is_signed) q16[i] = static_cast<short>(q);
      else q32[i] = q;
    }
    // The same packs as the rows (with the lanes' v up to 130050).
    __m128i v;
    if constexpr (is_signed) {
      const __m128i t = signed_bytes16(_mm_load_si128(reinterpret_cast<const __m128i*>(q16)), r);
      v = _mm_packus_epi16(t, t);
    } else {
      const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(q32));
      const __m128i t =
          r.unit ? magnitude_bytes32<kind, true>(m, r) : magnitude_bytes32<kind, false>(m, r);
      const __m128i w = _mm_packs_epi32(t, t);
      v = _mm_packus_epi16(w, w);
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), v);
    for (int i = 0; i < lanes && q0 + i <= q_max; ++i) out[q0 + i - q_min] = bytes[i];
  }
}
#endif

}  // namespace

bool deriv_rows_sse2(const DerivGrid& g, const DerivMap& map) {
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
bool deriv_sse2_map_all(KelvoImgDeriv kind, float scale, unsigned char* out) {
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
#endif  // KELVOIMG_DERIV_SSE2
