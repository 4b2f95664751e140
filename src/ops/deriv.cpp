// CDeriv: re-opens the destination, works out the region and the grid in 64
// bits, builds the q-to-byte map of the call and hands the rows to a kernel.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "core/testing.h"
#include "ipl/simd_path.h"
#include "ops/deriv_rows.h"
#include "rules/operation_rules.h"

namespace kelvo {
namespace detail {

int deriv_q_min(KelvoImgDeriv kind) {
  switch (kind) {
    case DerivDx:
    case DerivDy: return -255;
    case DerivLap: return -1020;
    default: return 0;
  }
}

int deriv_q_max(KelvoImgDeriv kind) {
  switch (kind) {
    case DerivDx:
    case DerivDy: return 255;
    case DerivLap: return 1020;
    default: return kDerivMaxMagSqr;
  }
}

namespace {

// p truncated toward zero into int: NaN gives 0, p at or above 2^31 INT_MAX,
// p below -2^31 INT_MIN (what lies in (-2^31 - 1, -2^31] truncates to INT_MIN
// as well).
int truncate_saturated(double p) {
  if (std::isnan(p)) return 0;
  if (p >= 2147483648.0) return INT_MAX;
  if (p < -2147483648.0) return INT_MIN;
  return static_cast<int>(p);
}

}  // namespace

unsigned char deriv_byte(KelvoImgDeriv kind, int q, float scale) {
  // Both products are formed from the float's exact value; for every kind but
  // Mag the product of a 24-bit mantissa and an integer of at most 17 bits
  // is exact.
  const double p = kind == DerivMag
                       ? static_cast<double>(scale) * std::sqrt(static_cast<double>(q))
                       : static_cast<double>(scale) * q;
  const int v = truncate_saturated(p);
  if (kind == DerivMagSqr || kind == DerivMag) {
    return v > 255 ? 255 : static_cast<unsigned char>(static_cast<unsigned>(v) & 255u);
  }
  const long long b = static_cast<long long>(v) + 128;
  return static_cast<unsigned char>(b < 0 ? 0 : b > 255 ? 255 : b);
}

namespace {

// The three channels of the point whose first source byte is c: q of each,
// mapped.
template <KelvoImgDeriv kind>
inline void point(const unsigned char* c, ptrdiff_t stride, unsigned char* out,
                  const DerivMap& map) {
  for (int ch = 0; ch < 3; ++ch) {
    const unsigned char* p = c + ch;
    int q;
    if constexpr (kind == DerivDx) {
      q = p[3] - p[-3];
    } else if constexpr (kind == DerivDy) {
      q = p[stride] - p[-stride];
    } else if constexpr (kind == DerivLap) {
      q = 4 * p[0] - p[3] - p[-3] - p[stride] - p[-stride];
    } else {
      const int dx = p[3] - p[-3], dy = p[stride] - p[-stride];
      q = dx * dx + dy * dy;
    }
    out[ch] = map.byte(q);
  }
}

template <KelvoImgDeriv kind>
void rows_scalar(const DerivGrid& g, const DerivMap& map) {
  for (ptrdiff_t j = 0; j < g.rows; ++j) {
    const unsigned char* s =
        g.src + (g.src_row0 + j * g.step_y) * g.src_stride + g.src_col0 * 3;
    unsigned char* d = g.dst + (g.dst_row0 + j * g.step_y) * g.dst_stride + g.dst_col0 * 3;
    for (ptrdiff_t i = 0; i < g.cols; ++i) {
      point<kind>(s + i * g.step_x * 3, g.src_stride, d + i * g.step_x * 3, map);
    }
  }
}

using FastFn = bool (*)(const DerivGrid&, const DerivMap&);

// The vector kernel of a path; null for the scalar one.
FastFn fast_kernel(SimdPath path) {
  switch (path) {
#if KELVOIMG_DERIV_AVX512
    case SimdPath::kAvx512: return deriv_rows_avx512;
#endif
#if KELVOIMG_DERIV_AVX2
    case SimdPath::kAvx2: return deriv_rows_avx2;
#endif
#if KELVOIMG_DERIV_SSE2
    case SimdPath::kSse2: return deriv_rows_sse2;
#endif
    default: return nullptr;
  }
}

#ifdef KELVOIMG_TESTING
bool g_forced = false;
SimdPath g_forced_path = SimdPath::kScalar;
#endif

// The scalar kernel, with a table of every q's byte once the call maps at
// least as many values as there are q (2041 at most for the signed kinds,
// which stay on the stack; 130051 for the magnitudes). A table that cannot be
// had leaves every value to the definition.
void run_scalar(const DerivGrid& g, DerivMap map) {
  const long long q_count = deriv_q_max(map.kind) - map.q_min + 1;
  unsigned char small_table[2041];
  std::unique_ptr<unsigned char[]> big_table;
  if (static_cast<long long>(g.cols) * g.rows * 3 >= q_count) {
    unsigned char* table = small_table;
    if (q_count > static_cast<long long>(sizeof small_table)) {
      big_table.reset(allocation_fails() ? nullptr
                                         : new (std::nothrow) unsigned char[q_count]);
      table = big_table.get();
    }
    if (table) {
      for (long long i = 0; i < q_count; ++i) {
        table[i] = deriv_byte(map.kind, static_cast<int>(i + map.q_min), map.scale);
      }
      map.table = table;
    }
  }
  deriv_rows_scalar(g, map);
}

}  // namespace

// Runs the grid on the fast kernel of the CPU's best path, and on the
// scalar one when there is none or it has no exact form for the call.
void run_deriv_rows(const DerivGrid& g, KelvoImgDeriv kind, float scale) {
  const bool magnitude = kind == DerivMagSqr || kind == DerivMag;
  const bool unit = scale == 1.0f || (!magnitude && scale == -1.0f);
  SimdPath path = best_simd_path();
  // The unit scales of Dx, Dy, Lap and MagSqr do a few byte operations per
  // byte and wait on memory: 64-byte lanes gain nothing there, and from
  // memory Lap and MagSqr took 1.2 to 1.5 times as long as with 32-byte
  // lanes on a Zen 5 host. The AVX-512 kernel serves Mag and the other
  // scales, whose lanes do more work per byte.
  if (path == SimdPath::kAvx512 && unit && kind != DerivMag) path = SimdPath::kAvx2;
  FastFn fast = fast_kernel(path);
#ifdef KELVOIMG_TESTING
  if (g_forced) fast = fast_kernel(g_forced_path);  // null for kScalar
#endif
  // Below some 2000 points, finding and proving the fast form for the scale
  // costs more than the scalar kernel saves. The unit scales (+-1 for the
  // signed kinds, 1 for the magnitudes) need no form.
  constexpr long long kMinFastPoints = 2048;
  bool small = !unit && static_cast<long long>(g.cols) * g.rows < kMinFastPoints;
#ifdef KELVOIMG_TESTING
  if (g_forced) small = false;
#endif
  const DerivMap map{kind, scale, deriv_q_min(kind), nullptr};
  if (small || !fast || !fast(g, map)) run_scalar(g, map);
}

void deriv_rows_scalar(const DerivGrid& g, const DerivMap& map) {
  with_kind(map.kind, [&](auto k) { rows_scalar<decltype(k)::value>(g, map); });
}

bool deriv_path_available(SimdPath path) {
  return path == SimdPath::kScalar || (fast_kernel(path) && simd_path_available(path));
}

#ifdef KELVOIMG_TESTING
void force_deriv_path(SimdPath path) {
  g_forced = true;
  g_forced_path = path;
}
void undo_force_deriv_path() { g_forced = false; }
#endif

}  // namespace detail
}  // namespace kelvo

