// The per-call q-to-byte forms of the vector kernels of CDeriv (AVX2, SSE2),
// each with a scalar twin that computes, operation for operation, what the
// lanes store, so that a form is proven equal to the definition before a
// kernel uses it.
#ifndef KELVOIMG_SRC_OPS_DERIV_FORMS_H
#define KELVOIMG_SRC_OPS_DERIV_FORMS_H

#include "ipl/simd_path.h"
#include "ops/deriv_rows.h"

#if KELVOIMG_DERIV_SSE2
#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>

namespace kelvo {
namespace detail {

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
// MagSqr, any other scale, and every scale in WebAssembly (which has no
//   rounding-mode register), in double lanes: scale * m is exact in double, so
//   trunc(min(256, p)) is the definition's v wherever the byte depends on it
//   (cvttpd gives INT_MIN for NaN and for p below -2^31, as the definition
//   does), and the byte is min(v, 255) & 255.
// Mag (scale finite, >= 0) in float lanes, rounded to nearest:
//   byte = min(255, trunc(min(scale * sqrtf(m), 256))), then the listed
//   exceptions, the m where this differs from the definition; when there
//   are too many, every lane whose float value lies near an integer k is
//   decided by the first m whose byte is k (from the definition, per call).
enum class DerivMagMode { kExceptions, kRoundToZero, kDouble, kRecheckNear };

constexpr int kDerivMaxExceptions = 4;

struct DerivForm {
  int n_max;
  int shift;
  int mul;
  int post;
  bool negate;
  DerivMagMode mode;
  int exceptions;
  int exception_m[kDerivMaxExceptions];
  unsigned char exception_byte[kDerivMaxExceptions];
  int thresholds[256];  // Mag, kRecheckNear: the first m whose byte is >= k
};

// The form of the call; false when the kind has none for this scale.
bool prepare_deriv_form(KelvoImgDeriv kind, float scale, DerivForm* form);

// Rounding toward zero for the lifetime of the object when asked, then the
// caller's mode again. WebAssembly always rounds to nearest; no form there
// asks for anything else.
#ifdef __wasm_simd128__
class DerivRoundingScope {
 public:
  explicit DerivRoundingScope(bool) {}
  DerivRoundingScope(const DerivRoundingScope&) = delete;
  DerivRoundingScope& operator=(const DerivRoundingScope&) = delete;
};
#else
class DerivRoundingScope {
 public:
  explicit DerivRoundingScope(bool toward_zero) : saved_(_mm_getcsr()), active_(toward_zero) {
    if (active_) _mm_setcsr((saved_ & ~_MM_ROUND_MASK) | _MM_ROUND_TOWARD_ZERO);
  }
  ~DerivRoundingScope() {
    if (active_) _mm_setcsr(saved_);
  }
  DerivRoundingScope(const DerivRoundingScope&) = delete;
  DerivRoundingScope& operator=(const DerivRoundingScope&) = delete;

 private:
  unsigned saved_;
  bool active_;
};
#endif

// The rows stream from memory; a software prefetch kDerivPrefetchBytes ahead
// of each of them keeps more misses in flight than the hardware prefetcher
// does alone (about a fifth off the time of a memory-bound pass on a Zen 3
// host). It must run ahead by more than a miss's latency times the pass's
// speed: at 1 KiB the lanes with more work per byte (MagSqr, Lap, Mag) still
// waited on a Zen 5 host, at 4 KiB they took 0.6 to 0.85 times as long, and
// 8 KiB gained nothing more. The address is formed as an integer: it may lie
// past the image, which a prefetch allows.
constexpr ptrdiff_t kDerivPrefetchBytes = 4096;

// The rows are worked through a line (64 bytes) a step: one prefetch per
// stream and line, and whole lines for the stores around the cache.
constexpr ptrdiff_t kDerivStepBytes = 64;

inline void deriv_prefetch(const unsigned char* p, ptrdiff_t offset) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) +
                                             static_cast<uintptr_t>(offset)),
               _MM_HINT_T0);
}

// Grids of up to kDerivMaxBlendStep pixels in x are computed as whole spans
// and blended into the destination; the scalar kernel, which computes only
// the points, serves sparser ones.
constexpr ptrdiff_t kDerivMaxBlendStep = 4;

// keep[o] for o = 0..3*step-1: bytes of `width` 0xff where a chunk that
// starts at span offset o (mod 3 * step) has a grid byte (one of every
// step-th pixel), else 0.
void deriv_keep_bytes(ptrdiff_t step, ptrdiff_t width, unsigned char* keep);

}  // namespace detail
}  // namespace kelvo

#endif  // KELVOIMG_DERIV_SSE2
#endif  // KELVOIMG_SRC_OPS_DERIV_FORMS_H
