// Netpbm files: ILoad (P5, P6) and IWrite (P6), their exact output, refusals
// of hostile files, and the grey expansion paths.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <kelvoimg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "core/testing.h"
#include "io/grey_rows.h"
#include "support/capture.h"
#include "support/fifo_feed.h"
#include "support/probe.h"
#ifndef __EMSCRIPTEN__
#include "support/signal_storm.h"
#endif
#include "support/temp_file.h"

using kelvo_test::FifoFeed;
using kelvo_test::SlowFifoReader;
using kelvo_test::OutputCapture;
using kelvo_test::read_file;
using kelvo_test::TempDir;
using kelvo_test::TempFile;
using Probe = KelvoImgTestProbe;

namespace {

// Raster bytes that tell every byte of a small file apart.
std::string raster(size_t n, unsigned seed = 1) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + seed * 13 + 3) & 0xFF);
  return bytes;
}

std::string header(const char* magic, int w, int h) {
  return std::string(magic) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
}

std::string progress(int format, int w, int h, int width_step) {
  const std::string step = "widthStep = " + std::to_string(width_step) + "\n";
  return "format = " + std::to_string(format) + "\nwidth = " + std::to_string(w) +
         " height = " + std::to_string(h) + "\n" + step + step;
}

int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// A 3 x 2 image with origin (1, 1), a narrowed window and known pixels: what
// a refused load must leave as it was.
struct Witness {
  KelvoImg img{3, 2, 1, 1};
  unsigned char* data;
  Witness() {
    data = Probe::data(img);
    for (int i = 0; i < 18; ++i) data[i] = static_cast<unsigned char>(100 + i);
    img.SetMinX(1);
    img.SetMaxY(0);
  }
  void expect_unchanged() const {
    EXPECT_EQ(3, img.Width());
    EXPECT_EQ(2, img.Height());
    EXPECT_EQ(1, img.OrigX());
    EXPECT_EQ(1, img.OrigY());
    EXPECT_EQ(1, img.MinX());
    EXPECT_EQ(2, img.MaxX());
    EXPECT_EQ(0, img.MinY());
    EXPECT_EQ(0, img.MaxY());
    ASSERT_EQ(data, Probe::data(img));
    for (int i = 0; i < 18; ++i) EXPECT_EQ(100 + i, data[i]) << i;
  }
};

// Expects storage row height-1-n to hold file row n of a P6 (or P5) raster.
void expect_loaded(const KelvoImg& img, const std::string& file_raster, int format) {
  const size_t w = static_cast<size_t>(img.Width()), h = static_cast<size_t>(img.Height());
  std::vector<unsigned char> want(w * h * 3);
  for (size_t n = 0; n < h; ++n) {
    for (size_t k = 0; k < w * 3; ++k) {
      want[(h - 1 - n) * w * 3 + k] =
          static_cast<unsigned char>(file_raster[format == 1 ? n * w * 3 + k : n * w + k / 3]);
    }
  }
  const unsigned char* got = Probe::data(img);
  ASSERT_NE(nullptr, got);
  const auto diff = std::mismatch(want.begin(), want.end(), got);
  ASSERT_TRUE(diff.first == want.end())
      << "storage byte " << (diff.first - want.begin()) << " of " << want.size();
}

class NetpbmTest : public ::testing::Test {
 protected:
  void SetUp() override { kelvo::testing::fail_allocations_from(0); }
  void TearDown() override {
    kelvo::testing::fail_allocations_from(0);
    kelvo::testing::limit_positional_reads(0);
  }
};

using NetpbmLoad = NetpbmTest;
using NetpbmWrite = NetpbmTest;

}  // namespace

// --- Loading ------------------------------------------------------------------

