// The 24 per-pixel operators: formulas, channels, origins, and reads that
// stay inside the storage at and beyond its border.
#include <gtest/gtest.h>
#include <kelvoimg.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "support/paint.h"
#include "support/probe.h"

using kelvo_test::paint;
using Probe = KelvoImgTestProbe;

namespace {

using IntOp = int (KelvoImg::*)(int, int) const;

// Ties an operator's name to its three member functions, indexed by channel number. The name is
// more than a failure label: Ref::value picks its formula by comparing this string, and a name it
// does not know falls through to the squared magnitude.
struct IntKind {
  const char* name;
  IntOp op[3];  // red, green, blue
};
const IntKind kIntKinds[] = {
    {"Dx", {&KelvoImg::RDx, &KelvoImg::GDx, &KelvoImg::BDx}},
    {"Dy", {&KelvoImg::RDy, &KelvoImg::GDy, &KelvoImg::BDy}},
    {"Dxx", {&KelvoImg::RDxx, &KelvoImg::GDxx, &KelvoImg::BDxx}},
    {"Dxy", {&KelvoImg::RDxy, &KelvoImg::GDxy, &KelvoImg::BDxy}},
    {"Dyy", {&KelvoImg::RDyy, &KelvoImg::GDyy, &KelvoImg::BDyy}},
    {"Lap", {&KelvoImg::RLap, &KelvoImg::GLap, &KelvoImg::BLap}},
};
// The magnitudes return float and so do not fit IntOp; this and mag_sqr choose the channel by
// hand. Any c other than 0 or 1 reads blue.
float mag(const KelvoImg& img, int c, int x, int y) {
  return c == 0 ? img.RMag(x, y) : c == 1 ? img.GMag(x, y) : img.BMag(x, y);
}
float mag_sqr(const KelvoImg& img, int c, int x, int y) {
  return c == 0 ? img.RMagSqr(x, y) : c == 1 ? img.GMagSqr(x, y) : img.BMagSqr(x, y);
}

// The reference: the formulas on channel values, a neighbour outside the
// storage taken from the nearest stored pixel.
struct Ref {
  // Held by reference, so the image must outlive the Ref.
  const KelvoImg& img;
  int c;
  // Coordinates are long long so that x + 1 at INT_MAX and the subtraction of the origin cannot
  // overflow. The clamp needs at least one row and column: a width of 0 would give column -1.
  int P(long long x, long long y) const {
    long long col = x - img.OrigX(), row = y - img.OrigY();
    col = col < 0 ? 0 : col >= img.Width() ? img.Width() - 1 : col;
    row = row < 0 ? 0 : row >= img.Height() ? img.Height() - 1 : row;
    // Pixels are three interleaved bytes and rows have no padding, so in a 5-wide image pixel (1,
    // 2) starts at byte (2 * 5 + 1) * 3 = 33.
    return Probe::data(img)[(row * img.Width() + col) * 3 + c];
  }
  int value(const char* kind, long long x, long long y) const {
    const std::string k = kind;
    if (k == "Dx") return P(x + 1, y) - P(x - 1, y);
    if (k == "Dy") return P(x, y + 1) - P(x, y - 1);
    // The centre counts positively, so a bright peak gives a positive result; Dyy and Lap follow
    // the same sign. First differences are not halved.
    if (k == "Dxx") return 2 * P(x, y) - P(x + 1, y) - P(x - 1, y);
    if (k == "Dyy") return 2 * P(x, y) - P(x, y + 1) - P(x, y - 1);
    if (k == "Dxy") return P(x + 1, y + 1) - P(x + 1, y - 1) - P(x - 1, y + 1) + P(x - 1, y - 1);
    if (k == "Lap") return 4 * P(x, y) - P(x + 1, y) - P(x - 1, y) - P(x, y + 1) - P(x, y - 1);
    const int dx = value("Dx", x, y), dy = value("Dy", x, y);
    return dx * dx + dy * dy;  // "MagSqr"
  }
};

void expect_all_match(const KelvoImg& img, int x, int y) {
  for (int c = 0; c < 3; ++c) {
    const Ref ref{img, c};
    for (const IntKind& k : kIntKinds) {
      const int got = (img.*k.op[c])(x, y);
      EXPECT_EQ(ref.value(k.name, x, y), got) << k.name << " channel " << c;
    }
    // The sum is at most 2 * 255 * 255 = 130050, which a float holds exactly, so the comparisons
    // need no tolerance.
    const float s = static_cast<float>(ref.value("MagSqr", x, y));
    const float got_sqr = mag_sqr(img, c, x, y), got_mag = mag(img, c, x, y);
    EXPECT_EQ(s, got_sqr) << "MagSqr channel " << c;
    EXPECT_EQ(std::sqrt(s), got_mag) << "Mag channel " << c;
  }
}

// Every operator at every pixel and one beyond each side, on random images
// with widths 1, 2, 5 (15-byte rows) and 33 and an origin off (0, 0).
TEST(PixelOps, MatchFormulasEverywhere) {
  // The fixed seed repeats the same images on every run.
  std::mt19937 rng(5);
  for (int w : {1, 2, 5, 33}) {
    for (int h : {1, 3, 7}) {
      SCOPED_TRACE(testing::Message() << w << " x " << h);
      KelvoImg img(w, h, -3, 5);
      paint(img, [&](int, int, int) { return static_cast<int>(rng() & 255); });
      // The bound is inclusive to reach one row past the end: with h = 3 the stored rows are y = 5
      // to 7 and the loop runs from 4 to 8.
      for (int y = img.OrigY() - 1; y <= img.OrigY() + h; ++y) {
        for (int x = img.OrigX() - 1; x <= img.OrigX() + w; ++x) {
          SCOPED_TRACE(testing::Message() << "(" << x << ", " << y << ")");
          expect_all_match(img, x, y);
        }
      }
    }
  }
}

TEST(PixelOps, FarOutsideTheStorageReadsTheNearestPixel) {
  KelvoImg img(5, 4, 2, -1);
  // The largest value is 4 * 40 + 3 * 9 + 2 = 189, which fits a byte, and no two samples are
  // equal, so a read from a wrong place shows.
  paint(img, [](int col, int row, int c) { return col * 40 + row * 9 + c; });
  const int far[] = {INT_MIN, INT_MIN + 1, -1000, 1000, INT_MAX - 1, INT_MAX};
  for (int x : far) {
    for (int y : far) expect_all_match(img, x, y);
    // One coordinate stays inside the storage here, so each axis is also clamped alone.
    expect_all_match(img, x, 1);
    expect_all_match(img, 3, x);
  }
  // Columns 1 and 2 lie beyond INT_MAX. At x = INT_MIN the offset is -4294967295, too large for 32
  // bits, and must still clamp to column 0.
  KelvoImg extreme(3, 3, INT_MAX, INT_MIN);
  paint(extreme, [](int col, int row, int c) { return col * 50 + row * 7 + c; });
  expect_all_match(extreme, INT_MAX, INT_MIN);
  expect_all_match(extreme, INT_MIN, INT_MAX);
  expect_all_match(extreme, 0, 0);
}

TEST(PixelOps, ImageWithoutStorageGivesZero) {
  const KelvoImg empty;
  // Ref cannot serve here because it has no pixel to clamp to, so zero is expected directly.
  for (const IntKind& k : kIntKinds) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(0, (empty.*k.op[c])(0, 0)) << k.name;
  }
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(0.0f, mag(empty, c, 1, 1));
    EXPECT_EQ(0.0f, mag_sqr(empty, c, -1, 7));
  }
}

