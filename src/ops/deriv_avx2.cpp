// The AVX2 kernel of CDeriv: whole rows, 32 bytes (all three channels mixed)
// at a time, with a q-to-byte form per call that is proven equal to the
// definition before it is used.
#include "ops/deriv_rows.h"

#if KELVOIMG_DERIV_AVX2
#include <immintrin.h>

#include <cmath>
#include <cstdint>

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
//   t  = (((n << shift) * mul) >> 16) >> post: the top half of a 16-bit
//        product, so t = floor(n * mul * 2^shift / 2^(16 + post)), which
//        approximates floor(|scale| * n) with a 16-bit mul,
//   byte = 128 + sign(q') * t, saturated to 0..255 (for a scale of +-1 just
//   q' + 128, saturated). n_max keeps t near 129 at most; the scalar twin
//   wraps as the int16 lanes do, so a form that could wrap is refused.
// MagSqr (m <= 130050), scale finite and >= 0, in float lanes with the
//   product rounded toward zero: y = RZ(scale * m). Every integer K below
//   2^24 is a float, so y >= K exactly when scale * m >= K (RZ is monotone
//   and RZ(K) = K, while y <= scale * m): trunc(min(y, 256)) then has the
//   definition's floor wherever the byte depends on it.
// MagSqr, any other scale, in double lanes: scale * m is exact in double, so
//   trunc(min(256, p)) is the definition's v wherever the byte depends on it
//   (vcvttpd gives INT_MIN for NaN and for p below -2^31, as the definition
//   does), and the byte is min(v, 255) & 255.
// Mag (scale finite, >= 0) in float lanes, rounded to nearest:
//   byte = min(255, trunc(min(scale * sqrtf(m), 256))), then the listed
//   exceptions, the m where this differs from the definition; when there
//   are too many, every lane whose float value lies near an integer k is
//   decided by the first m whose byte is k (from the definition, per call).
enum class MagMode { kExceptions, kRoundToZero, kDouble, kRecheckNear };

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
  const unsigned t = (((n << f.shift) * static_cast<unsigned>(f.mul)) >> 16) >> f.post;
  // The 16-bit lanes: vpsignw and the add wrap as int16 does.
  const auto wrap16 = [](long v) {
    return static_cast<long>(static_cast<int16_t>(static_cast<uint16_t>(v)));
  };
  const long t16 = wrap16(static_cast<long>(t));
  const long r = qq < 0 ? wrap16(-t16) : qq > 0 ? t16 : 0;
  const long b = wrap16(r + 128);
  return static_cast<unsigned char>(b < 0 ? 0 : b > 255 ? 255 : b);
}

