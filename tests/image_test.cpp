// The image record, addressing, window, lifecycle and copies.
#include <gtest/gtest.h>
#include <kelvoimg.h>

#include <climits>
#include <cstring>
#include <type_traits>

#include "core/testing.h"
#include "ipl/ipl.h"
#include "support/capture.h"
#include "support/probe.h"
#include "support/seams.h"

using kelvo_test::OutputCapture;
using Probe = KelvoImgTestProbe;

namespace {

// Expected values of a record's eight integers, written in one brace list in this order. The
// minimum and maximum pairs are in storage coordinates, counted from 0 at the first stored pixel;
// the origin is what shifts them to the caller's coordinates.
struct Fields {
  int width, height, minX, maxX, minY, maxY, origX, origY;
};

void expect_fields(const KelvoImg& img, const Fields& f) {
  EXPECT_EQ(f.width, img.Width());
  EXPECT_EQ(f.height, img.Height());
  EXPECT_EQ(f.minX, img.MinX());
  EXPECT_EQ(f.maxX, img.MaxX());
  EXPECT_EQ(f.minY, img.MinY());
  EXPECT_EQ(f.maxY, img.MaxY());
  EXPECT_EQ(f.origX, img.OrigX());
  EXPECT_EQ(f.origY, img.OrigY());
}

// An empty image has no header or storage and a window of 0..-1, which contains no column or row.
// It still has an origin, so each caller states which one should remain.
void expect_empty(const KelvoImg& img, int ox, int oy) {
  expect_fields(img, {0, 0, 0, -1, 0, -1, ox, oy});
  EXPECT_EQ(nullptr, Probe::header(img));
  EXPECT_EQ(nullptr, Probe::data(img));
}

// Layer calls made by a block of code, counted through the test seam.
using LayerCallsTest = kelvo_test::SeamTest;

// Fills every storage byte with a pattern that tells bytes apart.
void fill_pattern(KelvoImg& img) {
  unsigned char* d = Probe::data(img);
  // Three bytes per pixel with no gap between rows. The cast comes first so that the whole product
  // is computed in size_t.
  const size_t n = static_cast<size_t>(img.Width()) * img.Height() * 3;
  // The factor 7 is odd, so the values repeat only after 256 bytes, and a row or pixel stored in
  // the wrong place shows up in a comparison.
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(i * 7 + 3);
}

}  // namespace

TEST(ImageRecord, EmptyImageFields) {
  KelvoImg img;
  expect_empty(img, 0, 0);
  EXPECT_EQ(0, img.FirstX());
  EXPECT_EQ(-1, img.LastX());
  EXPECT_EQ(0, img.FirstY());
  EXPECT_EQ(-1, img.LastY());
}

TEST(ImageRecord, WindowInCallerCoordinatesAndAddressing) {
  KelvoImg img(10, 8, 3, -2);
  EXPECT_EQ(3, img.FirstX());
  // The last storage column, 9, plus the origin 3. In the same way the last row is 7 - 2 = 5.
  EXPECT_EQ(12, img.LastX());
  EXPECT_EQ(-2, img.FirstY());
  EXPECT_EQ(5, img.LastY());
  unsigned char* d = Probe::data(img);
  EXPECT_EQ(d, &img(3, -2).r);
  // Caller (4, -1) less the origin (3, -2) is storage (1, 1), so the byte offset is (1 * 10 + 1) *
  // 3 = 33.
  EXPECT_EQ(d + 33, &img(4, -1).r);
  EXPECT_EQ(d + 34, &img(4, -1).g);
  EXPECT_EQ(d + 35, &img(4, -1).b);
}

TEST(ImageRecord, RowsArePackedNotAtWidthStep) {
  KelvoImg img(5, 4);
  // Five pixels fill 15 bytes and widthStep rounds that up to 16, yet row 1 starts at byte 15.
  // Code that steps through the pixels by widthStep would land one byte too far on row 1, and
  // further off on each later row.
  EXPECT_EQ(16, Probe::header(img)->widthStep);
  EXPECT_EQ(Probe::data(img) + 15, &img(0, 1).r);
  img(0, 1) = {1, 2, 3};
  const KelvoImg& cimg = img;
  EXPECT_EQ(1, cimg(0, 1).r);
  EXPECT_EQ(2, cimg(0, 1).g);
  EXPECT_EQ(3, cimg(0, 1).b);
  EXPECT_EQ(1, Probe::data(img)[15]);
  EXPECT_EQ(3, Probe::data(img)[17]);
}

