// CDeriv: the grid, the scaling and byte encodings, the refusals, and a
// per-point reference against every kernel path.
#include <gtest/gtest.h>
#include <kelvoimg.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/testing.h"
#include "ops/deriv_rows.h"
#include "support/capture.h"
#include "support/paint.h"
#include "support/probe.h"
#include "support/seams.h"

using kelvo::detail::SimdPath;
using kelvo_test::OutputCapture;
using kelvo_test::paint;
using Probe = KelvoImgTestProbe;

namespace {

// Compared with the whole captured error output, so both blanks after the colon and the final
// newline count, and a second message would fail the test.
const char kUnknownKind[] =
    "Ierror:  IDeriv: unknown type of derivative/or not yet implemented\n";
const char kBadStep[] = "Ierror: CDeriv: stepX and stepY must be at least 1\n";

// Scales a caller can pass but no ordinary formula handles: infinity times a difference of 0 is
// NaN, and NaN times anything stays NaN.
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------------------
// The reference, written from the formulas point by point.

int ref_truncate(double p) {
  // Only NaN differs from itself. It becomes 0, which the signed kinds then store as 128 and the
  // magnitudes as 0.
  if (p != p) return 0;
  // Casting a double outside int's range is undefined, so both ends are settled before the cast.
  // 2147483648.0 is the first value whose truncation no longer fits.
  if (p >= 2147483648.0) return INT_MAX;
  // The lower bound is one below INT_MIN, because a value such as -2147483648.5 still truncates to
  // INT_MIN and may go through the cast.
  if (p <= -2147483649.0) return INT_MIN;
  return static_cast<int>(std::trunc(p));
}

// q: the difference, or Dx^2 + Dy^2 for the magnitudes.
unsigned char ref_byte(KelvoImgDeriv kind, int q, float scale) {
  // Only DerivMag takes the root; DerivMagSqr scales the sum of squares itself. The root is taken
  // in double and scaled before any rounding to an integer, so 0.7 times a root of 2.5 counts as
  // 1.75, not as 0.7 times 2.
  const double qd = kind == DerivMag ? std::sqrt(static_cast<double>(q)) : q;
  const int v = ref_truncate(static_cast<double>(scale) * qd);
  if (kind == DerivDx || kind == DerivDy || kind == DerivLap) {
    // v may be INT_MAX, so the offset of 128 is added in 64 bits. Clamping after the addition
    // sends a saturated INT_MAX to 255 and INT_MIN to 0.
    const long long b = static_cast<long long>(v) + 128;
    return static_cast<unsigned char>(b < 0 ? 0 : b > 255 ? 255 : b);
  }
  // Magnitudes are clamped at the top only; a negative scale gives negative values, which go on to
  // the next line.
  if (v > 255) return 255;
  // The low eight bits of v. The remainder in C++ takes the sign of v, hence the added 256: -25
  // gives -25 + 256 = 231, and -1000 gives -232 + 256 = 24.
  return static_cast<unsigned char>((static_cast<long long>(v) % 256 + 256) % 256);
}

// An image's geometry and bytes at one moment, held apart from the image, so that a call which
// overwrites its own source can still be checked against what was there before.
struct Snapshot {
  int w, h, ox, oy, min_x, max_x, min_y, max_y;
  std::vector<unsigned char> px;
};

Snapshot snapshot(const KelvoImg& img) {
  Snapshot s{img.Width(), img.Height(), img.OrigX(), img.OrigY(),
             img.MinX(),  img.MaxX(),   img.MinY(),  img.MaxY(), {}};
  const unsigned char* d = Probe::data(img);
  // An image without storage leaves px empty. The size is computed from a size_t so that the
  // product is not formed in int.
  if (d) s.px.assign(d, d + static_cast<size_t>(s.w) * s.h * 3);
  return s;
}

// The destination's bytes after CDeriv, from the source and what the
// destination held (kept only when it already had the source's size).
std::vector<unsigned char> reference(const Snapshot& src, const Snapshot& dst,
                                     KelvoImgDeriv kind, int step_x, int step_y,
                                     syspoint from, syspoint to, float scale) {
  // Starts as zeros in the source's size, which is what a destination of another size must hold
  // off the grid.
  std::vector<unsigned char> out(src.px.size(), 0);
  if (dst.w == src.w && dst.h == src.h) out = dst.px;
  // Points lie one pixel inside the window, since the formulas read the neighbours on both sides.
  // The bounds are in the caller's coordinates, storage plus origin, and in 64 bits because the
  // tests use origins at INT_MIN and INT_MAX.
  const long long x_lo = std::max<long long>(from.x, 1LL + src.ox + src.min_x);
  const long long x_hi = std::min<long long>(to.x, -1LL + src.ox + src.max_x);
  const long long y_lo = std::max<long long>(from.y, 1LL + src.oy + src.min_y);
  const long long y_hi = std::min<long long>(to.y, -1LL + src.oy + src.max_y);
  // A window under three pixels wide or high, or corners that miss it, gives no points; the bytes
  // prepared above are the answer.
  if (x_lo > x_hi || y_lo > y_hi) return out;
  // The grid is anchored at from, not at the window, so this rounds up to the first grid point
  // inside. With from.x = -5, step 4 and x_lo = 1, (1 + 5 + 3) / 4 = 2, so the first column is -5
  // + 8 = 3. x_lo is never below from.x, so the division does not meet a negative number.
  const long long x_start = from.x + step_x * ((x_lo - from.x + step_x - 1) / step_x);
  const long long y_start = from.y + step_y * ((y_lo - from.y + step_y - 1) / step_y);
  for (long long y = y_start; y <= y_hi; y += step_y) {
    for (long long x = x_start; x <= x_hi; x += step_x) {
      // The caller's coordinates are used directly as the destination's storage position, as its
      // origin is (0, 0). A source 10 wide with origin 3 has inner points 4 to 11, of which 10 and
      // 11 have no place there.
      if (x < 0 || x >= src.w || y < 0 || y >= src.h) continue;  // not in dst
      for (int ch = 0; ch < 3; ++ch) {
        auto P = [&](long long cx, long long cy) {
          // Reads go the other way: subtracting the source's origin turns the caller's position
          // into a storage index, with the three channels interleaved.
          return static_cast<int>(src.px[((cy - src.oy) * src.w + (cx - src.ox)) * 3 + ch]);
        };
        // Right minus left and next row minus previous row, without halving, so each lies in -255
        // to 255.
        const int dx = P(x + 1, y) - P(x - 1, y), dy = P(x, y + 1) - P(x, y - 1);
        int q = 0;
        switch (kind) {
          case DerivDx: q = dx; break;
          case DerivDy: q = dy; break;
          case DerivLap:
            q = 4 * P(x, y) - P(x + 1, y) - P(x - 1, y) - P(x, y + 1) - P(x, y - 1);
            break;
          // Both magnitudes share the sum of squares, at most 2 * 255 * 255 = 130050; ref_byte
          // takes the root for DerivMag.
          default: q = dx * dx + dy * dy; break;
        }
        out[(y * src.w + x) * 3 + ch] = ref_byte(kind, q, scale);
      }
    }
  }
  return out;
}

// Runs each test body once per kernel path the CPU has.
class DerivPaths : public ::testing::TestWithParam<SimdPath> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, then with no path
    // forced.
    if (!kelvo::detail::deriv_path_available(GetParam())) GTEST_SKIP() << "not on this CPU";
    kelvo::detail::force_deriv_path(GetParam());
  }
  void TearDown() override {
    // The forced path and the failing allocations outlive a test object. They are reset here
    // because an ASSERT may leave a body early, and the next test must not inherit them.
    kelvo::detail::undo_force_deriv_path();
    kelvo::testing::fail_allocations_from(0);
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, DerivPaths,
                         ::testing::Values(SimdPath::kScalar, SimdPath::kAvx2,
                                           SimdPath::kSse2, SimdPath::kAvx512),
                         [](const ::testing::TestParamInfo<SimdPath>& info) {
                           // These become part of the test names, which must be unique and made of
                           // letters, digits and underscores.
                           return info.param == SimdPath::kScalar  ? "Scalar"
                                  : info.param == SimdPath::kAvx2  ? "Avx2"
                                  : info.param == SimdPath::kSse2  ? "Sse2"
                                                                    : "Avx512";
                         });