unsigned char mag_form(int m, float scale) {
  const float r = std::sqrt(static_cast<float>(m));  // m < 2^24 is exact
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

// Mag's float value and the definition's are both within a relative 2^-22
// of x = scale * sqrt(m): a correctly rounded sqrtf and one float product
// against double arithmetic. Their bytes, min(255, floor(.)), can differ
// only if an integer K in 1..255 lies between them, so |x - K| < 2^-22 * 256
// < 0.01 and m lies in the window of K scanned below; every m there is
// compared with the definition. Past kMaxExceptions the lanes within a
// relative 2^-20 of an integer (far more than 2^-22, so every other lane is
// exact as it stands) are decided by the thresholds instead.
bool prepare_mag(float scale, Form* f) {
  if (!std::isfinite(scale) || !(scale >= 0.0f)) return false;
  if (scale == 0.0f) return true;
  const double s = scale;
  long long next = 0;  // windows may overlap; each m is looked at once
  for (int k = 1; k <= 255; ++k) {
    const double lo_root = (k - 0.01) / s, hi_root = (k + 0.01) / s;
    const double lo = lo_root * lo_root, hi = hi_root * hi_root;
    if (lo > kDerivMaxMagSqr + 2.0) break;
    long long m = static_cast<long long>(std::floor(lo)) - 2;
    if (m < next) m = next;
    const long long last =
        hi > kDerivMaxMagSqr ? kDerivMaxMagSqr : static_cast<long long>(std::ceil(hi)) + 2;
    for (; m <= last && m <= kDerivMaxMagSqr; ++m) {
      const int mi = static_cast<int>(m);
      const unsigned char want = deriv_byte(DerivMag, mi, scale);
      if (mag_form(mi, scale) == want) continue;
      if (f->exceptions == kMaxExceptions) {
        f->exceptions = 0;
        f->mode = MagMode::kRecheckNear;
        find_thresholds(scale, f->thresholds);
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

template <KelvoImgDeriv kind>
KELVO_AVX2 __m256i magnitude_bytes32(__m256i m, const Regs& r) {
  if constexpr (kind == DerivMag) return mag_bytes32(m, r);
  if (r.mode == MagMode::kDouble) return magsqr_bytes32(m, r);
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

// The rows stream from memory; a software prefetch kPrefetchBytes ahead of
// each of them keeps more misses in flight than the hardware prefetcher does
// alone (about a fifth off the time of a memory-bound pass here). The address
// is formed as an integer: it may lie past the image, which a prefetch
// allows.
constexpr ptrdiff_t kPrefetchBytes = 1024;

KELVO_AVX2 void prefetch(const unsigned char* p, ptrdiff_t offset) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) +
                                             static_cast<uintptr_t>(offset)),
               _MM_HINT_T0);
}

template <KelvoImgDeriv kind, bool blend>
KELVO_AVX2 void span(const unsigned char* s, ptrdiff_t stride, unsigned char* d, ptrdiff_t n,
                     const Regs& r, const __m256i* keep, ptrdiff_t period) {
  ptrdiff_t i = 0, o = 0;  // o = i mod period
  for (; i + 32 <= n; i += 32) {
    prefetch(s, i + kPrefetchBytes);
    if constexpr (kind != DerivDx) {
      prefetch(s, i + kPrefetchBytes - stride);
      prefetch(s, i + kPrefetchBytes + stride);
    }
    prefetch(d, i + kPrefetchBytes);
    put<kind, blend>(s, stride, d, i, r, keep[o]);
    o += 32 % period;
    if (o >= period) o -= period;
  }
  if (i < n) put<kind, blend>(s, stride, d, n - 32, r, keep[(n - 32) % period]);
}

// Grids of up to kMaxBlendStep pixels in x are computed as whole spans; the
// scalar kernel, which computes only the points, serves sparser ones.
constexpr ptrdiff_t kMaxBlendStep = 4;
constexpr ptrdiff_t kMinSpanPixels = 11;  // 33 bytes: one whole chunk

// Kept out of line so that no float operation of the rows moves across the
// caller's change of the rounding mode.
template <KelvoImgDeriv kind>
__attribute__((target("avx2"), noinline)) void rows(const DerivGrid& g, const Regs& regs) {
  const Regs r = regs;  // a local copy stays in registers across the stores
  // keep[o]: which bytes of a chunk at span offset o (mod 3 * step) are grid
  // bytes, those of every step-th pixel.
  const ptrdiff_t period = 3 * g.step_x;
  __m256i keep[3 * kMaxBlendStep];
  for (ptrdiff_t o = 0; o < period && g.step_x > 1; ++o) {
    alignas(32) unsigned char bytes[32];
    for (ptrdiff_t j = 0; j < 32; ++j) bytes[j] = (o + j) % period < 3 ? 0xff : 0;
    keep[o] = _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
  }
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

// Rounding toward zero for the lifetime of the object when asked, then the
// caller's mode again.
class RoundingScope {
 public:
  explicit RoundingScope(bool toward_zero) : saved_(_mm_getcsr()), active_(toward_zero) {
    if (active_) _mm_setcsr((saved_ & ~_MM_ROUND_MASK) | _MM_ROUND_TOWARD_ZERO);
  }
  ~RoundingScope() {
    if (active_) _mm_setcsr(saved_);
  }
  RoundingScope(const RoundingScope&) = delete;
  RoundingScope& operator=(const RoundingScope&) = delete;

 private:
  unsigned saved_;
  bool active_;
};

// The form for the call in registers; false when there is none.
__attribute__((target("avx2"))) bool make_regs(KelvoImgDeriv kind, float scale, Form* form,
                                               Regs* r) {
  *form = Form{};
  form->mode = MagMode::kExceptions;
  if (kind == DerivDx || kind == DerivDy || kind == DerivLap) {
    if (!prepare_signed(kind, scale, form)) return false;
  } else if (kind == DerivMag) {
    if (!prepare_mag(scale, form)) return false;
  } else {
    form->mode = std::isfinite(scale) && scale >= 0.0f ? MagMode::kRoundToZero
                                                       : MagMode::kDouble;
  }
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
  if (g.step_x > kMaxBlendStep || span_pixels < kMinSpanPixels) return false;
  Form form;
  Regs r;
  if (!make_regs(map.kind, map.scale, &form, &r)) return false;
  const RoundingScope rounding(r.mode == MagMode::kRoundToZero);
  with_kind(map.kind, [&](auto k) { rows<decltype(k)::value>(g, r); });
  return true;
}

#ifdef KELVOIMG_TESTING
__attribute__((target("avx2"))) bool deriv_avx2_map_all(KelvoImgDeriv kind, float scale,
                                                        unsigned char* out) {
  Form form;
  Regs r;
  if (!make_regs(kind, scale, &form, &r)) return false;
  const RoundingScope rounding(r.mode == MagMode::kRoundToZero);
  with_kind(kind, [&](auto k) { map_all<decltype(k)::value>(r, out); });
  return true;
}
#endif

}  // namespace detail
}  // namespace kelvo
#endif  // KELVOIMG_DERIV_AVX2
