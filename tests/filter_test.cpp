// Fixed filters: the layer's eleven kernels on every path against a plain
// reference, hand-computed values, and FixedFilter's handling of images.
#include <gtest/gtest.h>
#include <kelvoimg.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/testing.h"
#include "ipl/filter_kernels.h"
#include "ipl/simd_path.h"
#include "support/seams.h"
#include "ipl/ipl.h"
#include "support/capture.h"
#include "support/probe.h"

using kelvo::detail::FilterPath;
using kelvo_test::OutputCapture;
using Probe = KelvoImgTestProbe;

namespace {

// The kernels as the filter list documents them, top row first.
struct RefKernel {
  int size;
  int divisor;
  std::vector<int> k;  // size * size, row by row
};

std::vector<int> box_with_centre(int size, int centre) {
  std::vector<int> k(static_cast<size_t>(size * size), -1);
  k[static_cast<size_t>(size * size / 2)] = centre;
  return k;
}

std::vector<int> gauss5() {
  const int f[5] = {1, 4, 6, 4, 1};
  std::vector<int> k;
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 5; ++i) k.push_back(f[j] * f[i]);
  }
  return k;
}

const RefKernel& ref_kernel(int filter) {
  static const RefKernel kernels[] = {
      {3, 1, {-1, 0, 1, -1, 0, 1, -1, 0, 1}},
      {3, 1, {-1, -1, -1, 0, 0, 0, 1, 1, 1}},
      {3, 1, {-1, 0, 1, -2, 0, 2, -1, 0, 1}},
      {3, 1, {-1, -2, -1, 0, 0, 0, 1, 2, 1}},
      {3, 1, {-1, -1, -1, -1, 8, -1, -1, -1, -1}},
      {5, 1, box_with_centre(5, 24)},
      {3, 16, {1, 2, 1, 2, 4, 2, 1, 2, 1}},
      {5, 256, gauss5()},
      {3, 1, {-1, -1, -1, -1, 9, -1, -1, -1, -1}},
      {5, 1, box_with_centre(5, 25)},
      {3, 1, {0, -1, 0, -1, 5, -1, 0, -1, 0}},
  };
  return kernels[filter];
}

// Straight from the definition: correlation, nearest stored pixel outside.
std::vector<unsigned char> reference(const std::vector<unsigned char>& src, int w, int h,
                                     int filter) {
  const RefKernel& rk = ref_kernel(filter);
  const int r = rk.size / 2;
  std::vector<unsigned char> out(src.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        long sum = 0;
        for (int j = 0; j < rk.size; ++j) {
          for (int i = 0; i < rk.size; ++i) {
            const int px = std::min(std::max(x + i - r, 0), w - 1);
            const int py = std::min(std::max(y + j - r, 0), h - 1);
            sum += rk.k[static_cast<size_t>(j * rk.size + i)] *
                   src[(static_cast<size_t>(py) * w + px) * 3 + c];
          }
        }
        long v = rk.divisor == 1 ? sum : (sum + rk.divisor / 2) / rk.divisor;
        v = std::min(std::max(v, 0L), 255L);
        out[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<unsigned char>(v);
      }
    }
  }
  return out;
}

std::vector<unsigned char> storage_bytes(const KelvoImg& img) {
  const unsigned char* d = Probe::data(img);
  return {d, d + static_cast<size_t>(img.Width()) * img.Height() * 3};
}

void set_storage(KelvoImg& img, const std::vector<unsigned char>& bytes) {
  std::memcpy(Probe::data(img), bytes.data(), bytes.size());
}


const char* path_name(FilterPath p) {
  switch (p) {
    case FilterPath::kGeneric: return "generic";
    case FilterPath::kScalar: return "scalar";
    case FilterPath::kSse2: return "sse2";
    case FilterPath::kAvx2: return "avx2";
    case FilterPath::kAvx512: return "avx512";
  }
  return "?";
}

std::vector<FilterPath> available_paths() {
  std::vector<FilterPath> paths;
  for (FilterPath p : {FilterPath::kGeneric, FilterPath::kScalar, FilterPath::kSse2,
                       FilterPath::kAvx2, FilterPath::kAvx512}) {
    if (kelvo::detail::filter_path_available(p)) paths.push_back(p);
  }
  return paths;
}

