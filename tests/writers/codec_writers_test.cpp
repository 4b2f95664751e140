// The JPEG, TIFF and WebP writers: read back by the engine's readers, by
// their own libraries and by other programs; JPEG against one libjpeg
// compressor over the whole picture.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <sys/stat.h>

#include <csetjmp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "writers/writer_support.h"

namespace kelvo_test {
namespace {

using kelvo::engine::Format;
using kelvo::engine::WriteOptions;

// Fields not listed here, such as channels and metadata, keep their WriteOptions defaults; a test
// that needs others sets them on the returned copy.
WriteOptions options(Format format, int threads, int quality = 90, bool lossless = false) {
  WriteOptions o;
  o.format = format;
  o.threads = threads;
  o.quality = quality;
  o.lossless = lossless;
  return o;
}

// mgr has to stay the first member: libjpeg only hands back a pointer to the jpeg_error_mgr, and
// jpeg_fail casts that same address to JpegTrap to reach jump.
struct JpegTrap {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default one ends the process. In
// decode_jpeg the jump lands in the setjmp branch, so a refused file becomes a test failure and
// the other tests still run.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegTrap*>(cinfo->err)->jump, 1);
}

// libjpeg's decoding with its defaults, as djpeg does; empty on failure.
std::vector<unsigned char> decode_jpeg(const std::string& file) {
  jpeg_decompress_struct cinfo;
  JpegTrap trap;
  // jpeg_std_error fills in the whole manager and returns its address, so error_exit can only be
  // replaced after this call.
  cinfo.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = jpeg_fail;
  std::vector<unsigned char> rgb;
  // setjmp gives 0 when first passed and 1 when jpeg_fail jumps back here, so this branch runs
  // only after a libjpeg error.
  if (setjmp(trap.jump)) {
    jpeg_destroy_decompress(&cinfo);
    ADD_FAILURE() << "libjpeg refused the file";
    return {};
  }
  jpeg_create_decompress(&cinfo);
  // The source reads straight from file's bytes without copying them, so file must stay unchanged
  // until decoding ends.
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(file.data()), file.size());
  jpeg_read_header(&cinfo, TRUE);
  // This belongs between jpeg_read_header, which sets a default colour space from the file, and
  // jpeg_start_decompress, which acts on it. Grey files then come out as three equal bytes per
  // pixel, so the row size below holds for them too.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  // output_width and output_height are final only once jpeg_start_decompress has run.
  const size_t row = size_t{cinfo.output_width} * 3;
  rgb.resize(row * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    // jpeg_read_scanlines advances output_scanline itself, so the row's address is worked out anew
    // on each pass and the loop needs no counter.
    JSAMPROW p = rgb.data() + cinfo.output_scanline * row;
    jpeg_read_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return rgb;
}

// One libjpeg compressor over the whole picture, sampled as the writer does.
std::string encode_jpeg_whole(const Picture& pic, int quality) {
  jpeg_compress_struct cinfo;
  JpegTrap trap;
  cinfo.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = jpeg_fail;
  // Starting from null and 0 makes jpeg_mem_dest allocate the buffer and enlarge it as needed; the
  // caller owns it afterwards.
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = static_cast<JDIMENSION>(pic.width);
  cinfo.image_height = static_cast<JDIMENSION>(pic.height);
  const bool grey = pic.channels == 1;
  cinfo.input_components = grey ? 1 : 3;
  // The input colour space must be known before jpeg_set_defaults, which derives the file's colour
  // space and components from it.
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  // RGB below quality 90 gets 2x2 luma sampling (4:2:0), anything else 1x1. So RGB at 75 gives 2,
  // RGB at 90 gives 1, and grey at 75 gives 1. It is set after jpeg_set_defaults, which would
  // otherwise overwrite it; the chroma components keep their default of 1x1.
  const int luma = quality < 90 && !grey ? 2 : 1;
  cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = luma;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's row type is not const, but the compressor only reads the rows, so the cast does
    // not let it change pic.
    JSAMPROW p = const_cast<unsigned char*>(pic.row(static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // mem and size are settled only by jpeg_finish_compress, so the copy comes after it and before
  // the buffer is freed.
  std::string file(reinterpret_cast<char*>(mem), size);
  free(mem);
  return file;
}

struct Size {
  int w, h;
};

// Strips hold about 512 KiB: 4000-pixel rows make strips of 40 rows at
// 4:4:4 and 32 at 4:2:0, the last one partial here.
const Size kJpegSizes[] = {{1, 1}, {7, 5}, {33, 17}, {4000, 97}, {4001, 33}};

// JPEG loses detail, so the reference is another JPEG encoding and not the source picture. Decoded
// pixels are compared rather than file bytes, which lets the writer's joined strips differ in form
// from a single scan.
TEST(JpegWriter, DecodesToTheSamePixelsAsOneCompressorOverThePicture) {
  TempDir dir;
  for (const Size& s : kJpegSizes) {
    const Picture pic = photo_like(s.w, s.h, 4);
    // These cover both samplings: 90 and 100 run at 4:4:4, 75 and 5 at 4:2:0. The 97-row picture
    // then splits into strips of 40, 40 and 17 rows, or of 32, 32, 32 and 1, so a last strip of a
    // single row is tried as well.
    for (int quality : {90, 75, 100, 5}) {
      // The reference does not depend on the thread count, so one per quality serves both runs
      // below.
      const std::vector<unsigned char> whole = decode_jpeg(encode_jpeg_whole(pic, quality));
      for (int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " quality " +
                     std::to_string(quality) + " on " + std::to_string(threads) + " threads");
        std::string reason;
        const std::string file =
            write_picture(dir, pic, options(Format::kJpeg, threads, quality), &reason);
        ASSERT_FALSE(file.empty()) << reason;
        const std::vector<unsigned char> ours = decode_jpeg(file);
        // Comparing inside EXPECT_TRUE keeps picture data out of the failure message; SCOPED_TRACE
        // names the case instead.
        EXPECT_TRUE(ours == whole);
        // The engine's reader is held to libjpeg's decoded pixels, not to pic, which a lossy file
        // cannot give back.
        const Picture back = read_back(dir, file, &reason);
        EXPECT_TRUE(back.rgb == ours) << reason;
        EXPECT_EQ(back.width, s.w);
        EXPECT_EQ(back.height, s.h);
      }
    }
  }
}

// Grey rows make a grey JPEG, its strips joined as the RGB ones are.
TEST(JpegWriter, GreyDecodesToTheSamePixelsAsOneCompressorOverThePicture) {
  TempDir dir;
  for (const Size& s : kJpegSizes) {
    const Picture rgb = photo_like(s.w, s.h, 5);
    // With channels at 1, the rgb member holds one byte per pixel.
    Picture pic{s.w, s.h, {}, 1};
    // The green byte of each triple becomes the grey value: 7x5 pixels are 105 bytes in and 35
    // out.
    for (size_t i = 0; i < rgb.rgb.size(); i += 3) pic.rgb.push_back(rgb.rgb[i + 1]);
    for (int quality : {90, 75}) {
      const std::vector<unsigned char> whole = decode_jpeg(encode_jpeg_whole(pic, quality));
      for (int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " quality " +
                     std::to_string(quality) + " on " + std::to_string(threads) + " threads");
        WriteOptions o = options(Format::kJpeg, threads, quality);
        // The writer learns the row format from the options, so this has to agree with
        // pic.channels.
        o.channels = kelvo::engine::kGrey;
        std::string reason;
        const std::string file = write_picture(dir, pic, o, &reason);
        ASSERT_FALSE(file.empty()) << reason;
        // decode_jpeg widens both files to RGB in the same way, so equal vectors mean equal grey
        // values.
        EXPECT_TRUE(decode_jpeg(file) == whole);
      }
    }
  }
}

// On a smooth picture, the loss stays within what the quality promises.
TEST(JpegWriter, LossWithinABoundAndReadByDjpeg) {
  TempDir dir;
  const Picture pic = photo_like(4000, 70, 8, 0);
  // Each pair is a quality and the lowest PSNR accepted for it, in decibels; higher means closer
  // to the source.
  for (const auto& q : {std::make_pair(90, 38.0), std::make_pair(50, 32.0)}) {
    std::string reason;
    const std::string file = write_picture(dir, pic, options(Format::kJpeg, 3, q.first), &reason);
    EXPECT_GE(psnr(pic.rgb, decode_jpeg(file)), q.second) << "quality " << q.first;
    {
      // The inner block closes the file, and so flushes it, before djpeg opens it.
      std::FILE* f = std::fopen(dir.file("q.jpg").c_str(), "wb");
      std::fwrite(file.data(), 1, file.size(), f);
      std::fclose(f);
    }
    ASSERT_EQ(shell("djpeg -outfile '" + dir.file("q.ppm") + "' '" + dir.file("q.jpg") + "'"), 0);
    const std::string ppm = read_file(dir.file("q.ppm"));
    const std::vector<unsigned char> ours = decode_jpeg(file);
    // djpeg puts a header before the raster, so only the last 4000 x 70 x 3 = 840,000 bytes are
    // compared. Without this check a short output would make the subtraction below wrap round and
    // compare() throw.
    ASSERT_GE(ppm.size(), ours.size());
    EXPECT_TRUE(ppm.compare(ppm.size() - ours.size(), ours.size(),
                            std::string(ours.begin(), ours.end())) == 0);
  }
}

// The picture is 2000 x 300 x 3 = 1,800,000 bytes, several strips of about 512 KiB, so there is
// work to share out and an order to keep. The reference comes from a single thread.
TEST(JpegWriter, BytesDoNotDependOnTheThreads) {
  TempDir dir;
  const Picture pic = photo_like(2000, 300, 6);
  std::string reason;
  const std::string one = write_picture(dir, pic, options(Format::kJpeg, 1), &reason, 1);
  ASSERT_FALSE(one.empty()) << reason;
  for (int threads : {2, 5, 8}) {
    EXPECT_TRUE(write_picture(dir, pic, options(Format::kJpeg, threads), &reason, 50) == one);
  }
}

// libtiff's own RGBA reading of the file, as RGB.
std::vector<unsigned char> decode_tiff(const std::string& path) {
  std::vector<unsigned char> rgb;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return rgb;
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  std::vector<uint32_t> rgba(size_t{w} * h);
  // Plain TIFFReadRGBAImage puts the bottom row first; asking for the top left gives the row order
  // of Picture. If the read fails, rgb stays empty and cannot equal a real picture.
  if (TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) {
    // libtiff packs the four samples into one 32-bit value, and its macros pick them out whatever
    // the machine's byte order; alpha is dropped.
    for (uint32_t p : rgba) {
      rgb.push_back(static_cast<unsigned char>(TIFFGetR(p)));
      rgb.push_back(static_cast<unsigned char>(TIFFGetG(p)));
      rgb.push_back(static_cast<unsigned char>(TIFFGetB(p)));
    }
  }
  TIFFClose(tif);
  return rgb;
}

TEST(TiffWriter, RoundTripsExactlyThroughEveryReader) {
  TempDir dir;
  // The handler is global to the process, so libtiff's warnings stay silent for the tests that run
  // after this one too.
  TIFFSetWarningHandler(nullptr);
  // The sizes go from a single pixel, through 1.8 MB of wide rows, to a column 100,000 rows tall
  // with only 3 bytes a row.
  for (const Size& s : {Size{1, 1}, Size{5, 3}, Size{3000, 200}, Size{1, 100000}}) {
    const Picture pic = photo_like(s.w, s.h, 2);
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " on " +
                   std::to_string(threads) + " threads");
      std::string reason;
      const std::string file = write_picture(dir, pic, options(Format::kTiff, threads), &reason);
      ASSERT_FALSE(file.empty()) << reason;
      EXPECT_TRUE(read_back(dir, file, &reason).rgb == pic.rgb) << reason;
      // This reads the file named back in dir, which the calls above must have left there, so it
      // has to come after them.
      EXPECT_TRUE(decode_tiff(dir.file("back")) == pic.rgb);
      // tiffcp unpacks the compressed strips and stores them raw, so the next check also covers
      // how an outside tool reads them.
      EXPECT_EQ(shell("tiffcp -c none '" + dir.file("back") + "' '" + dir.file("raw.tif") + "'"), 0);
      EXPECT_TRUE(decode_tiff(dir.file("raw.tif")) == pic.rgb);
    }
  }
}