// Takes storage positions, not the caller's coordinates, and checks no bounds; the image must have
// storage.
unsigned char at(const KelvoImg& img, int col, int row, int c) {
  return Probe::data(img)[(static_cast<size_t>(row) * img.Width() + col) * 3 + c];
}

// ---------------------------------------------------------------------------
// The fast forms against the reference for every q.

const float kScales[] = {1.0f,   0.5f,      0.25f,  2.0f,        0.1f,  0.3f,
                         1.5f,   3.7f,      1e-3f,  0.01f,       0.005f, 100.0f,
                         127.9f, 1e9f,      3e38f,  1.0f / 3,    0.33333331f,
                         255.5f, 0.0f,      -0.0f,  -1.0f,       -0.7f, -1e9f,
                         1e-40f, kInf,      -kInf,  kNaN,        0.70710677f, 1.4142135f};
// The randomized test picks from this list with the indices 0 to 4, so a change of its length has
// to be carried over there.
const KelvoImgDeriv kKinds[] = {DerivDx, DerivDy, DerivMagSqr, DerivMag, DerivLap};

// Checks the library's own scalar definition first. Mismatches are counted and reported once per
// kind and scale, since a wrong formula could otherwise print over a hundred thousand failures.
TEST(DerivByte, DefinitionMatchesReferenceForEveryQ) {
  for (KelvoImgDeriv kind : kKinds) {
    for (float scale : kScales) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " scale " << scale);
      int wrong = 0;
      for (int q = kelvo::detail::deriv_q_min(kind); q <= kelvo::detail::deriv_q_max(kind); ++q) {
        wrong += kelvo::detail::deriv_byte(kind, q, scale) != ref_byte(kind, q, scale);
      }
      EXPECT_EQ(0, wrong);
    }
  }
}

// The forms of the AVX-512, AVX2 and SSE2 kernels, as their lanes compute
// them, are exact for every q of the kind wherever they are used, and exist
// for the ordinary scales.
struct VectorForms {
  const char* name;
  SimdPath path;
  // Fills the buffer with the byte for each q of the kind, the lowest q first, and returns false
  // if the kernel has no form for that kind and scale. It is null in a build without the kernel,
  // so it may be called only after the path check.
  bool (*map_all)(KelvoImgDeriv, float, unsigned char*);
};

// googletest finds this by its name and the argument's type; without it a failing parameter would
// be shown as raw bytes.
void PrintTo(const VectorForms& forms, std::ostream* os) { *os << forms.name; }