class FixedFilterTest : public kelvo_test::SeamTest {
 protected:
  static int layer_filter_calls() { return calls().fixed_filter; }
};

}  // namespace

// Every path against the plain reference, over sizes that have the border on
// both sides of most pixels, rows that are not a whole number of vector steps,
// and rows wider than one chunk (seams between chunks).
TEST(FixedFilterLayer, EveryPathMatchesTheReference) {
  std::mt19937 rng(20261222);
  std::vector<std::pair<int, int>> sizes = {{1, 1},  {2, 2},  {1, 9},   {9, 1},  {5, 3},
                                            {33, 4}, {70, 1}, {1, 70},  {3, 70}, {10, 11},
                                            {11, 10}, {1025, 3}, {2051, 2}, {3000, 5}};
  std::uniform_int_distribution<int> side(1, 70);
  for (int n = 0; n < 16; ++n) sizes.push_back({side(rng), side(rng)});
  std::uniform_int_distribution<int> byte(0, 255), coin(0, 1);
  for (const auto& [w, h] : sizes) {
    // Half the images take only 0 and 255, which drives every sum to its ends.
    const bool extreme = coin(rng) == 1;
    std::vector<unsigned char> bytes(static_cast<size_t>(w) * h * 3);
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(extreme ? 255 * coin(rng) : byte(rng));
    }
    KelvoImg src(w, h), dst(w, h);
    set_storage(src, bytes);
    for (int f = 0; f < kelvo::detail::kFilterCount; ++f) {
      const std::vector<unsigned char> want = reference(bytes, w, h, f);
      for (FilterPath p : available_paths()) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " filter " +
                     std::to_string(f) + " " + path_name(p));
        std::memset(Probe::data(dst), 0xA5, bytes.size());
        ASSERT_EQ(kIplStatusOk,
                  kelvo::detail::fixed_filter_on_path(Probe::header(src), Probe::header(dst),
                                                      static_cast<IplFilter>(f), p));
        ASSERT_EQ(want, storage_bytes(dst));
      }
    }
  }
}

// The public call takes the path the processor offers: with each available
// path forced as the best, FixedFilter gives the reference bytes for every
// filter, in place and into another image.
TEST(FixedFilterLayer, FixedFilterDispatchesToEveryAvailablePath) {
  const int w = 37, h = 6;
  std::mt19937 rng(20261226);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<unsigned char> bytes(static_cast<size_t>(w) * h * 3);
  for (auto& b : bytes) b = static_cast<unsigned char>(byte(rng));
  using kelvo::detail::SimdPath;
  for (SimdPath p : {SimdPath::kScalar, SimdPath::kSse2, SimdPath::kAvx2, SimdPath::kAvx512}) {
    if (!kelvo::detail::simd_path_available(p)) continue;
    kelvo::detail::force_simd_path(p);
    for (int f = 0; f < kelvo::detail::kFilterCount; ++f) {
      SCOPED_TRACE("path " + std::to_string(static_cast<int>(p)) + " filter " + std::to_string(f));
      const std::vector<unsigned char> want = reference(bytes, w, h, f);
      KelvoImg src(w, h), dst;
      set_storage(src, bytes);
      ASSERT_EQ(0, dst.FixedFilter(src, static_cast<IplFilter>(f)));
      EXPECT_EQ(want, storage_bytes(dst));
      ASSERT_EQ(0, src.FixedFilter(src, static_cast<IplFilter>(f)));
      EXPECT_EQ(want, storage_bytes(src));
    }
    kelvo::detail::undo_force_simd_path();
  }
}