// The minimum setters only raise negative values to 0, and the maximum setters only lower values
// to width - 1 or height - 1. A minimum past the image or a negative maximum is therefore stored
// as given and makes the window empty.
TEST(ImageRecord, WindowSettersClampOneSideOnly) {
  struct Case {
    const char* what;
    // Member pointers let one loop run all four setters, each paired with the getter that reads
    // its field.
    void (KelvoImg::*setter)(int);
    int value;
    int (KelvoImg::*getter)() const;
    int expected;
  };
  const Case cases[] = {
      {"minX negative", &KelvoImg::SetMinX, -5, &KelvoImg::MinX, 0},
      {"minX past width", &KelvoImg::SetMinX, 50, &KelvoImg::MinX, 50},
      {"minY negative", &KelvoImg::SetMinY, INT_MIN, &KelvoImg::MinY, 0},
      {"minY past height", &KelvoImg::SetMinY, 9, &KelvoImg::MinY, 9},
      {"maxX past width", &KelvoImg::SetMaxX, 50, &KelvoImg::MaxX, 9},
      {"maxX negative", &KelvoImg::SetMaxX, -7, &KelvoImg::MaxX, -7},
      {"maxY past height", &KelvoImg::SetMaxY, INT_MAX, &KelvoImg::MaxY, 7},
      {"maxY inside", &KelvoImg::SetMaxY, 3, &KelvoImg::MaxY, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KelvoImg img(10, 8, 2, 2);
    img(4, 4).r = 77;
    (img.*c.setter)(c.value);
    EXPECT_EQ(c.expected, (img.*c.getter)());
    EXPECT_EQ(2, img.OrigX());  // the origin and the pixels stay
    EXPECT_EQ(77, img(4, 4).r);
  }
  KelvoImg empty;
  empty.SetMaxX(-1);
  EXPECT_EQ(-1, empty.MaxX());
  // With width 0 the upper limit is 0 - 1, so any larger value comes back as -1.
  empty.SetMaxX(1000);
  EXPECT_EQ(-1, empty.MaxX());
}

// The bounds in caller coordinates are storage bound plus origin, reduced modulo 2^32. Plain int
// addition would not guarantee this, since signed overflow is undefined in C++.
TEST(ImageRecord, CallerBoundsWrapWithoutOverflow) {
  KelvoImg img(4, 3, INT_MAX, INT_MIN);
  EXPECT_EQ(INT_MAX, img.FirstX());
  EXPECT_EQ(INT_MIN + 2, img.LastX());  // INT_MAX + 3 wrapped to 32 bits
  EXPECT_EQ(INT_MIN, img.FirstY());
  img.SetMaxY(INT_MIN);
  EXPECT_EQ(0, img.LastY());  // INT_MIN + INT_MIN wrapped
}

TEST_F(LayerCallsTest, ConstructorsMakeZeroStorage) {
  KelvoImg img(4, 3, 10, 20);
  expect_fields(img, {4, 3, 0, 3, 0, 2, 10, 20});
  EXPECT_EQ(13, img.LastX());
  EXPECT_EQ(22, img.LastY());
  const unsigned char* d = Probe::data(img);
  // 36 bytes are 4 * 3 pixels of three bytes each, read as packed rows.
  for (int i = 0; i < 36; ++i) EXPECT_EQ(0, d[i]) << i;
  const IplImage* h = Probe::header(img);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(d, h->imageData);
  // A row of 4 pixels has 12 bytes, rounded up to the next multiple of 8. The 64-byte alignment
  // checked next concerns the start of the storage, not its rows.
  EXPECT_EQ(16, h->widthStep);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(d) % 64);
  EXPECT_EQ(3, h->channels);
  EXPECT_EQ(8, h->depth);
  EXPECT_STREQ("RGB", h->color_model);
  EXPECT_EQ(1, h->origin);
  EXPECT_EQ(8, h->align);
  EXPECT_EQ(1, calls().create_header);
  EXPECT_EQ(1, calls().allocate);
}

