// The AVX2 kernel of CDeriv: whole rows, 32 bytes (all three channels mixed)
// at a time, with a q-to-byte form per call that is proven equal to the
// definition before it is used.
#include "ops/deriv_rows.h"

#if KELVOIMG_DERIV_AVX2
#include <immintrin.h>

#include <cmath>

namespace kelvo {
namespace detail {
namespace {

// Every byte of a row depends only on the source bytes at the same offset, 3
// to either side and one row above and below, so a row of pixels is one
// byte-wise stencil over a contiguous span and the channels need no care.

constexpr int kMaxExceptions = 4;

// The per-call form. Signed kinds (Dx, Dy, Lap; |q| <= 1020) in 16-bit lanes:
//   q' = q, or -q for a negative scale (trunc(-s*q) = -trunc(s*q)),
//   n  = min(|q'|, n_max), where every n from n_max up saturates anyway,
//   t  = min((((n << shift) * mul) >> 16) >> post, 128): the top half of a
//        16-bit product, so t = floor(n * mul * 2^shift / 2^(16 + post)),
//        which approximates floor(|scale| * n) with a 16-bit mul, and 128
//        already saturates either side,
//   byte = 128 + sign(q') * t, saturated to 0..255.
// MagSqr (m <= 130050), scale finite and >= 0, in float lanes:
//   y = fl(scale * m), r = fma(scale, m, -y) = the exact x - y (the error of
//   a product is a float, and x and y are both multiples of 2^-149, so it
//   does not underflow). No integer lies strictly between x and y unless y
//   itself is one (below 2^24 every integer is a float, at least one ulp from
//   any other float y, while |x - y| <= ulp/2), so floor(x) = floor(y) - 1
//   when y is an integer and r < 0, else floor(y); past 256 all bytes are 255.
// MagSqr, any other scale, in double lanes: scale * m is exact in double, so
//   trunc(min(256, p)) is the definition's v wherever the byte depends on it
//   (vcvttpd gives INT_MIN for NaN and for p below -2^31, as the definition
//   does), and the byte is min(v, 255) & 255.
// MagSqr and Mag (scale finite, >= 0) first try plain float lanes:
//   byte = min(255, trunc(min(scale * r, 256))), r = m or sqrtf(m),
//   then the listed exceptions, the m where this differs from the
//   definition. When there are too many, MagSqr takes the fma correction
//   above, and Mag decides every lane whose float value lies near an
//   integer k by the first m whose byte is k (from the definition, per call).
enum class MagMode { kExceptions, kFmaFix, kDouble, kRecheckNear };

struct Form {
  int n_max;
  int shift;
  int mul;
  int post;
  bool negate;
  MagMode mode;
  int exceptions;
  int exception_m[kMaxExceptions];
  unsigned char exception_byte[kMaxExceptions];
  int thresholds[256];  // Mag, kRecheckNear: the first m whose byte is >= k
};

// Scalar twins of the vector forms, operation for operation.
unsigned char signed_form(int q, const Form& f) {
  const int qq = f.negate ? -q : q;
  unsigned n = static_cast<unsigned>(qq < 0 ? -qq : qq);
  if (n > static_cast<unsigned>(f.n_max)) n = f.n_max;
  unsigned t = (((n << f.shift) * static_cast<unsigned>(f.mul)) >> 16) >> f.post;
  if (t > 128) t = 128;
  const int r = qq < 0 ? -static_cast<int>(t) : qq > 0 ? static_cast<int>(t) : 0;
  const int b = r + 128;
  return static_cast<unsigned char>(b > 255 ? 255 : b);
}

unsigned char magnitude_form(KelvoImgDeriv kind, int m, float scale) {
  float r = static_cast<float>(m);  // m < 2^24 is exact
  if (kind == DerivMag) r = std::sqrt(r);
  float y = r * scale;
  if (!(y < 256.0f)) y = 256.0f;  // as vminps(y, 256)
  const int v = static_cast<int>(y);
  return static_cast<unsigned char>(v > 255 ? 255 : v);
}

// Finds n_max, shift, mul and post such that the signed form gives the
// definition's byte for every q of the kind (at most 2041, all compared).
bool prepare_signed(KelvoImgDeriv kind, float scale, Form* f) {
  if (!std::isfinite(scale)) return false;
  const int q_max = deriv_q_max(kind);
  unsigned char want[2 * 1020 + 1];
  for (int q = -q_max; q <= q_max; ++q) want[q + q_max] = deriv_byte(kind, q, scale);
  const double s = std::fabs(static_cast<double>(scale));
  f->negate = std::signbit(scale);
  // From n_max on, s * n >= 129: the byte is 0 or 255 by sign alone.
  f->n_max = s > 0 && 129.0 / s < q_max ? static_cast<int>(std::ceil(129.0 / s)) : q_max;
  if (f->n_max < 1) f->n_max = 1;
  for (int shift = 0; (f->n_max << shift) <= 0xffff; ++shift) {
    // The largest post that keeps mul within 16 bits: the most precision.
    int post = 15;
    while (post > 0 && std::ldexp(s, 16 + post - shift) > 65535.0) --post;
    const double ideal = std::ldexp(s, 16 + post - shift);
    const double tries[2] = {std::ceil(ideal), std::floor(ideal)};
    for (double t : tries) {
      f->shift = shift;
      f->post = post;
      f->mul = static_cast<int>(t < 0xffff ? t : 0xffff);
      bool ok = true;
      for (int q = -q_max; q <= q_max && ok; ++q) ok = signed_form(q, *f) == want[q + q_max];
      if (ok) return true;
    }
  }
  return false;
}

// t[k] = the first m whose Mag byte is at least k (130051: none), by
// bisection: for a scale >= 0 the byte never falls as m grows (a correctly
// rounded sqrt, a product with scale >= 0 and trunc are all monotone).
void find_thresholds(float scale, int* t) {
  t[0] = 0;
  for (int k = 1; k <= 255; ++k) {
    int lo = t[k - 1], hi = kDerivMaxMagSqr + 1;  // the answer lies in lo..hi
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (deriv_byte(DerivMag, mid, scale) >= k) hi = mid;
      else lo = mid + 1;
    }
    t[k] = lo;
  }
}

// The plain float value and the definition's are both within a relative
// 2^-22 of x = scale * m or scale * sqrt(m): one float product (and a
// correctly rounded sqrtf) against exact or double arithmetic. Their bytes,
// min(255, floor(.)), can differ only if an integer K in 1..255 lies between
// them, so |x - K| < 2^-22 * 256 < 0.01 and m lies in the window of K
// scanned below; every m there is compared with the definition. Past
// kMaxExceptions the other mode of the kind is taken; for Mag it decides
// the lanes within a relative 2^-20 of an integer (far more than 2^-22, so
// every other lane is exact as it stands) by the thresholds.
bool prepare_magnitude(KelvoImgDeriv kind, float scale, Form* f) {
  f->exceptions = 0;
  f->mode = MagMode::kExceptions;
  if (!std::isfinite(scale) || !(scale >= 0.0f)) {
    f->mode = MagMode::kDouble;
    return kind == DerivMagSqr;
  }
  if (scale == 0.0f) return true;
  const double s = scale;
  const bool root = kind == DerivMag;
  long long next = 0;  // windows may overlap; each m is looked at once
  for (int k = 1; k <= 255; ++k) {
    double lo = (k - 0.01) / s, hi = (k + 0.01) / s;
    if (root) {
      lo *= lo;
      hi *= hi;
    }
    if (lo > kDerivMaxMagSqr + 2.0) break;
    long long m = static_cast<long long>(std::floor(lo)) - 2;
    if (m < next) m = next;
    const long long last =
        hi > kDerivMaxMagSqr ? kDerivMaxMagSqr : static_cast<long long>(std::ceil(hi)) + 2;
    for (; m <= last && m <= kDerivMaxMagSqr; ++m) {
      const int mi = static_cast<int>(m);
      const unsigned char want = deriv_byte(kind, mi, scale);
      if (magnitude_form(kind, mi, scale) == want) continue;
      if (f->exceptions == kMaxExceptions) {
        f->exceptions = 0;
        f->mode = root ? MagMode::kRecheckNear : MagMode::kFmaFix;
        if (root) find_thresholds(scale, f->thresholds);
        return true;
      }
      f->exception_m[f->exceptions] = mi;
      f->exception_byte[f->exceptions] = want;
      ++f->exceptions;
    }
    if (last + 1 > next) next = last + 1;
  }
  return true;
}

#define KELVO_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

struct Regs {
  bool unit;        // signed kinds, scale +-1: the byte is q' + 128, saturated
  __m256i n_max;
  __m256i mul;
  __m128i shift;
  __m128i post;
  __m256i sign;     // +1, or -1 for a negative scale
  __m256 scale;     // magnitudes
  __m256d scale_d;
  MagMode mode;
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

KELVO_AVX2 __m256i signed_bytes16(__m256i q, const Regs& r) {
  const __m256i qq = _mm256_sign_epi16(q, r.sign);
  if (r.unit) return _mm256_add_epi16(qq, _mm256_set1_epi16(128));
  const __m256i n = _mm256_min_epu16(_mm256_abs_epi16(qq), r.n_max);
  __m256i t = _mm256_mulhi_epu16(_mm256_sll_epi16(n, r.shift), r.mul);
  t = _mm256_srl_epi16(t, r.post);
  t = _mm256_min_epu16(t, _mm256_set1_epi16(128));
  return _mm256_add_epi16(_mm256_sign_epi16(t, qq), _mm256_set1_epi16(128));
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

// MagSqr's v (0..256) of 8 lanes, plain float with exceptions.
KELVO_AVX2 __m256i magsqr_plain_bytes32(__m256i m, const Regs& r) {
  const __m256 y = _mm256_mul_ps(_mm256_cvtepi32_ps(m), r.scale);
  const __m256i v = _mm256_cvttps_epi32(_mm256_min_ps(y, _mm256_set1_ps(256.0f)));
  return apply_exceptions(v, m, r);
}

// Mag's v (0..256) of 8 lanes.
KELVO_AVX2 __m256i mag_bytes32(__m256i m, const Regs& r) {
  const __m256 y = _mm256_mul_ps(_mm256_sqrt_ps(_mm256_cvtepi32_ps(m)), r.scale);
  __m256i v = _mm256_cvttps_epi32(_mm256_min_ps(y, _mm256_set1_ps(256.0f)));
  v = apply_exceptions(v, m, r);
  if (r.mode == MagMode::kRecheckNear) {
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

// MagSqr's v (0..256) of 8 lanes for a finite scale >= 0.
KELVO_AVX2 __m256i magsqr_float_bytes32(__m256i m, const Regs& r) {
  const __m256 x = _mm256_cvtepi32_ps(m);
  const __m256 y = _mm256_mul_ps(x, r.scale);
  const __m256 rest = _mm256_fmsub_ps(x, r.scale, y);
  const __m256 yc = _mm256_min_ps(y, _mm256_set1_ps(256.0f));
  const __m256 whole = _mm256_round_ps(yc, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 below = _mm256_and_ps(_mm256_cmp_ps(whole, yc, _CMP_EQ_OQ),
                                     _mm256_cmp_ps(rest, _mm256_setzero_ps(), _CMP_LT_OQ));
  // The mask is -1 where floor(x) is one below y.
  return _mm256_add_epi32(_mm256_cvttps_epi32(whole), _mm256_castps_si256(below));
}

template <KelvoImgDeriv kind>
KELVO_AVX2 __m256i magnitude_bytes32(__m256i m, const Regs& r) {
  if constexpr (kind == DerivMag) return mag_bytes32(m, r);
  if (r.mode == MagMode::kDouble) return magsqr_bytes32(m, r);
  if (r.mode == MagMode::kFmaFix) return magsqr_float_bytes32(m, r);
  return magsqr_plain_bytes32(m, r);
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

// Bytes 0..n-1 of a span (n >= 32) from the source bytes around s. The last
// chunk is moved back to end at n: it rewrites a few bytes with the same
// values and reads nothing beyond the span's neighbours.
template <KelvoImgDeriv kind>
KELVO_AVX2 void span(const unsigned char* s, ptrdiff_t stride, unsigned char* d,
                     ptrdiff_t n, const Regs& r) {
  ptrdiff_t i = 0;
  for (; i + 32 <= n; i += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), chunk<kind>(s + i, stride, r));
  }
  if (i < n) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + n - 32),
                        chunk<kind>(s + n - 32, stride, r));
  }
}

// Grid steps of up to kMaxStagedStep in x are computed as whole spans into a
// buffer of kStagePixels pixels and the grid's pixels copied out; sparser
// grids are left to the scalar kernel, which computes only the points.
constexpr ptrdiff_t kMaxStagedStep = 4;
constexpr ptrdiff_t kStagePixels = 1024;
constexpr ptrdiff_t kMinSpanPixels = 11;  // 33 bytes: one whole chunk

template <KelvoImgDeriv kind>
__attribute__((target("avx2,fma"))) void rows(const DerivGrid& g, const Regs& regs) {
  const Regs r = regs;  // a local copy stays in registers across the stores
  for (ptrdiff_t j = 0; j < g.rows; ++j) {
    const unsigned char* s =
        g.src + (g.src_row0 + j * g.step_y) * g.stride + g.src_col0 * 3;
    unsigned char* d = g.dst + (g.dst_row0 + j * g.step_y) * g.stride + g.dst_col0 * 3;
    if (g.step_x == 1) {
      span<kind>(s, g.stride, d, g.cols * 3, r);
      continue;
    }
    alignas(32) unsigned char stage[kStagePixels * 3];
    const ptrdiff_t per_segment = (kStagePixels - 1) / g.step_x + 1;
    for (ptrdiff_t i0 = 0; i0 < g.cols; i0 += per_segment) {
      const ptrdiff_t i1 = i0 + per_segment < g.cols ? i0 + per_segment : g.cols;
      // Pixels first..last of the row's span, measured from its first point;
      // a short last segment reaches back over points already done.
      const ptrdiff_t last = (i1 - 1) * g.step_x;
      ptrdiff_t first = i0 * g.step_x;
      if (last - first + 1 < kMinSpanPixels) first = last + 1 - kMinSpanPixels;
      span<kind>(s + first * 3, g.stride, stage, (last - first + 1) * 3, r);
      for (ptrdiff_t i = i0; i < i1; ++i) {
        const unsigned char* from = stage + (i * g.step_x - first) * 3;
        unsigned char* to = d + i * g.step_x * 3;
        to[0] = from[0];
        to[1] = from[1];
        to[2] = from[2];
      }
    }
  }
}

// The form for the call in registers; false when there is none.
__attribute__((target("avx2,fma"))) bool make_regs(KelvoImgDeriv kind, float scale, Form* form,
                                               Regs* r) {
  *form = Form{};
  const bool is_signed = kind == DerivDx || kind == DerivDy || kind == DerivLap;
  if (is_signed ? !prepare_signed(kind, scale, form)
                : !prepare_magnitude(kind, scale, form)) {
    return false;
  }
  r->unit = scale == 1.0f || scale == -1.0f;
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

}  // namespace

__attribute__((target("avx2,fma"))) bool deriv_rows_avx2(const DerivGrid& g,
                                                     const DerivMap& map) {
  const ptrdiff_t span_pixels = (g.cols - 1) * g.step_x + 1;
  if (g.step_x > kMaxStagedStep || span_pixels < kMinSpanPixels) return false;
  Form form;
  Regs r;
  if (!make_regs(map.kind, map.scale, &form, &r)) return false;
  switch (map.kind) {
    case DerivDx: rows<DerivDx>(g, r); break;
    case DerivDy: rows<DerivDy>(g, r); break;
    case DerivLap: rows<DerivLap>(g, r); break;
    case DerivMagSqr: rows<DerivMagSqr>(g, r); break;
    case DerivMag: rows<DerivMag>(g, r); break;
  }
  return true;
}

__attribute__((target("avx2,fma"))) bool deriv_avx2_map_all(KelvoImgDeriv kind, float scale,
                                                        unsigned char* out) {
  Form form;
  Regs r;
  if (!make_regs(kind, scale, &form, &r)) return false;
  const int q_min = deriv_q_min(kind), q_max = deriv_q_max(kind);
  alignas(32) short q16[16];
  alignas(32) int q32[8];
  alignas(32) unsigned char bytes[32];
  const bool is_signed = kind == DerivDx || kind == DerivDy || kind == DerivLap;
  const int lanes = is_signed ? 16 : 8;
  for (int q0 = q_min; q0 <= q_max; q0 += lanes) {
    for (int i = 0; i < lanes; ++i) {
      const int q = q0 + i <= q_max ? q0 + i : q_max;
      if (is_signed) q16[i] = static_cast<short>(q);
      else q32[i] = q;
    }
    // The same saturating packs as the rows: lane half 0 lands in bytes
    // 0.., half 1 in bytes 16...
    __m256i v;
    if (is_signed) {
      const __m256i t =
          signed_bytes16(_mm256_load_si256(reinterpret_cast<const __m256i*>(q16)), r);
      v = _mm256_packus_epi16(t, t);
    } else {
      const __m256i m = _mm256_load_si256(reinterpret_cast<const __m256i*>(q32));
      const __m256i t = kind == DerivMag ? magnitude_bytes32<DerivMag>(m, r)
                                         : magnitude_bytes32<DerivMagSqr>(m, r);
      const __m256i w = _mm256_packus_epi32(t, t);
      v = _mm256_packus_epi16(w, w);
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), v);
    const int half = lanes / 2;
    for (int i = 0; i < lanes && q0 + i <= q_max; ++i) {
      out[q0 + i - q_min] = bytes[i < half ? i : 16 + i - half];
    }
  }
  return true;
}

}  // namespace detail
}  // namespace kelvo
#endif  // KELVOIMG_DERIV_AVX2