// Values worked out by hand from the kernels. Fixtures (red channel unless
// said): "dot": 5 x 4, red 10 at storage pixel (1, 1); "hot": the same with
// 255; "corner": 4 x 3, red 10 at (0, 0); "vstep": 6 x 3, red 0 left of
// column 3 and 50 from it on, green the reverse (50 - red); "hstep": 3 x 4,
// red 0 above row 2 and 40 from it on; "ramp": 5 x 2, red 10 * x.
TEST(FixedFilterLayer, HandComputedValues) {
  struct Fixture {
    int w, h;
    int (*red)(int x, int y);
    int (*green)(int x, int y);
  };
  const auto zero = [](int, int) { return 0; };
  const Fixture dot{5, 4, [](int x, int y) { return x == 1 && y == 1 ? 10 : 0; }, zero};
  const Fixture hot{5, 4, [](int x, int y) { return x == 1 && y == 1 ? 255 : 0; }, zero};
  const Fixture corner{4, 3, [](int x, int y) { return x == 0 && y == 0 ? 10 : 0; }, zero};
  const Fixture vstep{6, 3, [](int x, int) { return x >= 3 ? 50 : 0; },
                      [](int x, int) { return x >= 3 ? 0 : 50; }};
  const Fixture hstep{3, 4, [](int, int y) { return y >= 2 ? 40 : 0; }, zero};
  const Fixture ramp{5, 2, [](int x, int) { return 10 * x; }, zero};
  struct Case {
    const Fixture* fixture;
    IplFilter filter;
    int x, y, channel, want;
  };
  const Case cases[] = {
      // A dot shows each kernel turned half a turn (correlation, not convolution).
      {&dot, iplPrewittVert3x3, 0, 1, 0, 10},
      {&dot, iplPrewittVert3x3, 2, 1, 0, 0},
      {&dot, iplPrewittVert3x3, 1, 1, 0, 0},
      {&dot, iplPrewittVert3x3, 0, 2, 0, 10},
      {&dot, iplPrewittHorz3x3, 1, 0, 0, 10},
      {&dot, iplPrewittHorz3x3, 2, 0, 0, 10},
      {&dot, iplPrewittHorz3x3, 1, 2, 0, 0},
      {&dot, iplSobelVert3x3, 0, 1, 0, 20},
      {&dot, iplSobelVert3x3, 0, 0, 0, 10},
      {&dot, iplSobelVert3x3, 2, 1, 0, 0},
      {&dot, iplSobelHorz3x3, 1, 0, 0, 20},
      {&dot, iplSobelHorz3x3, 2, 0, 0, 10},
      {&dot, iplSobelHorz3x3, 1, 2, 0, 0},
      {&dot, iplLaplace3x3, 1, 1, 0, 80},
      {&dot, iplLaplace3x3, 0, 0, 0, 0},
      {&dot, iplLaplace5x5, 1, 1, 0, 240},
      {&dot, iplLaplace5x5, 3, 3, 0, 0},
      {&dot, iplGauss3x3, 1, 1, 0, 3},   // (40 + 8) / 16
      {&dot, iplGauss3x3, 0, 1, 0, 1},   // (20 + 8) / 16
      {&dot, iplGauss3x3, 2, 2, 0, 1},   // (10 + 8) / 16
      {&dot, iplGauss3x3, 3, 1, 0, 0},
      {&dot, iplHighPass3x3, 1, 1, 0, 90},
      {&dot, iplHighPass5x5, 1, 1, 0, 250},
      {&dot, iplSharpen3x3, 1, 1, 0, 50},
      {&dot, iplSharpen3x3, 1, 0, 0, 0},
      {&dot, iplSharpen3x3, 1, 1, 1, 0},  // green stays its own
      // Saturation at the top; Gauss 5x5 rounding.
      {&hot, iplLaplace3x3, 1, 1, 0, 255},
      {&hot, iplSobelVert3x3, 0, 1, 0, 255},
      {&hot, iplSharpen3x3, 1, 1, 0, 255},
      {&hot, iplGauss3x3, 1, 1, 0, 64},   // (1020 + 8) / 16
      {&hot, iplGauss5x5, 1, 1, 0, 36},   // (36 * 255 + 128) / 256
      {&hot, iplGauss5x5, 0, 0, 0, 16},   // (16 * 255 + 128) / 256
      {&hot, iplGauss5x5, 3, 1, 0, 6},    // (6 * 255 + 128) / 256
      {&hot, iplGauss5x5, 3, 3, 0, 1},    // (255 + 128) / 256
      {&hot, iplGauss5x5, 4, 3, 0, 0},
      // The corner pixel stands in for the missing neighbours around it.
      {&corner, iplGauss3x3, 0, 0, 0, 6},      // 9 * 10: (90 + 8) / 16
      {&corner, iplGauss5x5, 0, 0, 0, 5},      // 121 * 10: (1210 + 128) / 256
      {&corner, iplLaplace3x3, 0, 0, 0, 50},   // (8 - 3) * 10
      {&corner, iplHighPass3x3, 0, 0, 0, 60},  // (9 - 3) * 10
      {&corner, iplLaplace5x5, 0, 0, 0, 160},  // (24 - 8) * 10
      {&corner, iplHighPass5x5, 0, 0, 0, 170},
      {&corner, iplSharpen3x3, 0, 0, 0, 30},   // (5 - 2) * 10
      {&corner, iplSobelVert3x3, 1, 0, 0, 0},  // -3 * 10, clamped
      // A vertical edge; saturation at the bottom in green.
      {&vstep, iplPrewittVert3x3, 2, 1, 0, 150},
      {&vstep, iplPrewittVert3x3, 3, 0, 0, 150},
      {&vstep, iplPrewittVert3x3, 1, 1, 0, 0},
      {&vstep, iplPrewittVert3x3, 5, 1, 0, 0},
      {&vstep, iplPrewittVert3x3, 2, 1, 1, 0},
      {&vstep, iplSobelVert3x3, 2, 1, 0, 200},
      {&vstep, iplSobelVert3x3, 3, 2, 0, 200},
      {&vstep, iplPrewittHorz3x3, 2, 1, 0, 0},
      {&vstep, iplLaplace3x3, 2, 1, 0, 0},     // -150, clamped
      {&vstep, iplLaplace3x3, 3, 1, 0, 150},   // 400 - 250
      {&vstep, iplHighPass3x3, 3, 1, 0, 200},
      {&vstep, iplSharpen3x3, 3, 1, 0, 100},
      {&vstep, iplSharpen3x3, 2, 1, 1, 100},
      {&vstep, iplLaplace5x5, 4, 1, 0, 250},   // 1200 - 950
      {&vstep, iplHighPass5x5, 5, 1, 0, 50},   // 1250 - 1200
      {&vstep, iplHighPass5x5, 4, 1, 0, 255},
      // A horizontal edge: the top kernel row is the smaller storage row.
      {&hstep, iplPrewittHorz3x3, 1, 1, 0, 120},
      {&hstep, iplPrewittHorz3x3, 0, 2, 0, 120},
      {&hstep, iplPrewittHorz3x3, 1, 0, 0, 0},
      {&hstep, iplPrewittHorz3x3, 1, 3, 0, 0},
      {&hstep, iplSobelHorz3x3, 1, 1, 0, 160},
      {&hstep, iplSobelVert3x3, 1, 1, 0, 0},
      // A ramp: the end columns see their own pixel as the missing neighbour.
      {&ramp, iplPrewittVert3x3, 2, 0, 0, 60},
      {&ramp, iplPrewittVert3x3, 0, 1, 0, 30},
      {&ramp, iplPrewittVert3x3, 4, 1, 0, 30},
      {&ramp, iplGauss3x3, 2, 1, 0, 20},
      {&ramp, iplGauss3x3, 0, 0, 0, 3},        // (4 * 10 + 8) / 16
  };
  for (const Case& c : cases) {
    const Fixture& fx = *c.fixture;
    SCOPED_TRACE("filter " + std::to_string(c.filter) + " at (" + std::to_string(c.x) +
                 ", " + std::to_string(c.y) + ") channel " + std::to_string(c.channel));
    KelvoImg src(fx.w, fx.h);
    for (int y = 0; y < fx.h; ++y) {
      for (int x = 0; x < fx.w; ++x) {
        src(x, y).r = static_cast<unsigned char>(fx.red(x, y));
        src(x, y).g = static_cast<unsigned char>(fx.green(x, y));
      }
    }
    for (FilterPath p : available_paths()) {
      SCOPED_TRACE(path_name(p));
      KelvoImg dst(fx.w, fx.h);
      ASSERT_EQ(kIplStatusOk, kelvo::detail::fixed_filter_on_path(
                                  Probe::header(src), Probe::header(dst), c.filter, p));
      const KelvoRGBPixel& px = dst(c.x, c.y);
      EXPECT_EQ(c.want, c.channel == 0 ? px.r : px.g);
    }
  }
}