// What a writer puts on a pipe, read by a thread of its own.
std::string write_to_pipe(const Picture& pic, const WriteOptions& o, std::string* reason) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  std::string got;
  // A pipe holds only a limited amount, so a writer with nobody reading would block for good. Only
  // this thread touches got until it is joined.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  bool ok;
  {
    std::unique_ptr<kelvo::engine::RowWriter> w = kelvo::engine::open_writer(fds[1], o, reason);
    // The chain stops at the first step that fails, leaving that step's text in reason. The stride
    // of width x 3 means RGB rows with no padding.
    ok = w && w->begin(pic.width, pic.height, reason) &&
         w->write_rows(pic.row(0), pic.width * 3, pic.height, reason) && w->finish(reason);
  }
  // The reader sees the end only when the write end is closed, so this must come before join,
  // which would otherwise never return. The writer is already gone by then, as its block has
  // ended.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  // Bytes from a failed run are dropped, so a partial file is never compared as if it were whole.
  return ok ? got : "";
}

// Classic TIFF's offsets are 32-bit: a file that could pass 4 GiB, its
// strips at zlib's bound for their data (a little above the raw bytes,
// for data that does not compress), is BigTIFF; any other stays classic,
// which more programs read.
TEST(TiffWriter, BigTiffWhereTheFileCouldPass4GiB) {
  // At 37800 x 37800 the raster is 4,286,520,000 bytes, 8,447,296 below 4 GiB. An 8 MiB profile
  // takes 8,388,608 of that and leaves 58,688, less than deflate's allowance, so the answer flips.
  // Two rows of 715,827,880 pixels come to 4,294,967,280 bytes, only 16 short of the limit.
  const struct {
    int w, h;
    uint64_t metadata;
    bool big;
  } cases[] = {
      {1, 1, 0, false},
      {38000, 38000, 0, true},     // 4.33 GB of RGB
      {37800, 37800, 0, false},    // 4.287 GB, and 1.3 MB at most for deflate's blocks
      {37837, 37837, 0, true},     // raw 51,588 bytes below 4 GiB, its bound above
      {37800, 37800, 8 << 20, true},  // an 8 MiB profile on top
      {715827880, 1, 0, false},    // one row of 2 GiB
      {715827880, 2, 0, true},
      {1, 2147483647, 0, true},    // 6 GiB in strips of 87,381 rows
  };
  for (const auto& c : cases) {
    // Only the sizes are passed in, so these cases allocate no picture.
    EXPECT_EQ(kelvo::engine::tiff_needs_bigtiff(c.w, c.h, c.metadata), c.big)
        << c.w << " x " << c.h << " and " << c.metadata;
  }
  // A small file is classic TIFF, in place and through a pipe, whose file is
  // built in a temporary file (or in memory, where no temporary folder takes
  // one).
  TempDir dir;
  const Picture pic = photo_like(300, 20, 4);
  std::string reason;
  const std::string file = write_picture(dir, pic, options(Format::kTiff, 2), &reason);
  ASSERT_FALSE(file.empty()) << reason;
  // The length is given because the text holds a zero byte, which would otherwise end the string
  // at three characters. II means little-endian and 42, the asterisk, classic TIFF; BigTIFF has 43
  // there.
  EXPECT_EQ(file.substr(0, 4), std::string("II*\0", 4));
  EXPECT_TRUE(write_to_pipe(pic, options(Format::kTiff, 2), &reason) == file) << reason;
  const char* tmp = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer getenv returned; after that, tmp
  // only tells whether the variable was set.
  const std::string saved = tmp ? tmp : "";
  setenv("TMPDIR", dir.file("no such folder").c_str(), 1);
  const std::string piped = write_to_pipe(pic, options(Format::kTiff, 2), &reason);
  // TMPDIR goes back before the result is checked, and an unset variable goes back to unset. Left
  // as it was, TempDir in later tests would fail to make its folder.
  if (tmp) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_TRUE(piped == file) << reason;
}