using kelvo::detail::DerivGrid;

int KelvoImg::CDeriv(const KelvoImg& src, KelvoImgDeriv kind, int stepX, int stepY,
                     const syspoint& from, const syspoint& to, float scale) {
  // What the source is at the call: the destination may be the source, and
  // re-opening it resets its window and origin (never its pixels, as the size
  // stays).
  const int sw = src.width, sh = src.height;
  const long long first_x = static_cast<long long>(src.origX) + src.minX;
  const long long last_x = static_cast<long long>(src.origX) + src.maxX;
  const long long first_y = static_cast<long long>(src.origY) + src.minY;
  const long long last_y = static_cast<long long>(src.origY) + src.maxY;
  const long long src_ox = src.origX, src_oy = src.origY;
  const bool self = this == &src;
  const syspoint lo_corner = from, hi_corner = to;

  if (Iopen(sw, sh, 0, 0) != 0) return -1;

  if (const char* refusal = kelvo::detail::deriv_refusal(kind, stepX, stepY)) {
    return Ierror(refusal);
  }

  // The region: the source's window less a one-pixel border, cut to the
  // corners and to the destination's storage (origin (0, 0), so columns
  // 0..width-1). Grid points outside the storage are thereby skipped.
  long long x0, cols, y0, rows;
  if (!kelvo::detail::deriv_grid_axis(lo_corner.x, hi_corner.x, stepX, first_x, last_x, sw, &x0,
                                      &cols) ||
      !kelvo::detail::deriv_grid_axis(lo_corner.y, hi_corner.y, stepY, first_y, last_y, sh, &y0,
                                      &rows)) {
    return 0;
  }

  // The destination as its own source: points read pixels that earlier
  // points have replaced, so the source is a copy of the pixels as they were
  // (re-opening to the same size kept them).
  const unsigned char* pixels = src.data;
  std::unique_ptr<unsigned char[]> copy;
  if (self) {
    const size_t bytes = static_cast<size_t>(sw) * static_cast<size_t>(sh) * 3;
    copy.reset(kelvo::detail::allocation_fails()
                   ? nullptr
                   : new (std::nothrow) unsigned char[bytes]);
    if (!copy) return Ierror("CDeriv: cannot copy the source image");
    std::memcpy(copy.get(), data, bytes);
    pixels = copy.get();
  }

  const DerivGrid grid{pixels,
                       data,
                       static_cast<ptrdiff_t>(sw) * 3,
                       static_cast<ptrdiff_t>(sw) * 3,
                       static_cast<ptrdiff_t>(x0 - src_ox),
                       static_cast<ptrdiff_t>(y0 - src_oy),
                       static_cast<ptrdiff_t>(x0),
                       static_cast<ptrdiff_t>(y0),
                       static_cast<ptrdiff_t>(cols),
                       static_cast<ptrdiff_t>(rows),
                       stepX,
                       stepY,
                       static_cast<size_t>(cols) * static_cast<size_t>(rows) * 3};
  kelvo::detail::run_deriv_rows(grid, kind, scale);
  return 0;
}