TEST_F(NetpbmLoad, LoadsRowsReversedAtEveryWidth) {
  const struct {
    const char* magic;
    int format, w, h, width_step;
  } cases[] = {
      {"P6", 1, 1, 3, 8},   {"P6", 1, 2, 4, 8},  {"P6", 1, 5, 3, 16}, {"P6", 1, 33, 2, 104},
      {"P5", 2, 1, 3, 8},   {"P5", 2, 2, 4, 8},  {"P5", 2, 5, 3, 16}, {"P5", 2, 33, 2, 104},
      {"P5", 2, 1000, 300, 3000},    // several reading chunks
      {"P5", 2, 1200, 1200, 3600},   // storage written around the cache
      {"P6", 1, 2, 1025, 8},         // rows past one positional read
      {"P6", 1, 5, 2049, 16},        // three reads, the last of one row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.magic) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string bytes = raster(static_cast<size_t>(c.w) * c.h * (c.format == 1 ? 3 : 1));
    TempFile f(header(c.magic, c.w, c.h) + bytes);
    KelvoImg img;
    OutputCapture cap;
    ASSERT_EQ(0, img.ILoad(f.path()));
    EXPECT_EQ(progress(c.format, c.w, c.h, c.width_step), cap.out());
    EXPECT_EQ("", cap.err());
    EXPECT_EQ(c.w, img.Width());
    EXPECT_EQ(c.h, img.Height());
    expect_loaded(img, bytes, c.format);
  }
}

// Each row of a regular file lands in its own storage row, whatever the
// platform's positional vector reads do with several buffers (Emscripten's
// read every one from the call's offset). Nothing is captured, so that this
// runs where descriptors cannot be swapped (WebAssembly in Node): the
// progress lines go to the test's output.
TEST_F(NetpbmLoad, RowsOfARegularFileLandInTheirOwnStorageRows) {
  for (const int h : {2, 1025, 2049}) {
    SCOPED_TRACE("5x" + std::to_string(h));
    const std::string bytes = raster(size_t{5} * h * 3, static_cast<unsigned>(h));
    TempFile f(header("P6", 5, h) + bytes);
    KelvoImg img;
    ASSERT_EQ(0, img.ILoad(f.path()));
    expect_loaded(img, bytes, 1);
  }
}

// A regular file may hand over fewer bytes than asked for, ending anywhere in
// a row; the read goes on from there until every row is filled.
TEST_F(NetpbmLoad, ShortReadsOfARegularFileFillEveryRow) {
  const struct {
    int w, h;
    size_t limit;  // bytes a read hands over at most
  } cases[] = {
      {5, 3, 1},        // byte by byte
      {5, 3, 7},        // every read ends inside a row
      {5, 3, 15},       // every read ends at a row's end
      {1, 1100, 1000},  // rows of 3 bytes, reads across many rows
      {33, 1030, 250},  // 99-byte rows, reads of two rows and a half
      {2, 2049, 6145},  // more than a read's share of rows, one byte more
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in reads of " +
                 std::to_string(c.limit));
    const std::string bytes = raster(static_cast<size_t>(c.w) * c.h * 3, 3);
    TempFile f(header("P6", c.w, c.h) + bytes);
    KelvoImg img;
    OutputCapture cap;
    kelvo::testing::limit_positional_reads(c.limit);
    ASSERT_EQ(0, img.ILoad(f.path()));
    // The reads were cut as planned: one read could not have taken it all.
    const size_t reads = static_cast<size_t>(kelvo::testing::limit_positional_reads(0));
    EXPECT_LE((bytes.size() + c.limit - 1) / c.limit, reads);
    EXPECT_EQ("", cap.err());
    expect_loaded(img, bytes, 1);
  }
}