class DerivVectorForms : public ::testing::TestWithParam<VectorForms> {};

// A build without the AVX2 or AVX-512 kernel (WebAssembly) skips its case.
#if KELVOIMG_DERIV_AVX2
constexpr auto kAvx2MapAll = kelvo::detail::deriv_avx2_map_all;
#else
// A null pointer of the same signature lets the list of cases below compile in each build.
constexpr bool (*kAvx2MapAll)(KelvoImgDeriv, float, unsigned char*) = nullptr;
#endif
#if KELVOIMG_DERIV_AVX512
constexpr auto kAvx512MapAll = kelvo::detail::deriv_avx512_map_all;
#else
constexpr bool (*kAvx512MapAll)(KelvoImgDeriv, float, unsigned char*) = nullptr;
#endif

INSTANTIATE_TEST_SUITE_P(Paths, DerivVectorForms,
                         ::testing::Values(VectorForms{"Avx2", SimdPath::kAvx2, kAvx2MapAll},
                                           VectorForms{"Sse2", SimdPath::kSse2,
                                                       kelvo::detail::deriv_sse2_map_all},
                                           VectorForms{"Avx512", SimdPath::kAvx512, kAvx512MapAll}),
                         [](const ::testing::TestParamInfo<VectorForms>& info) {
                           return info.param.name;
                         });

TEST_P(DerivVectorForms, ExactForEveryQ) {
  if (!kelvo::detail::deriv_path_available(GetParam().path)) GTEST_SKIP() << "not on this CPU";
  // Sized for the magnitudes, which have the most values of q, 0 to the maximum. The signed kinds
  // fill only the front: a Laplacian runs from -1020 to 1020, which is 2041 entries.
  std::vector<unsigned char> out(kelvo::detail::kDerivMaxMagSqr + 1);
  std::mt19937 rng(7);
  std::vector<float> scales(std::begin(kScales), std::end(kScales));
  for (int i = 0; i < 24; ++i) {
    // A fraction from 0.5 to 1 times a power of two from 2^-9 to 2^8, so the extra scales spread
    // evenly over the magnitudes from about 0.001 to 256 instead of crowding at the large end.
    scales.push_back(std::ldexp(std::uniform_real_distribution<float>(0.5f, 1.0f)(rng),
                                std::uniform_int_distribution<int>(-9, 8)(rng)));
  }
  for (KelvoImgDeriv kind : kKinds) {
    for (float scale : scales) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " scale " << scale);
      const bool has = GetParam().map_all(kind, scale, out.data());
      // MagSqr has a form for every scale, Mag for every finite one >= 0, the
      // signed kinds at least for the ordinary scales.
      const bool ordinary = scale == 1.0f || scale == 0.5f || scale == 0.25f ||
                            scale == 2.0f || scale == 0.1f || scale == 0.0f || scale == -1.0f;
      if (kind == DerivMagSqr) {
        EXPECT_TRUE(has);
      } else if (kind == DerivMag) {
        // Checked in both directions: a form for a negative, infinite or NaN scale is a failure
        // too. -0.0f counts as >= 0 and must have one.
        EXPECT_EQ(std::isfinite(scale) && scale >= 0.0f, has);
      } else if (ordinary) {
        EXPECT_TRUE(has);
      }
      // Without a form the buffer may still hold the bytes of an earlier scale, so it must not be
      // read.
      if (!has) continue;
      const int q_min = kelvo::detail::deriv_q_min(kind);
      int wrong = 0;
      for (int q = q_min; q <= kelvo::detail::deriv_q_max(kind); ++q) {
        // q can be negative, so the index is shifted by the kind's lowest q.
        wrong += out[q - q_min] != ref_byte(kind, q, scale);
      }
      EXPECT_EQ(0, wrong);
    }
  }
}

// ---------------------------------------------------------------------------
// The randomized differential test.

