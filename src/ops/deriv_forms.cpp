// The q-to-byte forms of the vector kernels and their proofs against the
// definition, per call.
#include "ops/deriv_forms.h"

#if KELVOIMG_DERIV_SSE2
#include <cmath>
#include <cstdint>

namespace kelvo {
namespace detail {
namespace {

// Scalar twins of the vector forms, operation for operation.
unsigned char signed_form(int q, const DerivForm& f) {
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
bool prepare_signed(KelvoImgDeriv kind, float scale, DerivForm* f) {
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
// compared with the definition. Past kDerivMaxExceptions the lanes within a
// relative 2^-20 of an integer (far more than 2^-22, so every other lane is
// exact as it stands) are decided by the thresholds instead.
bool prepare_mag(float scale, DerivForm* f) {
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
      if (f->exceptions == kDerivMaxExceptions) {
        f->exceptions = 0;
        f->mode = DerivMagMode::kRecheckNear;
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

}  // namespace

bool prepare_deriv_form(KelvoImgDeriv kind, float scale, DerivForm* form) {
  *form = DerivForm{};
  form->mode = DerivMagMode::kExceptions;
  if (kind == DerivDx || kind == DerivDy || kind == DerivLap) {
    return prepare_signed(kind, scale, form);
  }
  if (kind == DerivMag) return prepare_mag(scale, form);
#ifdef __wasm_simd128__
  form->mode = DerivMagMode::kDouble;  // no rounding toward zero to be had
#else
  form->mode = std::isfinite(scale) && scale >= 0.0f ? DerivMagMode::kRoundToZero
                                                     : DerivMagMode::kDouble;
#endif
  return true;
}

void deriv_keep_bytes(ptrdiff_t step, ptrdiff_t width, unsigned char* keep) {
  const ptrdiff_t period = 3 * step;
  for (ptrdiff_t o = 0; o < period; ++o) {
    for (ptrdiff_t j = 0; j < width; ++j) keep[o * width + j] = (o + j) % period < 3 ? 0xff : 0;
  }
}

}  // namespace detail
}  // namespace kelvo
#endif  // KELVOIMG_DERIV_SSE2