TEST_F(NetpbmLoad, AcceptedHeaderForms) {
  const std::string comment99 = "#" + std::string(98, 'c');  // cut after 99 bytes
  const struct {
    const char* what;
    std::string head;
  } cases[] = {
      {"comments in all three places", "#a\nP6\n# b\n#\n5 3\n#c 7 7\n255\n"},
      {"magic with trailing text", "P6 is a pixel map\n5 3\n255\n"},
      {"size with signs, tabs and trailing text", "P6\n\t+5  3 junk 9\n255\n"},
      {"size right after the sign of the height", "P6\n5+3\n255\n"},
      {"maxval 15 is ignored", "P6\n5 3\n15\n"},
      {"maxval without a number", "P6\n5 3\nmax\n"},
      {"maxval negative and huge", "P6\n5 3\n-99999999999999999999999\n"},
      {"maxval 255 with leading zeros", "P6\n5 3\n000000000000000000000255\n"},
      {"CR LF line ends", "P6\r\n5 3\r\n255\r\n"},
      {"a 99-byte comment cut from its line", comment99 + "P6 rest of the line\n5 3\n255\n"},
      {"a long comment cut into comments", "#" + std::string(150, '#') + "\nP6\n5 3\n255\n"},
  };
  const std::string bytes = raster(45);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile f(c.head + bytes + "trailing bytes are ignored");
    KelvoImg img;
    OutputCapture cap;
    ASSERT_EQ(0, img.ILoad(f.path()));
    EXPECT_EQ(progress(1, 5, 3, 16), cap.out());
    EXPECT_EQ("", cap.err());
    expect_loaded(img, bytes, 1);
  }
}