int pick(std::mt19937& rng, int lo, int hi) {
  // Both bounds are included, so pick(rng, 0, 3) == 0 is true one time in four.
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// Corners are placed relative to the origin, which can be near INT_MIN or INT_MAX. The sum is
// formed in 64 bits and held to int here, so INT_MAX + 8 becomes INT_MAX.
int clamp_int(long long v) {
  return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

TEST_P(DerivPaths, MatchesPerPointReference) {
  // Each path gets its own fixed seed: the paths see different images, and a failing iteration
  // comes back on the next run.
  std::mt19937 rng(20261222u + static_cast<unsigned>(GetParam()));
  // Origins and corners where adding one, a step or an image width in int would overflow.
  const int kExtremes[] = {INT_MIN, INT_MIN + 1, INT_MIN + 5, INT_MAX, INT_MAX - 1, INT_MAX - 40};
  const int kWidths[] = {1, 2, 3, 5, 11, 12, 13, 33, 43, 70};
  int compared = 0;
  for (int iter = 0; iter < 1200; ++iter) {
    const int w = pick(rng, 0, 3) == 0 ? kWidths[pick(rng, 0, 9)] : pick(rng, 1, 70);
    const int h = pick(rng, 1, 70);
    int ox = pick(rng, -6, 6), oy = pick(rng, -6, 6);
    if (pick(rng, 0, 19) == 0) ox = kExtremes[pick(rng, 0, 5)];
    if (pick(rng, 0, 19) == 0) oy = kExtremes[pick(rng, 0, 5)];
    // Returns a quarter of the images, extreme origins included, to the plain case where caller
    // and storage coordinates agree.
    if (pick(rng, 0, 3) == 0) ox = oy = 0;
    KelvoImg src(w, h, ox, oy);
    paint(src, [&](int, int, int) { return pick(rng, 0, 255); });
    if (pick(rng, 0, 2) == 0) {
      // The values asked for can lie outside the image or cross over. The expected result uses the
      // window read back from the image by snapshot, so it does not depend on how the setters
      // treat them.
      src.SetMinX(pick(rng, -2, w));
      src.SetMaxX(pick(rng, -2, w + 1));
      src.SetMinY(pick(rng, -2, h));
      src.SetMaxY(pick(rng, -2, h + 1));
    }
    const KelvoImgDeriv kind = kKinds[pick(rng, 0, 4)];
    // Repeated entries make small steps more frequent. Steps of 1000 and INT_MAX leave at most one
    // point per axis in images of up to 70 pixels, and put the next point far outside.
    const int kSteps[] = {1, 1, 1, 2, 2, 3, 4, 5, 7, 1000, INT_MAX};
    const int sx = kSteps[pick(rng, 0, 10)], sy = kSteps[pick(rng, 0, 10)];
    syspoint from{clamp_int(static_cast<long long>(ox) + pick(rng, -8, 4)),
                  clamp_int(static_cast<long long>(oy) + pick(rng, -8, 4))};
    syspoint to{clamp_int(static_cast<long long>(ox) + pick(rng, w - 4, w + 8)),
                clamp_int(static_cast<long long>(oy) + pick(rng, h - 4, h + 8))};
    if (pick(rng, 0, 9) == 0) from.x = kExtremes[pick(rng, 0, 5)];
    if (pick(rng, 0, 9) == 0) from.y = kExtremes[pick(rng, 0, 5)];
    if (pick(rng, 0, 9) == 0) to.x = kExtremes[pick(rng, 0, 5)];
    if (pick(rng, 0, 9) == 0) to.y = kExtremes[pick(rng, 0, 5)];
    const float scale = pick(rng, 0, 3) == 0
                            ? std::uniform_real_distribution<float>(-3.0f, 3.0f)(rng)
                            : kScales[pick(rng, 0, static_cast<int>(std::size(kScales)) - 1)];

    // The destination: the source itself, one of its size with bytes that
    // must survive off the grid, or another size (zeros afterwards).
    const int dst_kind = pick(rng, 0, 4);
    // Kinds 2 to 4 usually differ in size but can match a tiny source by chance; reference decides
    // from the snapshot, not from dst_kind. The origin (4, -3) must be gone after the call.
    KelvoImg other(dst_kind == 1 ? w : pick(rng, 0, 4), dst_kind == 1 ? h : 3, 4, -3);
    if (dst_kind == 1) paint(other, [&](int, int, int) { return pick(rng, 0, 255); });
    KelvoImg& dst = dst_kind == 0 ? src : other;
    // Taken before the call, because for dst_kind 0 the call overwrites the source.
    const Snapshot before_src = snapshot(src), before_dst = snapshot(dst);
    const std::vector<unsigned char> want =
        reference(before_src, before_dst, kind, sx, sy, from, to, scale);

    SCOPED_TRACE(testing::Message()
                 << "iter " << iter << " " << w << "x" << h << " orig " << ox << "," << oy
                 << " window " << before_src.min_x << ".." << before_src.max_x << ","
                 << before_src.min_y << ".." << before_src.max_y << " kind " << kind
                 << " steps " << sx << "," << sy << " from " << from.x << "," << from.y
                 << " to " << to.x << "," << to.y << " scale " << scale << " dst "
                 << dst_kind);
    ASSERT_EQ(0, dst.CDeriv(src, kind, sx, sy, from, to, scale));
    kelvo_test::expect_whole_image_at_origin(dst, w, h);
    const Snapshot after = snapshot(dst);
    ASSERT_EQ(want.size(), after.px.size());
    // Compared as a truth value so that a mismatch does not print thousands of bytes; the trace
    // above identifies the case.
    ASSERT_TRUE(want == after.px);
    if (&dst != &src) {  // the source is only read
      const Snapshot after_src = snapshot(src);
      ASSERT_TRUE(after_src.px == before_src.px);
      EXPECT_EQ(before_src.ox, after_src.ox);
      EXPECT_EQ(before_src.min_x, after_src.min_x);
    }
    ++compared;
  }
  // Shows up a later change that lets iterations be skipped without a comparison.
  EXPECT_EQ(1200, compared);
}

// Images large enough that the scalar kernel maps through its tables (every
// q of the kind) and the vector ones run long rows, steps 1 and 2.
TEST_P(DerivPaths, LargeImagesMatchReference) {
  std::mt19937 rng(99);
  KelvoImg src(263, 171);
  paint(src, [&](int col, int row, int c) {
    // Smooth areas, edges and noise, so that every range of q occurs.
    if (row < 40) return (col * 5 + c * 40) & 255;
    // The jump from 0 to 255 at column 130 gives the largest horizontal difference, and the flat
    // halves give differences of 0.
    if (row < 80) return col < 130 ? 0 : 255;
    return pick(rng, 0, 255);
  });
  for (KelvoImgDeriv kind : kKinds) {
    // At -1 the magnitudes turn negative and are stored as low bits rather than clamped.
    for (float scale : {1.0f, 0.1f, -1.0f, 0.33333331f, 0.7f}) {
      for (int step : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "kind " << kind << " scale " << scale << " step " << step);
        // A new destination without storage for each call, so the border and the points skipped by
        // step 2 must come out as zeros.
        KelvoImg dst;
        const syspoint from{0, 0}, to{1000, 1000};
        const std::vector<unsigned char> want = reference(
            snapshot(src), snapshot(dst), kind, step, step, from, to, scale);
        ASSERT_EQ(0, dst.CDeriv(src, kind, step, step, from, to, scale));
        EXPECT_TRUE(want == snapshot(dst).px);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Cases worked out by hand.

// Red grows by 7 per column; green falls by 3 per row; blue is 0 except a
// single 255 at (4, 3).
void paint_ten_by_eight(KelvoImg& img) {
  // The red and green ramps have a Laplacian of 0 at inner pixels. Blue gives 4 * 255 = 1020 at
  // (4, 3), -255 at its four neighbours and 0 elsewhere.
  paint(img, [](int col, int row, int c) {
    if (c == 0) return col * 7;
    if (c == 1) return 200 - 3 * row;
    return col == 4 && row == 3 ? 255 : 0;
  });
}

// The grid points written, as storage (col, row) of the destination.
std::vector<std::pair<int, int>> written(const KelvoImg& before, const KelvoImg& after) {
  // A point counts as written if one of its bytes changed, so the ground must differ from what the
  // call stores. Both images need storage of the same size.
  std::vector<std::pair<int, int>> points;
  for (int row = 0; row < after.Height(); ++row)
    for (int col = 0; col < after.Width(); ++col)
      if (std::memcmp(Probe::data(before) + (row * after.Width() + col) * 3,
                      Probe::data(after) + (row * after.Width() + col) * 3, 3) != 0)
        points.push_back({col, row});
  return points;
}

// Lists rows outermost, the order in which written() scans, because the two vectors are compared
// element by element.
std::vector<std::pair<int, int>> grid(std::vector<int> cols, std::vector<int> rows) {
  std::vector<std::pair<int, int>> points;
  for (int r : rows)
    for (int c : cols) points.push_back({c, r});
  return points;
}

TEST_P(DerivPaths, GridPlacement) {
  struct Case {
    const char* name;
    int ox, oy, min_x, max_x;
    // Both corners are in the caller's coordinates and inclusive: from (2, 2) to (7, 6) with steps
    // 3 and 2 gives columns 2 and 5, as 8 is past the end, and rows 2, 4 and 6.
    syspoint from, to;
    int sx, sy;
    std::vector<std::pair<int, int>> points;
  };
  const Case cases[] = {
      {"whole image", 0, 0, 0, 9, {0, 0}, {100, 100}, 1, 1,
       grid({1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6})},
      {"anchored at from.x = -5", 0, 0, 0, 9, {-5, 0}, {100, 100}, 4, 1,
       grid({3, 7}, {1, 2, 3, 4, 5, 6})},
      {"last corner included", 0, 0, 0, 9, {2, 2}, {7, 6}, 3, 2, grid({2, 5}, {2, 4, 6})},
      {"narrowed window", 0, 0, 2, 6, {0, 0}, {100, 100}, 1, 1,
       grid({3, 4, 5}, {1, 2, 3, 4, 5, 6})},
      {"origin (-1, 0)", -1, 0, 0, 9, {-100, -100}, {100, 100}, 1, 1,
       grid({0, 1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6})},
      {"origin (3, 0): points past the storage skipped", 3, 0, 0, 9, {0, 0}, {100, 100}, 1, 1,
       grid({4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6})},
      {"empty region", 0, 0, 0, 9, {9, 0}, {100, 100}, 1, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelvoImg src(10, 8, c.ox, c.oy);
    paint_ten_by_eight(src);
    src.SetMinX(c.min_x);
    src.SetMaxX(c.max_x);
    // A ground of 77 that no derivative of these images produces.
    KelvoImg dst(10, 8);
    paint(dst, [](int, int, int) { return 77; });
    const KelvoImg before(dst);
    // With this scale a Laplacian of 0 stores 128, and blue's 1020 and -255 clamp to 255 and 0, so
    // 77 cannot appear at a written point.
    ASSERT_EQ(0, dst.CDeriv(src, DerivLap, c.sx, c.sy, c.from, c.to, 100.0f));
    EXPECT_EQ(c.points, written(before, dst));
  }
}

TEST_P(DerivPaths, ScalingAndEncodings) {
  // Every channel alike; the point is (2, 2) of a 13 x 5 image, so the AVX2
  // kernel has a whole span to work on.
  struct Case {
    const char* name;
    KelvoImgDeriv kind;
    float scale;
    // The values at the point and its four neighbours. Dx is right - left and Dy is down - up:
    // left 3 and right 0 at scale 0.5 give -1.5, truncated to -1 and stored as 127.
    int left, right, up, down, centre;
    int want;
  };
  const Case cases[] = {
      {"one colour, signed", DerivLap, 3.5f, 9, 9, 9, 9, 9, 128},
      {"one colour, magnitude", DerivMag, 3.5f, 9, 9, 9, 9, 9, 0},
      {"truncation of -1.5", DerivDx, 0.5f, 3, 0, 0, 0, 0, 127},
      {"truncation of 1.5", DerivDx, 0.5f, 0, 3, 0, 0, 0, 129},
      {"Lap 1020 * 0.25 clamps", DerivLap, 0.25f, 0, 0, 0, 0, 255, 255},
      {"Lap -63.75 truncates to -63", DerivLap, 0.25f, 255, 0, 0, 0, 0, 65},
      {"Dx 255 + 128 clamps", DerivDx, 1.0f, 0, 255, 0, 0, 0, 255},
      {"Dy -255 + 128 clamps", DerivDy, 1.0f, 0, 0, 255, 0, 0, 0},
      {"MagSqr 3, 4", DerivMagSqr, 1.0f, 0, 3, 0, 4, 0, 25},
      {"Mag 3, 4", DerivMag, 1.0f, 0, 3, 0, 4, 0, 5},
      {"MagSqr 65025 clamps", DerivMagSqr, 1.0f, 0, 255, 0, 0, 0, 255},
      {"MagSqr -25 as low bits", DerivMagSqr, -1.0f, 0, 3, 0, 4, 0, 231},
      {"Mag -5 as low bits", DerivMag, -1.0f, 0, 3, 0, 4, 0, 251},
      {"Mag 360.62 clamps", DerivMag, 1.0f, 0, 255, 255, 0, 0, 255},
      {"+inf, q > 0", DerivDx, kInf, 0, 1, 0, 0, 0, 255},
      {"+inf, q = 0: NaN gives 0", DerivDx, kInf, 5, 5, 0, 0, 0, 128},
      {"+inf, q < 0", DerivDx, kInf, 1, 0, 0, 0, 0, 0},
      {"+inf, magnitude 0", DerivMagSqr, kInf, 5, 5, 0, 0, 0, 0},
      {"+inf, magnitude > 0", DerivMag, kInf, 5, 6, 0, 0, 0, 255},
      {"NaN, signed", DerivLap, kNaN, 1, 2, 3, 4, 5, 128},
      {"NaN, magnitude", DerivMag, kNaN, 1, 2, 3, 4, 5, 0},
      {"1e9 * 130050 saturates to INT_MAX", DerivMagSqr, 1e9f, 0, 255, 255, 0, 0, 255},
      {"-1e9 * 130050 saturates to INT_MIN", DerivMagSqr, -1e9f, 0, 255, 255, 0, 0, 0},
      {"-1e9 * 1: low bits of -1e9", DerivMagSqr, -1e9f, 0, 1, 0, 0, 0, 0},
      {"-1000 * 1: low bits of -1000", DerivMagSqr, -1000.0f, 0, 1, 0, 0, 0, 24},
      {"-3e38 signed", DerivDy, -3e38f, 0, 0, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelvoImg src(13, 5);
    paint(src, [&](int col, int row, int) {
      // Places the neighbours around (2, 2). The rest of the image takes the centre value and is
      // not compared.
      if (col == 1 && row == 2) return c.left;
      if (col == 3 && row == 2) return c.right;
      if (col == 2 && row == 1) return c.up;
      if (col == 2 && row == 3) return c.down;
      if (col == 2 && row == 2) return c.centre;
      return c.centre;
    });
    KelvoImg dst;
    ASSERT_EQ(0, dst.CDeriv(src, c.kind, 1, 1, {0, 0}, {100, 100}, c.scale));
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(c.want, at(dst, 2, 2, ch));
  }
}

TEST_P(DerivPaths, SameSizeDestinationKeepsItsOtherPixels) {
  KelvoImg src(10, 8);
  paint_ten_by_eight(src);
  KelvoImg dst(10, 8, 4, 4);
  paint(dst, [](int col, int row, int c) { return col + row + c; });
  dst.SetMinX(3);
  dst.SetMaxY(2);
  // Kept to show that a destination of the right size is written in place rather than given new
  // storage.
  unsigned char* const storage = Probe::data(dst);
  // From (1, 1) with steps 2 and 3 the grid has columns 1, 3, 5 and 7 and rows 1 and 4; column 9
  // and row 7 are border.
  ASSERT_EQ(0, dst.CDeriv(src, DerivDx, 2, 3, {1, 1}, {100, 100}, 1.0f));
  kelvo_test::expect_whole_image_at_origin(dst, 10, 8);
  EXPECT_EQ(storage, Probe::data(dst));
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 10; ++col) {
      const bool on_grid = col % 2 == 1 && col <= 8 && (row == 1 || row == 4);
      // Red: 7 per column, so Dx = 14 and 142 stored; green and blue vary in
      // y only (blue's single pixel is at (4, 3)).
      EXPECT_EQ(on_grid ? 142 : col + row, at(dst, col, row, 0)) << col << "," << row;
      EXPECT_EQ(on_grid ? 128 : col + row + 1, at(dst, col, row, 1)) << col << "," << row;
    }
  }
}

TEST_P(DerivPaths, SourceAsDestinationUsesItsStateAtTheCall) {
  // Origin (1, 0) and a narrowed window apply; every point reads the
  // original pixels, not the ones already replaced.
  KelvoImg img(10, 8, 1, 0);
  paint_ten_by_eight(img);
  img.SetMaxX(7);
  const Snapshot before = snapshot(img);
  // The same snapshot serves as source and as earlier destination: points off the grid keep their
  // bytes by storage position, while the results land one column to the right of the pixel they
  // come from.
  const std::vector<unsigned char> want =
      reference(before, before, DerivLap, 1, 1, {-100, -100}, {100, 100}, 1.0f);
  ASSERT_EQ(0, img.CDeriv(img, DerivLap, 1, 1, {-100, -100}, {100, 100}, 1.0f));
  kelvo_test::expect_whole_image_at_origin(img, 10, 8);
  EXPECT_TRUE(want == snapshot(img).px);
  // Blue: 255 at storage (4, 3) is caller (5, 3), stored at column 5.
  EXPECT_EQ(255, at(img, 5, 3, 2));
  // Column 4 holds the result for storage (3, 3), the left neighbour of the blue pixel: 4 * 0 -
  // 255 = -255.
  EXPECT_EQ(0, at(img, 4, 3, 2));  // -255 + 128 clamped
}

// ---------------------------------------------------------------------------
// Refusals.

TEST(DerivRefusals, UnknownKindFirstThenSteps) {
  struct Case {
    // Plain ints, so that values which are no kind can be listed and cast at the call. The row
    // with INT_MIN and steps of 0 fixes the order: the kind is reported, not the steps.
    int kind, sx, sy;
    const char* err;
  };
  const Case cases[] = {
      {4, 1, 1, kUnknownKind},  {6, 1, 1, kUnknownKind},     {-1, 1, 1, kUnknownKind},
      {INT_MIN, 0, 0, kUnknownKind}, {DerivDx, 0, 1, kBadStep}, {DerivMag, 1, -5, kBadStep},
      {DerivLap, INT_MIN, INT_MIN, kBadStep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " steps " << c.sx << "," << c.sy);
    KelvoImg src(10, 8);
    paint_ten_by_eight(src);
    KelvoImg dst(3, 3, 2, 2);
    paint(dst, [](int, int, int) { return 9; });
    OutputCapture out;
    // A refusal still prepares the destination: the 3 x 3 image of nines becomes 10 x 8 at origin
    // (0, 0), all 240 bytes zero.
    EXPECT_EQ(-1, dst.CDeriv(src, static_cast<KelvoImgDeriv>(c.kind), c.sx, c.sy, {0, 0},
                             {100, 100}, 1.0f));
    EXPECT_EQ(c.err, out.err());
    EXPECT_EQ("", out.out());
    kelvo_test::expect_whole_image_at_origin(dst, 10, 8);
    EXPECT_EQ(std::vector<unsigned char>(240, 0), snapshot(dst).px);
  }
}

TEST(DerivRefusals, SourceWithoutStorage) {
  const KelvoImg empty;
  KelvoImg dst(4, 4);
  OutputCapture out;
  // A source without storage is no error for a known kind, yet the destination loses its 4 x 4
  // pixels.
  EXPECT_EQ(0, dst.CDeriv(empty, DerivMag, 1, 1, {0, 0}, {9, 9}, 1.0f));
  EXPECT_EQ(-1, dst.CDeriv(empty, static_cast<KelvoImgDeriv>(4), 1, 1, {0, 0}, {9, 9}, 1.0f));
  // Both calls write to the same capture, so this also shows that the first one printed nothing.
  EXPECT_EQ(kUnknownKind, out.err());
  EXPECT_EQ(0, dst.Width());
  EXPECT_EQ(nullptr, Probe::data(dst));
}

TEST(DerivRefusals, DestinationStorageNotHadReportsOnceAndLooksAtNothingElse) {
  KelvoImg src(10, 8);
  paint_ten_by_eight(src);
  KelvoImg dst(3, 3);
  // Set only after both images have their storage; from here the first allocation fails.
  kelvo::testing::fail_allocations_from(1);
  OutputCapture out;
  // An unknown kind and bad steps as well: Iopen's report is the only one.
  EXPECT_EQ(-1, dst.CDeriv(src, static_cast<KelvoImgDeriv>(4), 0, 0, {0, 0}, {9, 9}, 1.0f));
  kelvo::testing::fail_allocations_from(0);
  EXPECT_EQ("Ierror: Iallocate: cannot allocate storage for 10 x 8 pixels\n", out.err());
  EXPECT_EQ(0, dst.Width());
  EXPECT_EQ(nullptr, Probe::data(dst));
}

TEST(DerivRefusals, CopyOfSourceNotHad) {
  KelvoImg img(10, 8);
  paint_ten_by_eight(img);
  const Snapshot before = snapshot(img);
  kelvo::testing::fail_allocations_from(1);
  OutputCapture out;
  // With the source as destination the call needs a copy of the original pixels. If it cannot be
  // had, the image must stay as it was, unlike the refusals above, which leave zeros.
  EXPECT_EQ(-1, img.CDeriv(img, DerivDx, 1, 1, {0, 0}, {9, 9}, 1.0f));
  kelvo::testing::fail_allocations_from(0);
  EXPECT_EQ("Ierror: CDeriv: cannot copy the source image\n", out.err());
  EXPECT_TRUE(before.px == snapshot(img).px);
}

// Large scans whose tables cannot be had fall back to the definition.
TEST(DerivRefusals, TableNotHadStillExact) {
  // This test has no fixture to restore the path, so it is undone by hand below. The checks in
  // between are EXPECTs, as an ASSERT would return before that.
  kelvo::detail::force_deriv_path(SimdPath::kScalar);
  KelvoImg src(260, 180);
  paint(src, [](int col, int row, int c) { return (col * col + row * 3 + c * 50) & 255; });
  // Already in the source's size, so the destination needs no allocation of its own and the call
  // can still succeed.
  KelvoImg dst(260, 180);
  const std::vector<unsigned char> want =
      reference(snapshot(src), snapshot(dst), DerivMag, 1, 1, {0, 0}, {999, 999}, 0.7f);
  kelvo::testing::fail_allocations_from(1);
  OutputCapture out;
  EXPECT_EQ(0, dst.CDeriv(src, DerivMag, 1, 1, {0, 0}, {999, 999}, 0.7f));
  kelvo::testing::fail_allocations_from(0);
  kelvo::detail::undo_force_deriv_path();
  EXPECT_EQ("", out.err());
  EXPECT_TRUE(want == snapshot(dst).px);
}

// A large image with rows of every alignment (3564 bytes apart), every kind
// compared at every inner pixel. The magnitudes at scale 1 work from |dx| and
// |dy| directly rather than from dx^2 + dy^2, so the per-q checks of the
// forms do not cover them: points 4 pixels apart in both directions own their
// four neighbours, so each channel of each point gets its own (dx, dy), all
// 511 x 511 pairs, each from random neighbour values that give it; the other
// pixels are random.
TEST_P(DerivPaths, LargeImageMatchesReferenceForEveryPairOfDifferences) {
  constexpr int kSide = 4 * 297;  // 296 x 296 points x 3 channels >= 511^2
  KelvoImg src(kSide, kSide);
  std::mt19937 rng(11);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      KelvoRGBPixel& p = src(x, y);
      p.r = static_cast<unsigned char>(rng());
      p.g = static_cast<unsigned char>(rng());
      p.b = static_cast<unsigned char>(rng());
    }
  }
  // Returns a reference, so the same helper reads a channel and lets set_pair write it.
  const auto channel = [](KelvoRGBPixel& p, int c) -> unsigned char& {
    return c == 0 ? p.r : c == 1 ? p.g : p.b;
  };
  // A neighbour pair (lo, lo + d) with lo random where both fit a byte.
  const auto set_pair = [&](unsigned char& a, unsigned char& b, int d) {
    // The range of the first value that keeps the second within a byte: d = 100 allows 0 to 155,
    // and d = -255 allows only 255, with 0 as its partner.
    const int lo = d < 0 ? -d : 0, hi = d < 0 ? 255 : 255 - d;
    a = static_cast<unsigned char>(std::uniform_int_distribution<int>(lo, hi)(rng));
    b = static_cast<unsigned char>(a + d);
  };
  int n = 0;
  // A point at 2 changes pixels 1 and 3, the next one at 6 changes 5 and 7, so no later point
  // spoils an earlier pair. The bounds keep the neighbours inside the image.
  for (int py = 2; py + 2 < kSide; py += 4) {
    for (int px = 2; px + 2 < kSide; px += 4) {
      for (int c = 0; c < 3; ++c, ++n) {
        // n counts through the pairs like a two-digit number in base 511, with dx as the fast
        // digit. The second remainder matters at the end: n goes slightly past 511 * 511, and dy
        // then starts again at -255.
        const int dx = n % 511 - 255, dy = (n / 511) % 511 - 255;
        set_pair(channel(src(px - 1, py), c), channel(src(px + 1, py), c), dx);
        set_pair(channel(src(px, py - 1), c), channel(src(px, py + 1), c), dy);
      }
    }
  }
  ASSERT_GE(n, 511 * 511);
  const struct {
    KelvoImgDeriv kind;
    float scale;
  } calls[] = {{DerivDx, 1.0f},     {DerivDy, 1.0f},     {DerivLap, 1.0f},  {DerivMagSqr, 1.0f},
               {DerivMag, 1.0f},    {DerivMagSqr, 0.5f}, {DerivMag, 0.5f}};
  for (const auto& call : calls) {
    SCOPED_TRACE(testing::Message() << "kind " << call.kind << " scale " << call.scale);
    KelvoImg dst(kSide, kSide);
    ASSERT_EQ(0, dst.CDeriv(src, call.kind, 1, 1, {0, 0}, {kSide, kSide}, call.scale));
    // The border keeps the fresh destination's zero bytes: the rows (some
    // of them written around the cache) stay within their spans.
    int border = 0;
    // Walks the four edges at once. Corners are counted twice, which does not matter as the sum
    // must be 0.
    for (int i = 0; i < kSide; ++i) {
      for (int c = 0; c < 3; ++c) {
        border += channel(dst(i, 0), c) != 0 || channel(dst(i, kSide - 1), c) != 0 ||
                  channel(dst(0, i), c) != 0 || channel(dst(kSide - 1, i), c) != 0;
      }
    }
    EXPECT_EQ(0, border);
    int wrong = 0;
    for (int y = 1; y + 1 < kSide; ++y) {
      for (int x = 1; x + 1 < kSide; ++x) {
        for (int c = 0; c < 3; ++c) {
          const int centre = channel(src(x, y), c);
          // The differences are taken from the pixels again rather than from n, so the random
          // pixels between the prepared points are checked as well.
          const int dx = channel(src(x + 1, y), c) - channel(src(x - 1, y), c);
          const int dy = channel(src(x, y + 1), c) - channel(src(x, y - 1), c);
          const int w = channel(src(x - 1, y), c), e = channel(src(x + 1, y), c);
          const int n = channel(src(x, y - 1), c), s = channel(src(x, y + 1), c);
          const int q = call.kind == DerivDx    ? dx
                        : call.kind == DerivDy  ? dy
                        : call.kind == DerivLap ? 4 * centre - w - e - n - s
                                                : dx * dx + dy * dy;
          wrong += channel(dst(x, y), c) != ref_byte(call.kind, q, call.scale);
        }
      }
    }
    EXPECT_EQ(0, wrong);
  }
}

}  // namespace
