// The parallel PNG writer: read back by libpng, libspng and zlib itself, at
// every level, on any number of threads, for pictures whose rows fall on
// either side of the cuts between the pieces compressed apart.
#include <png.h>
#include <spng.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "writers/writer_support.h"

namespace kelvo_test {
namespace {

using kelvo::engine::Format;
using kelvo::engine::WriteOptions;

// The level goes through unchecked, so a test can ask for one out of range; -1 stands for the
// default.
WriteOptions png_options(int threads, int level = -1) {
  WriteOptions o;
  o.format = Format::kPng;
  o.threads = threads;
  o.compression = level;
  return o;
}

// PNG stores its numbers high byte first: 0, 0, 1, 2 gives 258. The bytes are widened before the
// shift because a value of 128 or more, promoted to int, would not fit after a shift by 24.
uint32_t get32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The filtered rows a PNG file's IDAT chunks inflate to, after checking the
// chunk layout and every CRC; "" with a failure otherwise.
std::string inflate_idat(const std::string& file) {
  const auto* b = reinterpret_cast<const unsigned char*>(file.data());
  static const unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  // The size is tested first, so memcmp never reads past a short file.
  if (file.size() < 8 || std::memcmp(b, kSignature, 8) != 0) {
    ADD_FAILURE() << "no PNG signature";
    return "";
  }
  // order keeps the chunk types with neighbouring repeats folded into one: IHDR, IDAT, IDAT, IEND
  // becomes IHDRIDATIEND.
  std::string idat, order;
  for (size_t at = 8; at < file.size();) {
    // The smallest chunk is 12 bytes: length, type and CRC of 4 each, with no data. The loop
    // condition keeps at below the size, so the subtraction cannot wrap.
    if (file.size() - at < 12) {
      ADD_FAILURE() << "a cut chunk at " << at;
      return "";
    }
    const uint32_t n = get32(b + at);
    const std::string type(file, at + 4, 4);
    // The check above leaves at least 12 bytes, so the right side cannot wrap either, and a huge
    // announced length is caught before anything is read by it.
    if (n > file.size() - at - 12) {
      ADD_FAILURE() << "chunk " << type << " runs past the end";
      return "";
    }
    // The CRC covers the type and the data but not the length: it starts 4 bytes into the chunk,
    // runs over n + 4 bytes and is stored right behind them.
    EXPECT_EQ(get32(b + at + 8 + n), crc32(0, b + at + 4, n + 4)) << type << " at " << at;
    if (order.empty() || order.substr(order.size() - 4) != type) order += type;
    if (type == "IDAT") idat.append(file, at + 8, n);
    at += 12 + n;
  }
  // This demands one unbroken run of IDAT chunks and no ancillary chunk at all.
  EXPECT_EQ(order, "IHDRIDATIEND");
  z_stream z{};
  // The zeroed z gives zlib its default allocators and an empty input. inflateInit expects a zlib
  // header and trailer, so reaching Z_STREAM_END also means that the Adler-32 checksum over all
  // rows matched.
  inflateInit(&z);
  std::string rows;
  std::vector<unsigned char> buf(1 << 16);
  z.next_in = reinterpret_cast<unsigned char*>(&idat[0]);
  z.avail_in = static_cast<uInt>(idat.size());
  int rc;
  // All input is on offer from the start, and each turn supplies an empty 64 KiB buffer. If the
  // stream is cut short, inflate can make no more progress and returns something other than Z_OK,
  // which ends the loop.
  do {
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    rows.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END) << (z.msg ? z.msg : "");
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the zlib stream";
  return rc == Z_STREAM_END ? rows : "";
}

// If the header cannot be read, w and h stay as the caller set them; after a later failure they
// are set but the pixels are empty.
std::vector<unsigned char> decode_libpng(const std::string& file, int* w, int* h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::vector<unsigned char> rgb;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    ADD_FAILURE() << "libpng: " << image.message;
    return rgb;
  }
  image.format = PNG_FORMAT_RGB;
  rgb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without gaps, the layout of Picture::rgb, so the two
  // vectors can be compared directly.
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
    ADD_FAILURE() << "libpng: " << image.message;
    rgb.clear();
  }
  *w = static_cast<int>(image.width);
  *h = static_cast<int>(image.height);
  return rgb;
}