TEST_F(LayerCallsTest, SizesBelowOneGiveEmptyImagesWithoutTheLayer) {
  const int sizes[][2] = {{0, 10}, {10, -1}, {0, 0}, {INT_MIN, 5}};
  for (const auto& s : sizes) {
    OutputCapture cap;
    KelvoImg a(s[0], s[1]);
    KelvoImg b(s[0], s[1], 7, -7);
    expect_empty(a, 0, 0);
    expect_empty(b, 7, -7);
    EXPECT_EQ("", cap.out());
    EXPECT_EQ("", cap.err());
  }
  EXPECT_EQ(0, calls().create_header);
  // Nothing was ever allocated, so the destructors of these images must not release anything
  // either.
  EXPECT_EQ(0, calls().deallocate);
}

TEST_F(LayerCallsTest, IopenSameSizeKeepsStorageAndPixels) {
  KelvoImg img(4, 3, 10, 20);
  img(11, 21).g = 99;
  // Narrow the window first, so that the check after Iopen shows it was reset to the whole image.
  img.SetMinX(2);
  img.SetMaxY(0);
  unsigned char* before = Probe::data(img);
  EXPECT_EQ(0, img.Iopen(4, 3, 1, 1));
  EXPECT_EQ(before, Probe::data(img));
  expect_fields(img, {4, 3, 0, 3, 0, 2, 1, 1});
  EXPECT_EQ(99, img(2, 2).g);  // same storage position, shifted caller coords
  EXPECT_EQ(1, calls().create_header);
  EXPECT_EQ(0, calls().deallocate);
}

TEST_F(LayerCallsTest, IopenOtherSizeReplacesStorage) {
  KelvoImg img(4, 3, 10, 20);
  // Nonzero old pixels make the zero check below meaningful: the new storage must not show what
  // the old one held.
  fill_pattern(img);
  EXPECT_EQ(0, img.Iopen(5, 3));
  expect_fields(img, {5, 3, 0, 4, 0, 2, 0, 0});
  for (int i = 0; i < 45; ++i) EXPECT_EQ(0, Probe::data(img)[i]);
  EXPECT_EQ(1, calls().deallocate);
  EXPECT_EQ(2, calls().create_header);
}

TEST_F(LayerCallsTest, IopenToEmpty) {
  KelvoImg img(4, 3);
  EXPECT_EQ(0, img.Iopen(0, 0, 5, 5));
  expect_empty(img, 5, 5);
  EXPECT_EQ(1, calls().deallocate);
  EXPECT_EQ(0, img.Iopen(0, 0, 6, 6));  // empty asked for 0 x 0: same size
  expect_empty(img, 6, 6);
  // A negative size is treated as 0 x 0, so the fields read 0 rather than the numbers passed in.
  // The release count stays at 1 because the image holds no storage by now.
  EXPECT_EQ(0, img.Iopen(-3, 7));
  expect_empty(img, 0, 0);
  EXPECT_EQ(1, calls().deallocate);
}

TEST_F(LayerCallsTest, ReleaseExactlyOnce) {
  {
    KelvoImg empty;
    KelvoImg img(3, 3);
  }
  EXPECT_EQ(1, calls().deallocate);  // the empty image released nothing
  KelvoImg img(3, 3);
  // Closing by hand must leave the image empty, so that its destructor has nothing left to
  // release.
  EXPECT_EQ(0, Probe::Iclose(img));
  expect_empty(img, 0, 0);
  EXPECT_EQ(2, calls().deallocate);
}