TEST(PixelOps, WorkedCases) {
  // A vertical edge in red: 0 up to column 3, 255 after it (x0 = 3).
  KelvoImg edge(8, 5);
  paint(edge, [](int col, int, int c) { return c == 0 && col > 3 ? 255 : 0; });
  EXPECT_EQ(255, edge.RDx(3, 2));
  EXPECT_EQ(255, edge.RDx(4, 2));
  // 2 * 0 - 255 - 0 = -255 on the dark side of the edge; on the bright side 2 * 255 - 255 - 0 =
  // 255.
  EXPECT_EQ(-255, edge.RDxx(3, 2));
  EXPECT_EQ(255, edge.RDxx(4, 2));
  EXPECT_EQ(0, edge.RDy(3, 2));
  EXPECT_EQ(0, edge.RDyy(3, 2));
  EXPECT_EQ(0, edge.RDxy(3, 2));
  EXPECT_EQ(65025.0f, edge.RMagSqr(3, 2));
  EXPECT_EQ(255.0f, edge.RMag(3, 2));
  EXPECT_EQ(0, edge.GDx(3, 2));  // the other channels are flat

  // A single red 255 at (a, b) = (3, 2), with the origin at (1, 1).
  KelvoImg dot(7, 5, 1, 1);
  // The lambda takes storage positions: column 2, row 1 is (3, 2) once the origin is added.
  paint(dot, [](int col, int row, int c) { return c == 0 && col == 2 && row == 1 ? 255 : 0; });
  EXPECT_EQ(1020, dot.RLap(3, 2));
  EXPECT_EQ(-255, dot.RLap(4, 2));
  EXPECT_EQ(510, dot.RDxx(3, 2));
  EXPECT_EQ(510, dot.RDyy(3, 2));
  EXPECT_EQ(255, dot.RDxy(4, 3));
  // The dot is the (x - 1, y + 1) neighbour here, which Dxy subtracts; from (4, 3) it is (x - 1, y
  // - 1), which is added.
  EXPECT_EQ(-255, dot.RDxy(4, 1));
  // Central differences skip the centre pixel, so the dot does not see itself.
  EXPECT_EQ(0.0f, dot.RMag(3, 2));
  EXPECT_EQ(0, dot.BLap(3, 2));

  // Red x * y: Dxy is 4 inside, Dxx and Dyy are 0.
  KelvoImg ramp(16, 16);
  paint(ramp, [](int col, int row, int c) { return c == 0 ? col * row : 0; });
  // The border is left out because clamping changes the result there: at x = 0, Dxy is (y + 1) -
  // (y - 1) = 2.
  for (int y = 1; y <= 14; ++y) {
    for (int x = 1; x <= 14; ++x) {
      ASSERT_EQ(4, ramp.RDxy(x, y));
      ASSERT_EQ(0, ramp.RDxx(x, y));
      ASSERT_EQ(0, ramp.RDyy(x, y));
    }
  }

  // The extremes, and 3-4-5, in blue.
  KelvoImg ext(3, 3);
  paint(ext, [](int col, int row, int c) {
    return c == 2 && ((col == 2 && row == 1) || (col == 1 && row == 2)) ? 255 : 0;
  });
  EXPECT_EQ(255, ext.BDx(1, 1));
  EXPECT_EQ(255, ext.BDy(1, 1));
  EXPECT_EQ(130050.0f, ext.BMagSqr(1, 1));
  EXPECT_EQ(360.62445068359375f, ext.BMag(1, 1));
  // Repainting replaces the blue pattern; green now has Dx = 3 and Dy = 4.
  paint(ext, [](int col, int row, int c) {
    return c == 1 ? (col == 2 && row == 1 ? 3 : col == 1 && row == 2 ? 4 : 0) : 0;
  });
  EXPECT_EQ(5.0f, ext.GMag(1, 1));
  EXPECT_EQ(25.0f, ext.GMagSqr(1, 1));
}