TEST(Writers, APipeGetsTheBytesAFileGets) {
  TempDir dir;
  const Picture pic = photo_like(3000, 100, 3);
  for (Format f : {Format::kPng, Format::kJpeg, Format::kTiff, Format::kWebp}) {
    SCOPED_TRACE(kelvo::engine::format_name(f));
    std::string reason;
    // Quality 80 puts JPEG on its 4:2:0 path, and the last argument asks for lossless WebP.
    const std::string file = write_picture(dir, pic, options(f, 2, 80, true), &reason);
    ASSERT_FALSE(file.empty()) << reason;
    EXPECT_TRUE(write_to_pipe(pic, options(f, 2, 80, true), &reason) == file) << reason;
  }
}

// The parallel writers stream: with a few pieces in flight, most of the
// file is out before the last row comes. (Noise, so that it stays large.)
TEST(Writers, ThePiecesLeaveAsTheRowsCome) {
  TempDir dir;
  const Picture pic = photo_like(1000, 3000, 12, 120);
  for (Format f : {Format::kPng, Format::kJpeg, Format::kTiff}) {
    SCOPED_TRACE(kelvo::engine::format_name(f));
    std::string reason;
    const std::string whole = write_picture(dir, pic, options(f, 2, 100), &reason);
    ASSERT_FALSE(whole.empty()) << reason;
    const std::string path = dir.file("streamed");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::unique_ptr<kelvo::engine::RowWriter> w =
        kelvo::engine::open_writer(fd, options(f, 2, 100), &reason);
    ASSERT_TRUE(w && w->begin(pic.width, pic.height, &reason)) << reason;
    // A single row is handed over per call, so there is no next row to step to and the stride is
    // 0.
    for (int y = 0; y < pic.height; ++y) ASSERT_TRUE(w->write_rows(pic.row(y), 0, 1, &reason));
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // The size is taken before finish, which writes whatever is still held back; a writer that
    // kept everything until the end would fail here.
    EXPECT_GT(static_cast<size_t>(st.st_size), whole.size() / 2);
    ASSERT_TRUE(w->finish(&reason)) << reason;
    w.reset();
    close(fd);
    // Feeding single rows must give the same bytes as write_picture did.
    EXPECT_TRUE(read_file(path) == whole);
  }
}