TEST_F(LayerCallsTest, CopyMovesWindowToCallerCoordinates) {
  KelvoImg src(10, 8, 3, -2);
  fill_pattern(src);
  KelvoImg copy(src);
  // The copy has origin (0, 0) and its window takes over the shift: columns 0..9 plus 3 give
  // 3..12, cut to 3..9, and rows 0..7 minus 2 give -2..5, cut to 0..5. The pixels stay where they
  // are in storage, so copy(0, 0) matches src(3, -2).
  expect_fields(copy, {10, 8, 3, 9, 0, 5, 0, 0});
  EXPECT_NE(Probe::data(src), Probe::data(copy));
  EXPECT_EQ(0, std::memcmp(Probe::data(src), Probe::data(copy), 240));
  EXPECT_EQ(1, calls().clone);

  copy(0, 0).r ^= 0xFF;
  EXPECT_NE(copy(0, 0).r, src(3, -2).r);
  src(4, -1).b ^= 0xFF;
  EXPECT_NE(copy(1, 1).b, src(4, -1).b);
}

// Unlike FirstX and LastX, which wrap, a copy saturates origin plus bound at the int limits and
// then clamps it as the setters do. For origin -4, columns 1..9 become -3..5 and then 0..5; for
// origin INT_MAX, 5 becomes INT_MAX while 9 is cut to the last column, 9.
TEST_F(LayerCallsTest, CopyClampsAndSaturatesWindow) {
  struct Case {
    int ox, oy, minX, maxX, minY, maxY;
    Fields want;
  };
  const Case cases[] = {
      // origin (0, 0): the same window
      {0, 0, 2, 6, 1, 4, {10, 8, 2, 6, 1, 4, 0, 0}},
      // negative origin: the low bounds clamp to 0
      {-4, -3, 1, 9, 2, 7, {10, 8, 0, 5, 0, 4, 0, 0}},
      // an empty window far below the int range stays empty
      {INT_MIN, 0, 0, INT_MIN, 0, 7, {10, 8, 0, INT_MIN, 0, 7, 0, 0}},
      // low bounds past INT_MAX saturate
      {INT_MAX, 0, 5, 9, 0, 7, {10, 8, INT_MAX, 9, 0, 7, 0, 0}},
  };
  for (const Case& c : cases) {
    KelvoImg src(10, 8, c.ox, c.oy);
    src.SetMinX(c.minX);
    src.SetMaxX(c.maxX);
    src.SetMinY(c.minY);
    src.SetMaxY(c.maxY);
    KelvoImg copy(src);
    expect_fields(copy, c.want);
  }
}

TEST_F(LayerCallsTest, AssignClonesThenReleasesOnce) {
  KelvoImg src(6, 5, 1, 1);
  fill_pattern(src);
  KelvoImg dst(3, 3);
  // Clear the counts of the two constructors, so that the numbers below belong to the assignment
  // alone.
  kelvo::testing::layer_calls() = {};
  dst = src;
  EXPECT_EQ(1, calls().clone);
  EXPECT_EQ(1, calls().deallocate);
  // Columns 0..5 shift by 1 to 1..6 and are cut to 1..5; rows 0..4 become 1..4 likewise.
  expect_fields(dst, {6, 5, 1, 5, 1, 4, 0, 0});
  EXPECT_EQ(0, std::memcmp(Probe::data(src), Probe::data(dst), 90));
}

// Assigning an image to itself keeps the window as it was, where a copy from another object would
// shift it: minX stays 1 instead of becoming 1 + 2 = 3. One clone and one release still happen,
// and the clone has to come first because the storage released is also the source.
TEST_F(LayerCallsTest, SelfAssignmentKeepsBoundsAndZeroesOrigin) {
  KelvoImg img(6, 5, 2, 3);
  fill_pattern(img);
  img.SetMinX(1);
  img.SetMaxY(3);
  const KelvoImg before(img);
  kelvo::testing::layer_calls() = {};
  const KelvoImg& self = img;  // through a reference: the same object
  img = self;
  expect_fields(img, {6, 5, 1, 5, 0, 3, 0, 0});
  EXPECT_EQ(0, std::memcmp(Probe::data(before), Probe::data(img), 90));
  EXPECT_EQ(1, calls().clone);
  EXPECT_EQ(1, calls().deallocate);
}