std::vector<unsigned char> decode_spng(const std::string& file) {
  spng_ctx* ctx = spng_ctx_new(0);
  std::vector<unsigned char> rgb;
  size_t n = 0;
  // Each step runs only if rc is still 0, so the first error is the one reported and the context
  // is freed on a single path.
  int rc = spng_set_png_buffer(ctx, file.data(), file.size());
  if (!rc) rc = spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &n);
  if (!rc) {
    rgb.resize(n);
    rc = spng_decode_image(ctx, rgb.data(), n, SPNG_FMT_RGB8, 0);
  }
  if (rc) {
    ADD_FAILURE() << "libspng: " << spng_strerror(rc);
    rgb.clear();
  }
  spng_ctx_free(ctx);
  return rgb;
}

// Decodes file three ways and compares each with pic.
void expect_reads_back(const std::string& file, const Picture& pic) {
  // A fatal check leaves only this function; the calling test goes on with its next case.
  ASSERT_FALSE(file.empty());
  // Each filtered row is one filter byte and three bytes a pixel: 257 pixels make 772 bytes.
  const size_t line = static_cast<size_t>(pic.width) * 3 + 1;
  EXPECT_EQ(inflate_idat(file).size(), line * pic.height);
  int w = 0, h = 0;
  EXPECT_TRUE(decode_libpng(file, &w, &h) == pic.rgb) << "libpng";
  EXPECT_EQ(w, pic.width);
  EXPECT_EQ(h, pic.height);
  EXPECT_TRUE(decode_spng(file) == pic.rgb) << "libspng";
}

struct Size {
  int w, h;
};

// Pieces hold 512 KiB of filtered rows and are primed with the 32 KiB
// before them: one column gives 131072 rows a piece and 8192 rows of
// priming, a 40000-pixel row 4 rows a piece and 1 of priming.
const Size kSizes[] = {{1, 1},      {1, 131071}, {1, 131072}, {1, 131073}, {1, 270000},
                       {3000, 1},   {40000, 3},  {40000, 4},  {40000, 5},  {40000, 9},
                       {257, 2041}, {2731, 64}};

TEST(ParallelPng, EverySizeReadsBackOnAnyThreads) {
  TempDir dir;
  // The last size lies just past a cut as well: 2731 pixels make rows of 8194 bytes, and 64 of
  // them are 524416 bytes, 128 more than 512 KiB.
  for (const Size& s : kSizes) {
    const Picture pic = photo_like(s.w, s.h, static_cast<unsigned>(s.w + s.h));
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " on " +
                   std::to_string(threads) + " threads");
      std::string reason;
      expect_reads_back(write_picture(dir, pic, png_options(threads), &reason), pic);
      // A successful write must also leave reason untouched.
      EXPECT_EQ(reason, "");
    }
  }
}

TEST(ParallelPng, EveryLevelReadsBack) {
  TempDir dir;
  // Nine rows at 4 a piece make three pieces, the last of a single row, so each level has to get
  // across two cuts.
  const Picture pic = photo_like(40000, 9, 5);
  size_t stored = 0;
  for (int level = 0; level <= 9; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    std::string reason;
    const std::string file = write_picture(dir, pic, png_options(4, level), &reason);
    expect_reads_back(file, pic);
    // Level 0 must come first in the loop: its size is the yardstick for the levels that compress.
    if (level == 0) stored = file.size();
    if (level > 0) {
      EXPECT_LT(file.size(), stored * 9 / 10);
    }
    // The zlib header names the level's class and is sound.
    const size_t header = 8 + 25 + 8;
    // The offset is 41: the signature (8), the whole IHDR chunk (12 + 13) and the length and type
    // of the first IDAT (8).
    ASSERT_GT(file.size(), header + 2);
    EXPECT_EQ(static_cast<unsigned char>(file[header]), 0x78);
    // The two header bytes, read as one number, must divide by 31: 0x78 0x9C is 30876, which is 31
    // * 996.
    EXPECT_EQ((0x78 * 256 + static_cast<unsigned char>(file[header + 1])) % 31, 0);
  }
  // Stored rows of 1 MB: a piece's data spread over several IDAT chunks.
  const Picture wide = photo_like(350000, 3, 6);
  std::string reason;
  expect_reads_back(write_picture(dir, wide, png_options(2, 0), &reason), wide);
}