// Every writer starts its file where the descriptor stands, and keeps what
// is before it: after a prefix, and on a descriptor open for appending.
TEST(Writers, AFileStartsWhereItsDescriptorStands) {
  TempDir dir;
  const Picture pic = photo_like(700, 90, 4);
  for (Format f : {Format::kPng, Format::kJpeg, Format::kTiff, Format::kWebp}) {
    SCOPED_TRACE(kelvo::engine::format_name(f));
    std::string reason;
    const std::string alone = write_picture(dir, pic, options(f, 2), &reason);
    ASSERT_FALSE(alone.empty()) << reason;
    // With O_APPEND each write lands at the end of the file wherever the descriptor has been
    // moved, so a writer cannot go back and fill in earlier bytes as it could with plain 0.
    for (int append : {0, O_APPEND}) {
      const std::string path = dir.file("prefixed");
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | append, 0644);
      // The prefix leaves the descriptor at offset 7, where the picture's first byte belongs.
      ASSERT_EQ(write(fd, "prefix\n", 7), 7);
      {
        std::unique_ptr<kelvo::engine::RowWriter> w =
            kelvo::engine::open_writer(fd, options(f, 2), &reason);
        ASSERT_TRUE(w && w->begin(pic.width, pic.height, &reason) &&
                    w->write_rows(pic.row(0), pic.width * 3, pic.height, &reason) &&
                    w->finish(&reason))
            << reason;
      }
      close(fd);
      // The bytes must match the file written alone, so offsets stored inside a format such as
      // TIFF count from the picture's own start, not from the start of the descriptor's file.
      EXPECT_TRUE(read_file(path) == "prefix\n" + alone) << (append ? "appending" : "after a prefix");
    }
  }
}