TEST_F(LayerCallsTest, CopyFromEmptySourceIsEmpty) {
  KelvoImg src(0, 0, 5, 5);
  OutputCapture cap;
  KelvoImg copy(src);
  expect_empty(copy, 0, 0);
  KelvoImg dst(4, 4, 2, 2);
  dst = src;
  expect_empty(dst, 0, 0);
  EXPECT_EQ(0, calls().clone);
  EXPECT_EQ(1, calls().deallocate);  // what dst held, once
  EXPECT_EQ("", cap.out());
  EXPECT_EQ("", cap.err());
}

TEST_F(LayerCallsTest, FailedCloneLeavesTargetEmpty) {
  KelvoImg src(7, 2);
  KelvoImg dst(3, 3);
  kelvo::testing::layer_calls() = {};
  // From the first allocation onwards every one fails, which covers both the copy and the
  // assignment, until 0 switches the failures off.
  kelvo::testing::fail_allocations_from(1);
  OutputCapture cap;
  KelvoImg copy(src);
  dst = src;
  kelvo::testing::fail_allocations_from(0);
  expect_empty(copy, 0, 0);
  expect_empty(dst, 0, 0);
  // The one release is the 3 x 3 storage of dst: a failed assignment gives up the old image
  // instead of keeping it.
  EXPECT_EQ(1, calls().deallocate);
  EXPECT_EQ("", cap.out());
  EXPECT_EQ(
      "Ierror: KelvoImg: cannot copy storage for 7 x 2 pixels\n"
      "Ierror: KelvoImg: cannot copy storage for 7 x 2 pixels\n",
      cap.err());
}

TEST_F(LayerCallsTest, StorageAboveIntMaxIsRefused) {
  OutputCapture cap;
  // 40000 * 40000 * 3 is 4.8 billion bytes, beyond what an int can count. The image ends up empty
  // but keeps the origin asked for, as the next one shows with (3, 4).
  KelvoImg big(40000, 40000);
  expect_empty(big, 0, 0);
  KelvoImg wide(INT_MAX, 1, 3, 4);
  expect_empty(wide, 3, 4);
  EXPECT_EQ("", cap.out());
  EXPECT_EQ(
      "Ierror: Iallocate: cannot allocate storage for 40000 x 40000 pixels\n"
      "Ierror: Iallocate: cannot allocate storage for 2147483647 x 1 pixels\n",
      cap.err());
}

TEST_F(LayerCallsTest, FailedIopenLeavesImageEmpty) {
  KelvoImg img(4, 4, 1, 1);
  kelvo::testing::fail_allocations_from(1);
  OutputCapture cap;
  EXPECT_EQ(-1, img.Iopen(8, 2, 9, 9));
  kelvo::testing::fail_allocations_from(0);
  // The old storage is already gone when the allocation fails, and the new origin is taken over
  // all the same.
  expect_empty(img, 9, 9);
  EXPECT_EQ(1, calls().deallocate);
  EXPECT_EQ("Ierror: Iallocate: cannot allocate storage for 8 x 2 pixels\n", cap.err());
  // Storage failing after the header was made: the header goes back too.
  kelvo::testing::fail_allocations_from(2);
  OutputCapture cap2;
  EXPECT_EQ(-1, Probe::Iallocate(img, 3, 3, 0, 0));
  kelvo::testing::fail_allocations_from(0);
  expect_empty(img, 0, 0);
  EXPECT_EQ(2, calls().deallocate);
  EXPECT_EQ("Ierror: Iallocate: cannot allocate storage for 3 x 3 pixels\n", cap2.err());
  // A failed allocation leaves the image usable: it can be opened again.
  EXPECT_EQ(0, img.Iopen(3, 3));
}