TEST_F(NetpbmLoad, RefusalsLeaveTheImageUnchanged) {
  const std::string not_format = "Ierror: the file is not in PGM/PPM format\n\n";
  const std::string bad_header = "Ierror: Error in PGM/PPM Header!\n\n";
  const std::string too_large = "Ierror: ILoad: image too large\n";
  const std::string maxval = "Ierror: ILoad: maximum value above 255 is not supported\n";
  const std::string shorter = "Ierror: ILoad: the file is shorter than its header announces\n";
  const std::string f1 = "format = 1\n";
  const std::string size53 = "format = 1\nwidth = 5 height = 3\n";
  const struct {
    const char* what;
    std::string file, out, err;
  } cases[] = {
      {"empty file", "", "", not_format},
      {"cut in the magic line", "P", "", not_format},
      {"other magic", "P3\n5 3\n255\n", "", not_format},
      {"lower-case magic", "p6\n5 3\n255\n", "", not_format},
      {"only comments", "# one\n# two\n", "", not_format},
      {"a 99-byte comment leaves a line feed as magic",
       "#" + std::string(98, 'c') + "\nP6\n5 3\n255\n", "", not_format},
      {"no line feed at all", "P6", f1, bad_header},
      {"cut in the size line", "P6\n5", f1, bad_header},
      {"size line with one number", "P6\n5\n255\n" + raster(45), f1, bad_header},
      {"size line without numbers", "P6\nfive three\n255\n", f1, bad_header},
      {"magic, size and maxval on one line", "P6 5 3 255\n" + raster(45), f1, bad_header},
      {"height -1", "P6\n5 -1\n255\n", f1, bad_header},
      {"width -1", "P6\n-1 3\n255\n", f1, bad_header},
      {"width 0", "P6\n0 4\n255\n", f1, bad_header},
      {"height 0", "P5\n4 0\n255\n", "format = 2\n", bad_header},
      {"both negative", "P6\n-3 -7\n255\n", f1, bad_header},
      {"width past the int range", "P6\n4294967297 2\n255\n", f1, bad_header},
      {"height past the int range", "P6\n3 99999999999999999999\n255\n", f1, bad_header},
      {"width INT_MIN - 1", "P6\n-2147483649 2\n255\n", f1, bad_header},
      {"storage past INT_MAX", "P6\n2147483647 1\n255\n",
       "format = 1\nwidth = 2147483647 height = 1\n", too_large},
      {"30000 x 30000", "P6\n30000 30000\n255\n", "format = 1\nwidth = 30000 height = 30000\n",
       too_large},
      {"100000 x 100000 with no raster", "P6\n100000 100000\n255\n",
       "format = 1\nwidth = 100000 height = 100000\n", too_large},
      {"100000 x 100000 grey", "P5\n100000 100000\n255\n",
       "format = 2\nwidth = 100000 height = 100000\n", too_large},
      {"maxval 65535", "P6\n5 3\n65535\n" + raster(90), size53, maxval},
      {"maxval 256", "P6\n5 3\n256\n" + raster(45), size53, maxval},
      {"maxval +300", "P6\n5 3\n  +300\n" + raster(45), size53, maxval},
      {"maxval beyond every integer type", "P6\n5 3\n99999999999999999999999\n" + raster(45),
       size53, maxval},
      {"cut after the size line", "P6\n5 3", size53, shorter},
      {"cut in the maxval line", "P6\n5 3\n25", size53, shorter},
      {"no raster", "P6\n5 3\n255\n", size53, shorter},
      {"10000 x 10000 header with no raster", "P6\n10000 10000\n255\n",
       "format = 1\nwidth = 10000 height = 10000\n", shorter},
      {"P6 raster one byte short", "P6\n5 3\n255\n" + raster(44), size53, shorter},
      {"P5 raster one byte short", "P5\n5 3\n255\n" + raster(14),
       "format = 2\nwidth = 5 height = 3\n", shorter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Witness wit;
    TempFile f(c.file);
    OutputCapture cap;
    const int fds = open_fds();
    EXPECT_EQ(-1, wit.img.ILoad(f.path()));
    EXPECT_EQ(fds, open_fds());
    EXPECT_EQ(c.out, cap.out());
    EXPECT_EQ(c.err, cap.err());
    wit.expect_unchanged();
  }
}

TEST_F(NetpbmLoad, FileThatCannotBeOpened) {
  Witness wit;
  OutputCapture cap;
  EXPECT_EQ(-1, wit.img.ILoad("/nonexistent-kelvoimg/none.ppm"));
  EXPECT_EQ("", cap.out());
  EXPECT_EQ("KelvoImg::load cannot open fileIerror: /nonexistent-kelvoimg/none.ppm\n", cap.err());
  wit.expect_unchanged();
}

TEST_F(NetpbmLoad, SameSizeKeepsStorageAndReplacesOriginAndWindow) {
  KelvoImg img(5, 3, 2, -1);
  std::memset(Probe::data(img), 0xEE, 45);
  img.SetMinX(3);
  img.SetMaxY(0);
  unsigned char* const storage = Probe::data(img);
  const std::string bytes = raster(45, 4);
  TempFile f(header("P6", 5, 3) + bytes);
  OutputCapture cap;
  ASSERT_EQ(0, img.ILoad(f.path()));
  EXPECT_EQ(storage, Probe::data(img));
  EXPECT_EQ(0, img.OrigX());
  EXPECT_EQ(0, img.OrigY());
  EXPECT_EQ(0, img.MinX());
  EXPECT_EQ(4, img.MaxX());
  EXPECT_EQ(0, img.MinY());
  EXPECT_EQ(2, img.MaxY());
  expect_loaded(img, bytes, 1);
}

TEST_F(NetpbmLoad, RowBufferFailureLeavesTheImageUnchanged) {
  Witness wit;
  TempFile f(header("P5", 5, 3) + raster(15));
  OutputCapture cap;
  kelvo::testing::fail_allocations_from(1);
  EXPECT_EQ(-1, wit.img.ILoad(f.path()));
  kelvo::testing::fail_allocations_from(0);
  EXPECT_EQ("format = 2\nwidth = 5 height = 3\n", cap.out());
  EXPECT_EQ("Ierror: KelvoImg:ILoad cannot allocate help for reading\n", cap.err());
  wit.expect_unchanged();
}

TEST_F(NetpbmLoad, StorageFailureLeavesTheImageEmptyAfterIopensReport) {
  const struct {
    const char* magic;
    int fail_from;  // P5 allocates its row buffer first
  } cases[] = {{"P6", 1}, {"P5", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.magic);
    Witness wit;
    TempFile f(header(c.magic, 5, 3) + raster(45));
    OutputCapture cap;
    const int fds = open_fds();
    kelvo::testing::fail_allocations_from(c.fail_from);
    EXPECT_EQ(-1, wit.img.ILoad(f.path()));
    kelvo::testing::fail_allocations_from(0);
    EXPECT_EQ(fds, open_fds());
    EXPECT_EQ(std::string("format = ") + (c.magic[1] == '6' ? "1" : "2") +
                  "\nwidth = 5 height = 3\n",
              cap.out());
    EXPECT_EQ("Ierror: Iallocate: cannot allocate storage for 5 x 3 pixels\n", cap.err());
    EXPECT_EQ(0, wit.img.Width());
    EXPECT_EQ(nullptr, Probe::data(wit.img));
  }
}

TEST_F(NetpbmLoad, FifoDeliversTheRasterInPieces) {
  const struct {
    const char* magic;
    int format, w, h;
  } cases[] = {{"P6", 1, 5, 3}, {"P5", 2, 5, 3}, {"P6", 1, 300, 200}, {"P5", 2, 1000, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.magic) + " " + std::to_string(c.w));
    const std::string bytes = raster(static_cast<size_t>(c.w) * c.h * (c.format == 1 ? 3 : 1));
    KelvoImg img;
    OutputCapture cap;
    {
      FifoFeed feed(header(c.magic, c.w, c.h) + bytes);
      ASSERT_EQ(0, img.ILoad(feed.path().c_str()));
    }
    EXPECT_EQ("", cap.err());
    expect_loaded(img, bytes, c.format);
  }
}