// The raster of a P6 file of pic's size (its last width x height x 3
// bytes: vips writes a comment line into the header), or "" when it is not
// one.
std::string p6_raster(const std::string& ppm, const Picture& pic) {
  const size_t n = pic.rgb.size();
  // The size must exceed n because a header comes before the raster; this also keeps the
  // subtraction from wrapping. For 300 x 200 the last 180,000 bytes are returned.
  return ppm.compare(0, 3, "P6\n") == 0 && ppm.size() > n ? ppm.substr(ppm.size() - n) : "";
}

// ImageMagick and vips read every lossless output to the same pixels.
TEST(Writers, OtherProgramsReadTheLosslessOutputs) {
  TempDir dir;
  const Picture pic = photo_like(300, 200, 11);
  const std::string expected(pic.rgb.begin(), pic.rgb.end());
  for (const char* ext : {"png", "tif", "webp"}) {
    SCOPED_TRACE(ext);
    // The format is looked up from a file name, so the bare extension gets a stem in front.
    const Format f = kelvo::engine::format_from_name(std::string("x.") + ext);
    std::string reason;
    const std::string file = write_picture(dir, pic, options(f, 3, 90, true), &reason);
    ASSERT_FALSE(file.empty()) << reason;
    const std::string path = dir.file(std::string("out.") + ext);
    {
      std::FILE* out = std::fopen(path.c_str(), "wb");
      std::fwrite(file.data(), 1, file.size(), out);
      std::fclose(out);
    }
    // Eight bits a sample keeps the PPM at three bytes a pixel, which p6_raster counts on.
    ASSERT_EQ(shell("convert '" + path + "' -depth 8 '" + dir.file("im.ppm") + "'"), 0);
    EXPECT_TRUE(p6_raster(read_file(dir.file("im.ppm")), pic) == expected) << "convert";
    // Only vips's messages are discarded; its exit status is still checked.
    ASSERT_EQ(shell("vips copy '" + path + "' '" + dir.file("vips.ppm") + "' 2>/dev/null"), 0);
    EXPECT_TRUE(p6_raster(read_file(dir.file("vips.ppm")), pic) == expected) << "vips";
  }
}