// Storage is width * 3 rounded up to a multiple of 8, times height, and must fit an int. Width 5
// gives 16 * 4 = 64 bytes for four rows. Width 715827881 needs 2147483643 bytes, which round up to
// 2147483648, one more than INT_MAX, so it is refused although the unrounded size would fit.
TEST(ImageLayer, StorageSizeRule) {
  struct Case {
    int w, h;
    bool ok;
    int bytes;
  };
  const Case cases[] = {
      {1, 1, true, 8},       {5, 4, true, 64},          {8, 2, true, 48},
      {0, 4, false, 0},      {4, -1, false, 0},         {715827880, 1, true, 2147483640},
      {715827881, 1, false, 0}, {40000, 40000, false, 0}, {16384, 43690, true, 2147450880},
  };
  for (const Case& c : cases) {
    int bytes = 0;
    EXPECT_EQ(c.ok, kelvo::detail::storage_bytes(c.w, c.h, &bytes)) << c.w << "x" << c.h;
    // The byte count is compared only on success; a refused size makes no promise about it.
    if (c.ok) {
      EXPECT_EQ(c.bytes, bytes);
    }
  }
}

TEST_F(LayerCallsTest, NewImageArray) {
  OutputCapture cap;
  // The caller owns both levels: each image is deleted singly, then the block with delete[]. A
  // count of 0 still returns a block that has to be deleted.
  KelvoImg** block = newKelvoImgArray(3);
  ASSERT_NE(nullptr, block);
  EXPECT_NE(block[0], block[1]);
  EXPECT_NE(block[1], block[2]);
  for (int i = 0; i < 3; ++i) {
    expect_empty(*block[i], 0, 0);
    delete block[i];
  }
  delete[] block;
  KelvoImg** none = newKelvoImgArray(0);
  EXPECT_NE(nullptr, none);
  delete[] none;
  EXPECT_EQ("", cap.out());
  EXPECT_EQ("", cap.err());
}

TEST_F(LayerCallsTest, NewImageArrayFailures) {
  struct Case {
    int count;
    // Number of the first allocation to fail, or 0 for none. The block is allocation 1 and the
    // images follow, so 3 hits the second image, which the message counts from 1.
    int fail_from;
    const char* out;
  };
  const Case cases[] = {
      {-1, 0, "memory problems with newKelvoImg\n"},
      {INT_MIN, 0, "memory problems with newKelvoImg\n"},
      {4, 1, "memory problems with newKelvoImg\n"},       // the block
      {4, 3, "memory problems with newKelvoImg - 2\n"},   // the second image
  };
  for (const Case& c : cases) {
    kelvo::testing::fail_allocations_from(c.fail_from);
    OutputCapture cap;
    EXPECT_EQ(nullptr, newKelvoImgArray(c.count));
    kelvo::testing::fail_allocations_from(0);
    // These messages go to standard output, unlike the Ierror lines of the image methods.
    EXPECT_EQ(c.out, cap.out());
    EXPECT_EQ("", cap.err());
  }
}

TEST(ImageRecord, LayoutIsTenPlainFields) {
  // With 4-byte ints and 8-byte pointers this is 32 + 16 = 48 bytes without padding. A further
  // field or a first virtual method would change the size and stop the build here.
  static_assert(sizeof(KelvoImg) == 8 * sizeof(int) + 2 * sizeof(void*),
                "eight ints and two pointers, nothing else");
  static_assert(sizeof(syspoint) == 2 * sizeof(int), "x then y");
  static_assert(sizeof(KelvoImgDeriv) == sizeof(int), "travels as an int");
  static_assert(sizeof(IplFilter) == sizeof(int), "travels as an int");
  // An int underneath, so that any int (4, between DerivMag and DerivLap,
  // say) is a value of the type that CDeriv can be handed and refuse.
  static_assert(std::is_same<std::underlying_type<KelvoImgDeriv>::type, int>::value,
                "any int is a KelvoImgDeriv");
  // The values callers pass as numbers.
  const struct {
    KelvoImgDeriv kind;
    int value;
  } kinds[] = {{DerivDx, 0}, {DerivDy, 1}, {DerivMagSqr, 2}, {DerivMag, 3}, {DerivLap, 5}};
  // Renumbering the enum would silently change the meaning of calls that pass plain numbers, so
  // each value is pinned.
  for (const auto& k : kinds) EXPECT_EQ(k.value, static_cast<int>(k.kind));
}