// Where the length cannot be known in advance, the delivered bytes are kept,
// the rest is zero, and the load still fails.
TEST_F(NetpbmLoad, FifoThatEndsEarlyKeepsWhatCameAndZeroesTheRest) {
  const struct {
    const char* magic;
    int format;
    size_t delivered;
  } cases[] = {{"P6", 1, 0}, {"P6", 1, 20}, {"P6", 1, 44}, {"P5", 2, 7}, {"P5", 2, 14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.magic) + " " + std::to_string(c.delivered));
    const size_t full = c.format == 1 ? 45 : 15;
    std::string bytes = raster(full);
    KelvoImg img(5, 3);
    std::memset(Probe::data(img), 0xEE, 45);  // old pixels must not survive
    OutputCapture cap;
    {
      FifoFeed feed(header(c.magic, 5, 3) + bytes.substr(0, c.delivered));
      EXPECT_EQ(-1, img.ILoad(feed.path().c_str()));
    }
    EXPECT_EQ("format = " + std::to_string(c.format) + "\nwidth = 5 height = 3\n", cap.out());
    EXPECT_EQ("Ierror: ILoad: the file is shorter than its header announces\n", cap.err());
    bytes.replace(c.delivered, std::string::npos, full - c.delivered, '\0');
    expect_loaded(img, bytes, c.format);
  }
}

// --- Saving -------------------------------------------------------------------

namespace {

// The header of a saved file up to and including the fourth line, with the
// time text that the save could have taken (any second from before to after).
bool header_matches(const std::string& file, int w, int h, std::time_t before,
                    std::time_t after, size_t* raster_at) {
  for (std::time_t t = before; t <= after; ++t) {
    const std::string when = std::ctime(&t);  // local time in the current TZ
    const std::string dims = std::to_string(w) + " " + std::to_string(h);
    const std::string head = std::string("P6\n# Generated by ") + KELVOIMG_CREDIT_TEXT +
                             "\n# libKelvoImg: version 0.0\n# " + std::to_string(w) + " x " +
                             std::to_string(h) + " KelvoImg created " + when + dims + "\n255\n";
    if (file.compare(0, head.size(), head) == 0) {
      *raster_at = head.size();
      return true;
    }
  }
  return false;
}

std::string save(KelvoImg& img, const TempDir& dir, size_t* raster_at) {
  const std::string path = dir.file("out.ppm");
  const std::time_t before = std::time(nullptr);
  OutputCapture cap;
  const int fds = open_fds();
  EXPECT_EQ(0, img.IWrite(path.c_str()));
  EXPECT_EQ(fds, open_fds());
  EXPECT_EQ("", cap.out());
  EXPECT_EQ("", cap.err());
  const std::string file = read_file(path);
  EXPECT_TRUE(header_matches(file, img.Width(), img.Height(), before, std::time(nullptr),
                             raster_at))
      << file.substr(0, 200);
  return file;
}

}  // namespace