TEST(FixedFilterLayer, RefusalsLeaveTheDestinationUntouched) {
  KelvoImg src(5, 3), dst(5, 3), other(3, 5);
  std::memset(Probe::data(dst), 7, 45);
  EXPECT_EQ(kIplStatusBadFilter,
            iplFixedFilter(Probe::header(src), Probe::header(dst), static_cast<IplFilter>(11)));
  EXPECT_EQ(kIplStatusBadFilter,
            iplFixedFilter(Probe::header(src), Probe::header(dst), static_cast<IplFilter>(-1)));
  EXPECT_EQ(kIplStatusBadImage, iplFixedFilter(nullptr, Probe::header(dst), iplGauss3x3));
  EXPECT_EQ(kIplStatusBadImage, iplFixedFilter(Probe::header(src), nullptr, iplGauss3x3));
  EXPECT_EQ(kIplStatusBadImage,
            iplFixedFilter(Probe::header(src), Probe::header(other), iplGauss3x3));
  EXPECT_EQ(std::vector<unsigned char>(45, 7), storage_bytes(dst));
}

// FixedFilter through the public class: destination of another size, and the
// pixels where operator() reads them (width 5: 15-byte rows, widthStep 16).
TEST_F(FixedFilterTest, ResizesTheDestinationAndFiltersTheWholeSource) {
  KelvoImg src(5, 4, 5, 5);
  unsigned char v = 1;
  for (int y = 5; y < 9; ++y) {
    for (int x = 5; x < 10; ++x) {
      src(x, y) = {v, static_cast<unsigned char>(v * 3), static_cast<unsigned char>(250 - v)};
      v = static_cast<unsigned char>(v + 13);
    }
  }
  src.SetMinX(1);
  src.SetMaxX(2);
  src.SetMinY(2);
  src.SetMaxY(2);
  const std::vector<unsigned char> want = reference(storage_bytes(src), 5, 4, iplSobelVert3x3);
  KelvoImg dst;
  OutputCapture out;
  EXPECT_EQ(0, dst.FixedFilter(src, iplSobelVert3x3));
  EXPECT_EQ("", out.err());
  EXPECT_EQ(1, layer_filter_calls());
  kelvo_test::expect_whole_image_at_origin(dst, 5, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 5; ++x) {
      const size_t at = (static_cast<size_t>(y) * 5 + x) * 3;
      EXPECT_EQ(want[at], dst(x, y).r);
      EXPECT_EQ(want[at + 1], dst(x, y).g);
      EXPECT_EQ(want[at + 2], dst(x, y).b);
    }
  }
}