std::vector<unsigned char> decode_webp(const std::string& file, int* w, int* h) {
  uint8_t* p = WebPDecodeRGB(reinterpret_cast<const uint8_t*>(file.data()), file.size(), w, h);
  std::vector<unsigned char> rgb;
  // WebPDecodeRGB returns null for data it refuses, which leaves rgb empty. Widening to size_t
  // first keeps the product from overflowing int.
  if (p) rgb.assign(p, p + size_t(*w) * *h * 3);
  // The buffer comes from libwebp's allocator, so it goes back through WebPFree once copied.
  WebPFree(p);
  return rgb;
}

TEST(WebpWriter, LosslessIsExactLossyWithinABound) {
  TempDir dir;
  // Both sides are odd, so at 4:2:0 the chroma planes round up to 151 x 39 and the edge pixels get
  // tested.
  const Picture pic = photo_like(301, 77, 5, 0);
  std::string reason;
  const std::string lossless =
      write_picture(dir, pic, options(Format::kWebp, 2, 90, true), &reason);
  ASSERT_FALSE(lossless.empty()) << reason;
  int w = 0, h = 0;
  EXPECT_TRUE(decode_webp(lossless, &w, &h) == pic.rgb);
  EXPECT_EQ(w, 301);
  EXPECT_EQ(h, 77);
  EXPECT_TRUE(read_back(dir, lossless, &reason).rgb == pic.rgb) << reason;
  // Only dwebp's exit status counts here. The file back must still hold the lossless picture, so
  // this runs before the lossy one is read back.
  EXPECT_EQ(shell("dwebp -quiet '" + dir.file("back") + "' -ppm -o '" + dir.file("l.ppm") + "'"), 0);
  // Lossy: YUV 4:2:0 inside; on a smooth picture still close.
  const std::string lossy = write_picture(dir, pic, options(Format::kWebp, 1, 90), &reason);
  const std::vector<unsigned char> got = decode_webp(lossy, &w, &h);
  // A refused file decodes to nothing, so the sizes are settled before psnr compares the two
  // pictures.
  ASSERT_EQ(got.size(), pic.rgb.size());
  EXPECT_GE(psnr(pic.rgb, got), 30.0);
  EXPECT_TRUE(read_back(dir, lossy, &reason).rgb == got) << reason;
  EXPECT_EQ(shell("dwebp -quiet '" + dir.file("back") + "' -ppm -o '" + dir.file("y.ppm") + "'"), 0);
}