TEST(ParallelPng, BytesDoNotDependOnTheThreads) {
  TempDir dir;
  const Picture pic = photo_like(1000, 700, 9);
  std::string reason;
  // The reference is written a row at a time, the others in batches of 64 with the first batch
  // bottom up, so equality also shows that batching and stride leave no trace in the file.
  const std::string one = write_picture(dir, pic, png_options(1), &reason, 1);
  // Without this, failed writes would pass below, as two empty strings are equal.
  ASSERT_FALSE(one.empty()) << reason;
  for (int threads = 2; threads <= 8; ++threads) {
    EXPECT_TRUE(write_picture(dir, pic, png_options(threads), &reason, 64) == one)
        << threads << " threads";
  }
}

// libpng's own writer at its defaults, into memory.
std::string libpng_file(const Picture& pic) {
  std::string file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // The lambda captures nothing, so it converts to the plain function pointer libpng takes; the
  // string reaches it as the io pointer.
  png_set_write_fn(
      png, &file,
      [](png_structp p, png_bytep data, size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(pic.width), static_cast<png_uint_32>(pic.height),
               8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < pic.height; ++y) png_write_row(png, pic.row(y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return file;
}

// The inflated rows are compared, not the files: they include each row's filter byte, while the
// compressed bytes may differ. One column has no left neighbour to predict from, and one row has
// none above.
TEST(ParallelPng, ChoosesEachRowsFilterAsLibpngDoes) {
  TempDir dir;
  for (const Size& s : {Size{1, 50}, Size{2, 40}, Size{333, 1}, Size{333, 120}}) {
    const Picture pic = photo_like(s.w, s.h, 3, 40);
    std::string reason;
    const std::string ours = inflate_idat(write_picture(dir, pic, png_options(2), &reason));
    ASSERT_FALSE(ours.empty()) << reason;
    const std::string theirs = inflate_idat(libpng_file(pic));
    EXPECT_TRUE(ours == theirs) << s.w << "x" << s.h;

  }
}

TEST(ParallelPng, RefusesWrongRowCountsAndLevels) {
  TempDir dir;
  std::string reason;
  WriteOptions bad = png_options(2, 10);
  EXPECT_EQ(kelvo::engine::open_writer(1, bad, &reason), nullptr);
  EXPECT_EQ(reason, "PNG: the compression level must be 0 to 9");
  std::unique_ptr<kelvo::engine::RowWriter> w =
      kelvo::engine::open_writer(open("/dev/null", O_WRONLY), png_options(2), &reason);
  ASSERT_TRUE(w && w->begin(4, 2, &reason));
  const unsigned char row[12] = {};
  ASSERT_TRUE(w->write_rows(row, 12, 1, &reason));
  // Only one of the two announced rows has been given, so finish has to refuse.
  EXPECT_FALSE(w->finish(&reason));
  EXPECT_EQ(reason, "PNG: cannot write: the picture has rows missing");
  // A stride of 0 hands over the same 12 bytes twice; with the row already written that makes 3
  // rows for a picture of 2.
  EXPECT_FALSE(w->write_rows(row, 0, 2, &reason));
  EXPECT_EQ(reason, "PNG: cannot write: more rows than the picture has");
}

TEST(ParallelPng, AFullDeviceIsAReason) {
  // Linux lets /dev/full be opened but fails every write to it with ENOSPC.
  const int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  const Picture pic = photo_like(600, 600, 2);
  std::string reason;
  {
    std::unique_ptr<kelvo::engine::RowWriter> w =
        kelvo::engine::open_writer(fd, png_options(3), &reason);
    // The test does not fix which call meets the error. The chain stops at the first failure, so
    // reason is not overwritten by a later call, and the inner block destroys the writer before fd
    // is closed.
    bool ok = w && w->begin(pic.width, pic.height, &reason);
    ok = ok && w->write_rows(pic.row(0), pic.width * 3, pic.height, &reason);
    EXPECT_FALSE(ok && w->finish(&reason));
  }
  EXPECT_EQ(reason, "PNG: cannot write: No space left on device");
  close(fd);
}

}  // namespace
}  // namespace kelvo_test