TEST_F(FixedFilterTest, SizedDestinationKeepsItsStorage) {
  KelvoImg src(33, 3), dst(33, 3, 3, 3);
  for (int x = 0; x < 33; ++x) src(x, 1).g = static_cast<unsigned char>(x * 7);
  dst.SetMinX(4);
  dst.SetMaxY(4);
  unsigned char* const held = Probe::data(dst);
  kelvo::testing::layer_calls() = {};
  EXPECT_EQ(0, dst.FixedFilter(src, iplGauss5x5));
  EXPECT_EQ(held, Probe::data(dst));
  EXPECT_EQ(0, kelvo::testing::layer_calls().create_header);
  kelvo_test::expect_whole_image_at_origin(dst, 33, 3);
  EXPECT_EQ(reference(storage_bytes(src), 33, 3, iplGauss5x5), storage_bytes(dst));
}

// In place, for both radii and heights below, at and above the kernel size,
// rows narrower than a vector step and rows of one or several steps, through
// the class and on every path: the result is that of filtering a copy.
TEST_F(FixedFilterTest, InPlaceFiltersFromACopy) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const int w : {7, 11, 40}) {
    for (const int h : {1, 2, 3, 5, 8}) {
      for (int f = 0; f < kelvo::detail::kFilterCount; ++f) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " filter " +
                     std::to_string(f));
        KelvoImg img(w, h, 2, -1);
        std::vector<unsigned char> bytes(static_cast<size_t>(w) * h * 3);
        for (auto& b : bytes) b = static_cast<unsigned char>(byte(rng));
        const std::vector<unsigned char> want = reference(bytes, w, h, f);
        set_storage(img, bytes);
        unsigned char* const held = Probe::data(img);
        EXPECT_EQ(0, img.FixedFilter(img, static_cast<IplFilter>(f)));
        EXPECT_EQ(held, Probe::data(img));
        EXPECT_EQ(0, img.OrigX());
        EXPECT_EQ(want, storage_bytes(img));
        for (FilterPath p : available_paths()) {
          SCOPED_TRACE(path_name(p));
          set_storage(img, bytes);
          ASSERT_EQ(kIplStatusOk,
                    kelvo::detail::fixed_filter_on_path(Probe::header(img), Probe::header(img),
                                                        static_cast<IplFilter>(f), p));
          EXPECT_EQ(want, storage_bytes(img));
        }
      }
    }
  }
}