TEST(Writers, AFullDeviceAndBadSettingsAreReasons) {
  const Picture pic = photo_like(500, 400, 7);
  const struct {
    Format format;
    const char* name;
  } formats[] = {{Format::kPpm, ""},
                 {Format::kPng, "PNG: "},
                 {Format::kJpeg, "JPEG: "},
                 {Format::kTiff, "TIFF: "},
                 {Format::kWebp, "WebP: "}};
  for (const auto& f : formats) {
    // Linux's /dev/full opens normally but fails each write with ENOSPC, so the error arises while
    // writing and not on opening.
    const int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string reason;
    {
      std::unique_ptr<kelvo::engine::RowWriter> w =
          kelvo::engine::open_writer(fd, options(f.format, 2), &reason);
      bool ok = w && w->begin(pic.width, pic.height, &reason);
      ok = ok && w->write_rows(pic.row(0), pic.width * 3, pic.height, &reason);
      // Buffering decides whether begin, write_rows or finish meets the error first; the test only
      // asks that one of them reports it.
      EXPECT_FALSE(ok && w->finish(&reason));
    }
    close(fd);
    EXPECT_EQ(reason, std::string(f.name) + "cannot write: No space left on device");
  }
  const struct {
    WriteOptions o;
    int w, h;
    const char* reason;
  } refused[] = {
      {options(Format::kJpeg, 1, 0), 0, 0, "JPEG: the quality must be 1 to 100"},
      {options(Format::kWebp, 1, 101), 0, 0, "WebP: the quality must be 1 to 100"},
      {options(Format::kJpeg, 1), 65501, 1, "JPEG: cannot write: a JPEG picture holds 1 to 65500 pixels a side"},
      {options(Format::kWebp, 1), 1, 16384, "WebP: cannot write: a WebP picture holds 1 to 16383 pixels a side"},
  };
  for (const auto& r : refused) {
    std::string reason;
    // A refusal may come from open_writer, which then gives no writer, or from begin, which is the
    // first to see the size. Either way the reason must match exactly. The sizes tried, 65501 and
    // 16384, are one past each format's limit.
    std::unique_ptr<kelvo::engine::RowWriter> w = kelvo::engine::open_writer(1, r.o, &reason);
    if (w) {
      EXPECT_FALSE(w->begin(r.w, r.h, &reason));
    }
    EXPECT_EQ(reason, r.reason);
  }
}

// An RGB profile of n bytes: a sound header and no tags, the rest filler.
std::string rgb_profile(size_t n) {
  // n must be at least 132: a 128-byte ICC header and the 4-byte tag count.
  std::string p(n, '\0');
  // The filler changes from byte to byte and repeats after 256, so most lost, shifted or swapped
  // pieces show up in the comparison.
  for (size_t i = 132; i < n; ++i) p[i] = static_cast<char>(i * 7);
  // The header starts with the profile's size, most significant byte first: 150000 becomes 00 02
  // 49 F0.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(n >> (24 - 8 * i));
  p.replace(12, 4, "mntr");
  p.replace(16, 4, "RGB ");
  p.replace(20, 4, "XYZ ");
  p.replace(36, 4, "acsp");
  p.replace(128, 4, std::string(4, '\0'));
  return p;
}

TEST(Writers, MetadataComesBackFromEveryFormatOnManyThreads) {
  TempDir dir;
  // Tall enough for several strips and pieces, each encoded on its own thread.
  const Picture pic = photo_like(1024, 600, 5);
  kelvo::engine::Metadata m;
  // A JPEG segment holds less than 64 KiB, so 150,000 bytes have to be split over several and
  // joined again on reading.
  ASSERT_TRUE(m.set_icc(rgb_profile(150000)));
  ASSERT_TRUE(m.set_exif(kelvo::engine::minimal_exif(6)));
  m.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  m.comment = "from the pier";
  m.resolution = {300, 300, kelvo::engine::ResolutionUnit::kInch};
  for (Format f : {Format::kPng, Format::kJpeg, Format::kTiff, Format::kWebp}) {
    SCOPED_TRACE(kelvo::engine::format_name(f));
    WriteOptions o = options(f, 4);
    o.metadata = m;
    std::string reason;
    const std::string file = write_picture(dir, pic, o, &reason);
    ASSERT_FALSE(file.empty()) << reason;
    const std::string path = dir.file("meta");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
    const int fd = open(path.c_str(), O_RDONLY);
    std::unique_ptr<kelvo::engine::FileReader> r = kelvo::engine::open_reader(fd, kelvo::engine::ReadOptions(), &reason);
    ASSERT_TRUE(r) << reason;
    const kelvo::engine::Metadata& back = r->metadata();
    EXPECT_EQ(back.icc, m.icc);
    EXPECT_EQ(back.xmp, m.xmp);
    EXPECT_EQ(back.orientation, 6);
    // The TIFF reader gives back no Exif block, yet the orientation of 6 set through it must still
    // return, as the check above demands of all four formats.
    EXPECT_EQ(back.exif, f == Format::kTiff ? "" : m.exif);
    EXPECT_EQ(back.comment, f == Format::kWebp ? "" : m.comment);
    const double dpi = back.resolution.for_inch_or_centimetre().x;
    // WebP is expected to return neither comment nor resolution, so 0 stands for no resolution
    // there; the others must give exactly the 300 per inch that was set.
    EXPECT_EQ(dpi, f == Format::kWebp ? 0 : 300);
    close(fd);
  }
}

}  // namespace
}  // namespace kelvo_test
