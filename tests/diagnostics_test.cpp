// Failure reports and the coordinate checks.
#include <gtest/gtest.h>
#include <kelvoimg.h>

#include <climits>
#include <cstdio>

#include "support/capture.h"
#include "support/probe.h"

using kelvo_test::OutputCapture;
using Probe = KelvoImgTestProbe;

namespace {
// IcheckAll gives this same text, with IcheckValid's name in it, when a point misses the window.
// Calling both on such a point therefore yields it twice.
const char kOutOfBox[] = "Ierror: IcheckValid: out of the box....\n";
const char kRange[] = "Ierror: IcheckAll: don't do that: range error\n";
}  // namespace

TEST(Ierror, WritesOneLineAndFlushesStdoutFirst) {
  KelvoImg img;
  OutputCapture cap;
  std::printf("pending");  // still in stdout's buffer
  EXPECT_EQ(-1, Probe::Ierror(img, "something failed"));
  EXPECT_EQ(-1, Probe::Ierror(img, ""));
  // Ierror adds its newline even if the message already ends in one, so a blank line follows.
  EXPECT_EQ(-1, Probe::Ierror(img, "ends in a newline\n"));
  EXPECT_EQ("pending", cap.out());
  EXPECT_EQ("Ierror: something failed\nIerror: \nIerror: ends in a newline\n\n",
            cap.err());
}

TEST(Checks, EmptyImageFailsEveryCoordinate) {
  KelvoImg img;
  const int points[][2] = {{0, 0}, {-1, -1}, {5, 0}, {INT_MIN, INT_MAX}};
  for (const auto& p : points) {
    OutputCapture cap;
    // Icheck returns 1 here where the other two return 0, and it prints nothing: the two messages
    // below come from IcheckValid and IcheckAll.
    EXPECT_EQ(1, Probe::Icheck(img, p[0], p[1]));
    EXPECT_EQ(0, Probe::IcheckValid(img, p[0], p[1]));
    EXPECT_EQ(0, Probe::IcheckAll(img, p[0], p[1]));
    EXPECT_EQ(std::string(kOutOfBox) + kOutOfBox, cap.err());
    EXPECT_EQ("", cap.out());
  }
}

TEST(Checks, WindowBoundsAreInclusive) {
  KelvoImg img(10, 8, -3, 4);
  img.SetMinX(2);
  img.SetMaxX(6);
  img.SetMinY(1);
  img.SetMaxY(5);
  struct Case {
    int x, y, valid;
  };
  // Limits are read back from the image because the setters keep the window inside the storage:
  // rows start at 4, so SetMinY(1) asks for more than exists. Each failing case is one step past a
  // single edge.
  const Case cases[] = {
      {img.FirstX(), img.FirstY(), 1}, {img.LastX(), img.LastY(), 1},
      {img.FirstX() - 1, img.FirstY(), 0}, {img.LastX() + 1, img.FirstY(), 0},
      {img.FirstX(), img.FirstY() - 1, 0}, {img.LastX(), img.LastY() + 1, 0},
  };
  for (const Case& c : cases) {
    OutputCapture cap;
    EXPECT_EQ(c.valid, Probe::IcheckValid(img, c.x, c.y));
    EXPECT_EQ(c.valid, Probe::IcheckAll(img, c.x, c.y));
    EXPECT_EQ(c.valid ? "" : std::string(kOutOfBox) + kOutOfBox, cap.err());
  }
}

TEST(Checks, StorageTestOnlyAfterWindowTest) {
  KelvoImg img(5, 4, 10, 20);
  // Coordinates are absolute: the storage covers x 10 to 14 and y 20 to 23. {4, 3} would fit as an
  // offset from the origin but fails as a point.
  const struct {
    int x, y, ok;
  } cases[] = {{10, 20, 1}, {14, 23, 1}, {15, 20, 0}, {4, 3, 0}, {0, 0, 0}};
  for (const auto& c : cases) {
    OutputCapture cap;
    EXPECT_EQ(c.ok, Probe::IcheckAll(img, c.x, c.y));
    EXPECT_EQ(c.ok ? "" : kOutOfBox, cap.err());  // never the range error
  }
}

TEST(Checks, NoOverflowNearIntLimits) {
  KelvoImg img(4, 4, INT_MAX - 1, INT_MIN);
  OutputCapture cap;
  // The window runs from INT_MAX - 1 to INT_MAX + 2: exact sums, no wrap.
  EXPECT_EQ(1, Probe::IcheckValid(img, INT_MAX, INT_MIN));
  EXPECT_EQ(1, Probe::IcheckAll(img, INT_MAX, INT_MIN + 3));
  // Subtracting the origin in 32 bits would wrap to 2, which looks like a column inside the width
  // of 4.
  EXPECT_EQ(0, Probe::IcheckValid(img, INT_MIN, INT_MIN));
  EXPECT_EQ(0, Probe::IcheckAll(img, INT_MAX, INT_MAX));
  EXPECT_EQ(std::string(kOutOfBox) + kOutOfBox, cap.err());
}

// The setters never let the window reach past the storage; the storage test
// guards the pixels even when the window is wrong.
TEST(Checks, RangeErrorWhenWindowReachesPastStorage) {
  KelvoImg img(3, 2, 1, 1);
  // These limits count from the origin (1, 1), so the window spans x 1 to 6 while the storage ends
  // at x 3. Columns 4 to 6 pass the window test and fail the storage test; column 7 fails the
  // window test first.
  Probe::set_window(img, 0, 5, 0, 1);
  const struct {
    int x, y, ok;
    const char* err;
  } cases[] = {{3, 2, 1, ""}, {4, 2, 0, kRange}, {6, 1, 0, kRange}, {7, 1, 0, kOutOfBox}};
  for (const auto& c : cases) {
    OutputCapture cap;
    EXPECT_EQ(c.ok, Probe::IcheckAll(img, c.x, c.y));
    EXPECT_EQ(c.err, cap.err());
  }
}