// FixedFilter's failures and empty images. A refusal after Iopen leaves the
// destination re-opened to the source's size with its pixels as they were; a
// source without storage leaves it empty (nothing to hand over, so even an
// unknown filter value is not looked at), and so does storage that Iopen
// cannot have, after Iopen's own report.
TEST_F(FixedFilterTest, FailuresAndEmptyImages) {
  const std::string unknown = "Ierror: FixedFilter: unknown filter\n";
  const struct {
    const char* what;
    int src_w, src_h;             // 0 x 0: no storage
    bool in_place;                // the source is the destination
    int dst_w, dst_h, dst_orig;   // the destination before (0 x 0: none)
    int filter, fail_from;        // fail_from: the allocation made to fail, 0 for none
    int rc;
    std::string err;
    bool kept;                    // re-opened with its pixels kept, or else empty
    int layer_calls;
  } cases[] = {
      {"in place without memory", 4, 3, true, 4, 3, 0, iplLaplace3x3, 1, -1,
       "Ierror: FixedFilter: cannot allocate rows to filter 4 x 3 pixels in place\n", true, 1},
      {"unknown filter 11", 3, 2, false, 3, 2, 4, 11, 0, -1, unknown, true, 1},
      {"unknown filter -1", 3, 2, false, 3, 2, 4, -1, 0, -1, unknown, true, 1},
      {"unknown filter 1000", 3, 2, false, 3, 2, 4, 1000, 0, -1, unknown, true, 1},
      {"unknown filter INT_MIN", 3, 2, false, 3, 2, 4, INT_MIN, 0, -1, unknown, true, 1},
      {"unknown filter INT_MAX", 3, 2, false, 3, 2, 4, INT_MAX, 0, -1, unknown, true, 1},
      {"source without storage", 0, 0, false, 4, 4, 1, iplGauss3x3, 0, 0, "", false, 0},
      {"source without storage, unknown filter", 0, 0, false, 4, 4, 1, 99, 0, 0, "", false, 0},
      {"empty image in place", 0, 0, true, 0, 0, 0, iplSharpen3x3, 0, 0, "", false, 0},
      {"destination without storage", 3, 2, false, 1, 1, 2, iplGauss3x3, 1, -1,
       "Ierror: Iallocate: cannot allocate storage for 3 x 2 pixels\n", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto src = c.src_w > 0 ? std::make_unique<KelvoImg>(c.src_w, c.src_h)
                                 : std::make_unique<KelvoImg>();
    const auto other = c.dst_w > 0
                           ? std::make_unique<KelvoImg>(c.dst_w, c.dst_h, c.dst_orig, c.dst_orig)
                           : std::make_unique<KelvoImg>();
    KelvoImg& dst = c.in_place ? *src : *other;
    const size_t bytes = static_cast<size_t>(dst.Width()) * dst.Height() * 3;
    if (bytes > 0) std::memset(Probe::data(dst), 0x5C, bytes);
    kelvo::testing::layer_calls() = {};
    kelvo::testing::fail_allocations_from(c.fail_from);
    OutputCapture out;
    EXPECT_EQ(c.rc, dst.FixedFilter(*src, static_cast<IplFilter>(c.filter)));
    kelvo::testing::fail_allocations_from(0);
    EXPECT_EQ("", out.out());
    EXPECT_EQ(c.err, out.err());
    EXPECT_EQ(c.layer_calls, layer_filter_calls());
    if (c.kept) {
      kelvo_test::expect_whole_image_at_origin(dst, c.src_w, c.src_h);
      EXPECT_EQ(std::vector<unsigned char>(bytes, 0x5C), storage_bytes(dst));
    } else {
      EXPECT_EQ(0, dst.Width());
      EXPECT_EQ(0, dst.Height());
      EXPECT_EQ(-1, dst.MaxX());
      EXPECT_EQ(0, dst.OrigX());
      EXPECT_EQ(nullptr, Probe::header(dst));
    }
  }
}