// The time text is local time in the time zone that the program has when the
// save begins, also after the program changes it.
TEST_F(NetpbmWrite, TimeLineFollowsTheCurrentTimeZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  TempDir dir;
  KelvoImg img(2, 2);
  size_t at = 0;
  for (const char* zone : {"UTC0", "JST-9", "UTC0"}) {
    setenv("TZ", zone, 1);
    SCOPED_TRACE(zone);
    save(img, dir, &at);
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(NetpbmWrite, HeaderLinesAreExact) {
  TempDir dir;
  KelvoImg img(5, 3);
  size_t at = 0;
  const std::string file = save(img, dir, &at);
  // The fourth line ends with ctime's own line feed, and no second one.
  const size_t fourth = file.find("# 5 x 3 KelvoImg created ");
  ASSERT_NE(std::string::npos, fourth);
  const size_t end = file.find('\n', fourth);
  EXPECT_EQ(fourth + 25 + 24, end);
  EXPECT_EQ("5 3\n255\n", file.substr(end + 1, 8));
  EXPECT_EQ(at + 45, file.size());
  size_t line_start = 0;
  for (int i = 0; i < 6; ++i) {
    const size_t lf = file.find('\n', line_start);
    EXPECT_LE(lf - line_start + 1, 99u);
    EXPECT_EQ(std::string::npos, file.substr(line_start, lf - line_start).find('\r'));
    line_start = lf + 1;
  }
}

TEST_F(NetpbmWrite, WindowAndOriginPlaceThePixels) {
  struct Case {
    const char* what;
    int w, h, ox, oy, min_x, max_x, min_y, max_y;  // window in storage coordinates
  };
  const Case cases[] = {
      {"whole image", 5, 3, 0, 0, 0, 4, 0, 2},
      {"width 1", 1, 4, 0, 0, 0, 0, 0, 3},
      {"width 2, window of one row", 2, 3, 0, 0, 0, 1, 1, 1},
      {"window smaller than the image", 33, 4, 0, 0, 2, 30, 1, 2},
      {"origin (5, 2)", 9, 6, 5, 2, 0, 8, 0, 5},
      {"origin (-5, 0)", 9, 3, -5, 0, 0, 8, 0, 2},
      {"origin (0, -1)", 5, 4, 0, -1, 0, 4, 0, 3},
      {"origin (0, 2), window rows 1..2", 5, 6, 0, 2, 0, 4, 1, 2},
      {"origin (-2, 1), narrowed window", 33, 5, -2, 1, 3, 20, 1, 3},
      {"origin off the file", 5, 3, 40, 0, 0, 4, 0, 2},
      {"window with no column", 5, 3, 0, 0, 3, 1, 0, 2},
      {"window with no row", 5, 3, 0, 0, 0, 4, 2, 0},
      {"composed rows in several chunks", 300, 400, 1, -3, 2, 299, 0, 399},
      {"zero rows in several chunks, then straight rows", 300, 400, 0, 350, 0, 299, 0, 399},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KelvoImg img(c.w, c.h, c.ox, c.oy);
    unsigned char* d = Probe::data(img);
    for (int i = 0; i < c.w * c.h * 3; ++i) d[i] = static_cast<unsigned char>(i % 251 + 1);
    img.SetMinX(c.min_x);
    img.SetMaxX(c.max_x);
    img.SetMinY(c.min_y);
    img.SetMaxY(c.max_y);
    std::vector<unsigned char> before(d, d + c.w * c.h * 3);
    TempDir dir;
    size_t at = 0;
    const std::string file = save(img, dir, &at);
    ASSERT_EQ(at + static_cast<size_t>(c.w) * c.h * 3, file.size());
    for (int j = 0; j < c.h; ++j) {
      for (int i = 0; i < c.w; ++i) {
        const bool inside = i >= img.FirstX() && i <= img.LastX() && j >= img.FirstY() &&
                            j <= img.LastY();
        const KelvoRGBPixel zero{0, 0, 0};
        const KelvoRGBPixel& p = inside ? img(i, j) : zero;
        const size_t k = at + (static_cast<size_t>(j) * c.w + i) * 3;
        ASSERT_EQ(p.r, static_cast<unsigned char>(file[k])) << "file pixel " << i << "," << j;
        ASSERT_EQ(p.g, static_cast<unsigned char>(file[k + 1])) << "file pixel " << i << "," << j;
        ASSERT_EQ(p.b, static_cast<unsigned char>(file[k + 2])) << "file pixel " << i << "," << j;
      }
    }
    EXPECT_TRUE(std::equal(before.begin(), before.end(), d));
    EXPECT_EQ(c.ox, img.OrigX());
  }
}

TEST_F(NetpbmWrite, EmptyImageGivesHeaderOnly) {
  TempDir dir;
  KelvoImg img;
  size_t at = 0;
  const std::string file = save(img, dir, &at);
  EXPECT_EQ(at, file.size());
  EXPECT_NE(std::string::npos, file.find("\n0 0\n255\n"));
}

// Every failed save reports one line, prints nothing on standard output and
// leaves no file open. /dev/full takes the open and refuses every write: a
// small file fails when it is flushed at the close, a large one in its raster
// write. An origin that shifts the rows needs the row buffer.
TEST_F(NetpbmWrite, FailuresAreReportedAndTheFileClosed) {
  TempDir dir;
  const std::string out = dir.file("out.ppm");
  const struct {
    const char* what;
    int side, orig_x;
    std::string path;
    int fail_from;  // the allocation made to fail, 0 for none
    std::string err;
  } cases[] = {
      {"path that cannot be created", 2, 0, "/nonexistent-kelvoimg/out.ppm", 0,
       "cannot open file/nonexistent-kelvoimg/out.ppm\n"},
      {"full device, flushed at the close", 1, 0, "/dev/full", 0,
       "Ierror: IWrite: cannot write file /dev/full\n"},
      {"full device, in the raster write", 300, 0, "/dev/full", 0,
       "Ierror: IWrite: cannot write file /dev/full\n"},
      {"no row buffer", 3, 1, out, 1, "Ierror: IWrite: cannot allocate row buffer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KelvoImg img(c.side, c.side, c.orig_x, 0);
    OutputCapture cap;
    const int fds = open_fds();
    kelvo::testing::fail_allocations_from(c.fail_from);
    EXPECT_EQ(-1, img.IWrite(c.path.c_str()));
    kelvo::testing::fail_allocations_from(0);
    EXPECT_EQ(fds, open_fds());
    EXPECT_EQ("", cap.out());
    EXPECT_EQ(c.err, cap.err());
  }
}

TEST_F(NetpbmWrite, RoundTripReversesTheRows) {
  const struct {
    const char* magic;
    int format, w, h;
  } cases[] = {{"P6", 1, 5, 3}, {"P5", 2, 5, 3}, {"P6", 1, 33, 4}, {"P5", 2, 2, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.magic);
    const std::string bytes = raster(static_cast<size_t>(c.w) * c.h * (c.format == 1 ? 3 : 1), 9);
    TempFile in(header(c.magic, c.w, c.h) + bytes);
    KelvoImg img;
    {
      OutputCapture quiet;
      ASSERT_EQ(0, img.ILoad(in.path()));
    }
    size_t at = 0;
    const std::string out = save(img, in.dir(), &at);
    ASSERT_EQ(at + static_cast<size_t>(c.w) * c.h * 3, out.size());
    for (int n = 0; n < c.h; ++n) {
      for (int i = 0; i < c.w * 3; ++i) {
        // Saved row h-1-n is file row n; P5 comes back with three equal samples.
        const size_t from = c.format == 1 ? static_cast<size_t>(n) * c.w * 3 + i
                                          : static_cast<size_t>(n) * c.w + i / 3;
        ASSERT_EQ(bytes[from], out[at + static_cast<size_t>(c.h - 1 - n) * c.w * 3 + i]);
      }
    }
  }
}

// --- Signals --------------------------------------------------------------------

// Not in WebAssembly: Emscripten has neither signals between threads nor
// FIFOs.
#ifndef __EMSCRIPTEN__

using kelvo_test::SignalStorm;

// A FIFO makes the reader wait in open and in every read, and the writer in
// its writes: the signals interrupt those waits, and the calls go on.
TEST_F(NetpbmLoad, SignalsWithoutRestartChangeNothing) {
  const struct {
    const char* magic;
    int format, w, h;
  } cases[] = {{"P6", 1, 1000, 300}, {"P5", 2, 1500, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.magic);
    const std::string bytes = raster(static_cast<size_t>(c.w) * c.h * (c.format == 1 ? 3 : 1));
    KelvoImg img;
    OutputCapture cap;
    SignalStorm storm;
    {
      FifoFeed feed(header(c.magic, c.w, c.h) + bytes);
      ASSERT_EQ(0, img.ILoad(feed.path().c_str()));
    }
    EXPECT_EQ("", cap.err());
    EXPECT_LT(0, storm.caught());
    expect_loaded(img, bytes, c.format);
  }
}

TEST_F(NetpbmWrite, SignalsWithoutRestartChangeNothing) {
  const int w = 1000, h = 300;
  TempFile in(header("P6", w, h) + raster(static_cast<size_t>(w) * h * 3, 5));
  KelvoImg img;
  {
    OutputCapture quiet;
    ASSERT_EQ(0, img.ILoad(in.path()));
  }
  size_t at = 0;
  const std::string want = save(img, in.dir(), &at);
  const std::string fifo = in.dir().file("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // A slow reader: the writer's open waits for it, and its writes for room.
  SlowFifoReader reader(fifo);
  OutputCapture cap;
  {
    SignalStorm storm;
    EXPECT_EQ(0, img.IWrite(fifo.c_str()));
    EXPECT_LT(0, storm.caught());
  }
  const std::string got = reader.join();
  EXPECT_EQ("", cap.err());
  ASSERT_EQ(want.size(), got.size());
  EXPECT_TRUE(want.compare(at, std::string::npos, got, at, std::string::npos) == 0);
}
#endif  // __EMSCRIPTEN__

// --- Grey expansion paths -----------------------------------------------------

TEST(NetpbmGreyRows, EveryPathMatchesTheReference) {
  const size_t widths[] = {0, 1, 2, 5, 15, 16, 31, 32, 33, 63, 64, 65, 100, 1000};
  const bool avx2 = kelvo::detail::grey_avx2_available();
  for (size_t n : widths) {
    SCOPED_TRACE(n);
    const std::string grey = raster(n, 5);
    std::vector<unsigned char> want(n * 3 + 8, 0xAB);
    for (size_t i = 0; i < n; ++i) want[3 * i] = want[3 * i + 1] = want[3 * i + 2] = grey[i];
    std::vector<unsigned char> got(want.size(), 0xAB);
    const auto* g = reinterpret_cast<const unsigned char*>(grey.data());
    kelvo::detail::expand_grey_scalar(g, got.data(), n);
    EXPECT_EQ(want, got);
    std::fill(got.begin(), got.end(), 0xAB);
    kelvo::detail::expand_grey(g, got.data(), n, false);
    EXPECT_EQ(want, got);
    if (avx2) {
      std::fill(got.begin(), got.end(), 0xAB);
      kelvo::detail::expand_grey_avx2(g, got.data(), n);
      EXPECT_EQ(want, got);  // and nothing written past the row
      // Streaming stores from every alignment of the target.
      for (size_t shift = 0; shift < 32; ++shift) {
        std::vector<unsigned char> at(want.size() + 64, 0xAB);
        unsigned char* base = at.data() + (32 - reinterpret_cast<uintptr_t>(at.data()) % 32);
        kelvo::detail::expand_grey_avx2_stream(g, base + shift, n);
        kelvo::detail::stream_fence();
        ASSERT_TRUE(std::equal(want.begin(), want.end(), base + shift)) << "shift " << shift;
      }
    }
  }
  if (!avx2) GTEST_SKIP() << "no AVX2 on this CPU: only the scalar path ran";
}