// Operators depend only on storage positions and on their own channel.
TEST(PixelOps, OriginShiftsAndChannelsAreIndependent) {
  std::mt19937 rng(11);
  KelvoImg a(9, 6), b(9, 6, 4, -7);
  paint(a, [&](int, int, int) { return static_cast<int>(rng() & 255); });
  // Both images have the same size and unpadded rows, so one copy of 162 bytes carries all the
  // pixels over.
  std::memcpy(Probe::data(b), Probe::data(a), 9 * 6 * 3);
  KelvoImg red_only(9, 6);
  paint(red_only, [&](int col, int row, int c) {
    // Red is copied from a while green and blue get fresh random values, so a red operator that
    // read another channel would differ.
    return c == 0 ? Probe::data(a)[(row * 9 + col) * 3] : static_cast<int>(rng() & 255);
  });
  // These ranges keep each neighbour inside the 9 x 6 storage, so no clamping is involved.
  for (int y = 1; y <= 4; ++y) {
    for (int x = 1; x <= 7; ++x) {
      for (const IntKind& k : kIntKinds) {
        for (int c = 0; c < 3; ++c) {
          // The same stored pixel is (x, y) in a and (x + 4, y - 7) in b.
          EXPECT_EQ((a.*k.op[c])(x, y), (b.*k.op[c])(x + 4, y - 7)) << k.name;
        }
        EXPECT_EQ((a.*k.op[0])(x, y), (red_only.*k.op[0])(x, y)) << k.name;
      }
      EXPECT_EQ(a.GMag(x, y), b.GMag(x + 4, y - 7));
      EXPECT_EQ(a.RMag(x, y), red_only.RMag(x, y));
    }
  }
}

}  // namespace
