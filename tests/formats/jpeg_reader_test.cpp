// JPEG files of every kind the reader takes, made by cjpeg, ImageMagick,
// Pillow and libjpeg itself, read and compared with djpeg's decode of the
// same file (or, for CMYK, with the documented conversion of libjpeg's CMYK
// samples); damaged files fail with the decoder's message.
#include "format_support.h"
// After <cstdio>, which jpeglib.h needs.
#include <jpeglib.h>

namespace kelvo_format_test {
namespace {

// Writes p (1, 3 or 4 channels) through libjpeg; 4 channels are CMYK,
// stored as CMYK or, with ycck, as YCCK.
void write_jpeg(const std::string& path, const Picture& p, bool ycck = false,
                bool progressive = false) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_stdio_dest(&c, f);
  c.image_width = JDIMENSION(p.width);
  c.image_height = JDIMENSION(p.height);
  c.input_components = p.channels;
  c.in_color_space = p.channels == 1 ? JCS_GRAYSCALE : p.channels == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&c);
  if (p.channels == 4) jpeg_set_colorspace(&c, ycck ? JCS_YCCK : JCS_CMYK);
  jpeg_set_quality(&c, 85, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  const char comment[] = "made by the tests";
  jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(comment), sizeof comment - 1);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(p.pixels.data()) +
                   size_t(c.next_scanline) * p.width * p.channels;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

// libjpeg's CMYK samples of a CMYK or YCCK file, and whether it has an
// Adobe marker.
std::vector<unsigned char> decode_cmyk(const std::string& path, bool* adobe) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_CMYK;
  jpeg_start_decompress(&d);
  std::vector<unsigned char> out(size_t(d.output_width) * d.output_height * 4);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.data() + size_t(d.output_scanline) * d.output_width * 4;
    jpeg_read_scanlines(&d, &row, 1);
  }
  *adobe = d.saw_Adobe_marker;
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::fclose(f);
  return out;
}

struct Case {
  const char* name;
  std::string command;  // makes OUT from the PPM IN, PGM GREY or PNG PNG
  const char* program;
};

TEST(JpegReader, EqualsDjpegForEveryKindAndMaker) {
  TempDir dir;
  const Picture rgb = pattern(61, 45, 3, 7);
  const Picture grey = pattern(61, 45, 1, 8);
  write_netpbm(dir.file("in.ppm"), rgb);
  write_netpbm(dir.file("grey.pgm"), grey);
  const std::string py = "/usr/bin/python3 -c \"from PIL import Image; im = Image.open('IN'); ";
  const std::vector<Case> cases = {
      {"cjpeg 4:2:0", "cjpeg -quality 80 IN > OUT", "cjpeg"},
      {"cjpeg 4:4:4", "cjpeg -sample 1x1 -quality 95 IN > OUT", "cjpeg"},
      {"cjpeg 4:2:2", "cjpeg -sample 2x1 IN > OUT", "cjpeg"},
      {"cjpeg 4:4:0", "cjpeg -sample 1x2 IN > OUT", "cjpeg"},
      {"cjpeg grey", "cjpeg -grayscale IN > OUT", "cjpeg"},
      {"cjpeg grey input", "cjpeg GREY > OUT", "cjpeg"},
      {"cjpeg progressive", "cjpeg -progressive IN > OUT", "cjpeg"},
      {"cjpeg progressive grey", "cjpeg -progressive GREY > OUT", "cjpeg"},
      {"cjpeg arithmetic", "cjpeg -arithmetic IN > OUT", "cjpeg"},
      {"cjpeg restart markers", "cjpeg -restart 1 IN > OUT", "cjpeg"},
      {"cjpeg optimised", "cjpeg -optimize -quality 100 IN > OUT", "cjpeg"},
      {"cjpeg RGB colour space", "cjpeg -rgb IN > OUT", "cjpeg"},
      {"cjpeg 12 rows per MCU", "cjpeg -sample 2x2,1x1,1x1 -smooth 10 IN > OUT", "cjpeg"},
      {"jpegtran progressive", "cjpeg IN | jpegtran -progressive > OUT", "jpegtran"},
      {"ImageMagick", "convert IN -quality 70 OUT", "convert"},
      {"ImageMagick progressive", "convert IN -interlace JPEG OUT", "convert"},
      {"Pillow", py + "im.save('OUT', quality=90)\"", "/usr/bin/python3"},
      {"Pillow 4:4:4 progressive",
       py + "im.save('OUT', quality=75, subsampling=0, progressive=True)\"", "/usr/bin/python3"},
      {"Pillow grey", "/usr/bin/python3 -c \"from PIL import Image; Image.open('GREY').save('OUT')\"",
       "/usr/bin/python3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!have_program(c.program)) {
      ADD_FAILURE() << c.program << " is missing (scripts/install-deps installs it)";
      continue;
    }
    std::string cmd = c.command;
    const std::string out = dir.file("x.jpg");
    cmd = expand(cmd, {{"GREY", dir.file("grey.pgm")},
                              {"IN", dir.file("in.ppm")},
                              {"OUT", out}});
    ASSERT_EQ(sh(cmd), 0) << cmd;
    ASSERT_EQ(sh("djpeg -pnm " + out + " > " + dir.file("ref.pnm")), 0);
    Picture ref;
    ASSERT_TRUE(read_netpbm_rgb(dir.file("ref.pnm"), &ref));
    for (bool through_pipe : {false, true}) {
      const Decoded d = through_pipe ? decode_pipe(out) : decode_file(out);
      ASSERT_TRUE(d.ok) << d.reason;
      EXPECT_EQ(d.width, 61);
      EXPECT_EQ(d.height, 45);
      EXPECT_EQ(first_difference(d.rgb, ref.pixels), -1) << (through_pipe ? "pipe" : "file");
    }
  }
}

TEST(JpegReader, CmykAndYcckFollowTheAdobeConvention) {
  TempDir dir;
  const Picture cmyk = pattern(35, 17, 4, 3);
  for (bool ycck : {false, true}) {
    for (bool progressive : {false, true}) {
      SCOPED_TRACE(std::string(ycck ? "YCCK" : "CMYK") + (progressive ? " progressive" : ""));
      const std::string path = dir.file("cmyk.jpg");
      write_jpeg(path, cmyk, ycck, progressive);
      bool adobe = false;
      const std::vector<unsigned char> k4 = decode_cmyk(path, &adobe);
      ASSERT_TRUE(adobe);  // libjpeg marks CMYK files as Adobe's programs do: inverted
      std::vector<unsigned char> want(size_t(35) * 17 * 3);
      for (size_t i = 0; i < size_t(35) * 17; ++i) {
        const unsigned k = k4[4 * i + 3];
        for (int c = 0; c < 3; ++c) want[3 * i + c] = static_cast<unsigned char>((k4[4 * i + c] * k + 127) / 255);
      }
      const Decoded d = decode_file(path);
      ASSERT_TRUE(d.ok) << d.reason;
      EXPECT_EQ(first_difference(d.rgb, want), -1);
      EXPECT_EQ(d.facts.format, std::string("JPEG, ") + (progressive ? "progressive" : "baseline") +
                                    ", 8-bit " + (ycck ? "YCCK" : "CMYK") + " (Adobe, inverted)");
    }
  }
}

TEST(JpegReader, FactsOfTheFile) {
  TempDir dir;
  write_jpeg(dir.file("a.jpg"), pattern(20, 10, 3));
  const Decoded d = decode_file(dir.file("a.jpg"));
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_EQ(d.facts.format, "JPEG, baseline, 8-bit YCbCr");
  using Line = std::pair<std::string, std::string>;
  EXPECT_EQ(d.facts.lines, (std::vector<Line>{{"components", "3"},
                                             {"sampling", "2x2 1x1 1x1"},
                                             {"maximum value", "255"},
                                             {"comment", "made by the tests"}}));
}

TEST(JpegReader, DamagedFilesFailWithTheDecodersMessage) {
  TempDir dir;
  for (bool progressive : {false, true}) {
    write_jpeg(dir.file("a.jpg"), pattern(64, 64, 3), false, progressive);
    const std::string whole = read_file(dir.file("a.jpg"));
    // Cut inside the entropy-coded data, at the end of the headers, and
    // after the last data byte but before the end marker's second byte.
    for (size_t cut : {whole.size() / 2, whole.size() - 3, size_t(700)}) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + (progressive ? " progressive" : ""));
      write_file(dir.file("cut.jpg"), whole.substr(0, cut));
      const Decoded d = decode_file(dir.file("cut.jpg"));
      EXPECT_FALSE(d.ok);
      if (cut != whole.size() - 3 || progressive) {
        EXPECT_EQ(d.reason, "JPEG: Premature end of JPEG file");
      }
    }
    std::string bad = whole;
    bad[2] = char(0xFF), bad[3] = char(0xC3);  // a lossless frame in place of APP0
    write_file(dir.file("bad.jpg"), bad);
    const Decoded d = decode_file(dir.file("bad.jpg"));
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.reason.rfind("JPEG: ", 0), 0u) << d.reason;
  }
  write_file(dir.file("short.jpg"), std::string("\xFF\xD8\xFF", 3));
  EXPECT_EQ(decode_file(dir.file("short.jpg")).reason, "JPEG: Premature end of JPEG file");
}

// A file whose data is whole but whose EOI marker is missing: a picture in
// one Huffman-coded scan has every row and reads as the whole file does;
// where the decoder could not tell a missing scan or missing data (several
// scans, arithmetic coding) it fails. Cut one byte further, into the data,
// every kind fails.
TEST(JpegReader, AMissingEndMarkerFailsOnlyWhereDataCouldBeMissing) {
  TempDir dir;
  write_netpbm(dir.file("in.ppm"), pattern(61, 45, 3));
  struct Case {
    const char* options;
    bool whole_without_eoi;
  };
  const Case cases[] = {
      {"", true}, {"-restart 1", true}, {"-sample 1x1", true}, {"-grayscale", true},
      {"-progressive", false}, {"-arithmetic", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string jpg = dir.file("a.jpg");
    ASSERT_EQ(sh(std::string("cjpeg ") + c.options + " " + dir.file("in.ppm") + " > " + jpg), 0);
    const std::string whole = read_file(jpg);
    ASSERT_EQ(whole.substr(whole.size() - 2), "\xFF\xD9");
    const Decoded full = decode_file(jpg);
    ASSERT_TRUE(full.ok) << full.reason;
    write_file(dir.file("no-eoi.jpg"), whole.substr(0, whole.size() - 2));
    for (bool through_pipe : {false, true}) {
      const Decoded d = through_pipe ? decode_pipe(dir.file("no-eoi.jpg"))
                                     : decode_file(dir.file("no-eoi.jpg"));
      EXPECT_EQ(d.ok, c.whole_without_eoi) << d.reason;
      if (c.whole_without_eoi) {
        EXPECT_EQ(first_difference(d.rgb, full.rgb), -1);
      } else {
        EXPECT_EQ(d.reason, "JPEG: Premature end of JPEG file");
      }
    }
    for (size_t cut : {size_t(3), size_t(40), whole.size() / 3}) {
      SCOPED_TRACE("cut " + std::to_string(cut) + " bytes off");
      write_file(dir.file("cut.jpg"), whole.substr(0, whole.size() - cut));
      const Decoded d = decode_file(dir.file("cut.jpg"));
      EXPECT_FALSE(d.ok);
      EXPECT_EQ(d.reason, "JPEG: Premature end of JPEG file");
    }
  }
}

// libjpeg warns and reads on: junk between markers is dropped, the pixels
// stay djpeg's; data that ends at a marker before the picture does fails.
TEST(JpegReader, WarningsPassButMissingDataFails) {
  TempDir dir;
  write_jpeg(dir.file("a.jpg"), pattern(64, 48, 3));
  const std::string whole = read_file(dir.file("a.jpg"));
  const size_t dqt = whole.find("\xFF\xDB");
  ASSERT_NE(dqt, std::string::npos);
  write_file(dir.file("junk.jpg"), whole.substr(0, dqt) + "junk" + whole.substr(dqt));
  // djpeg ends with status 2 after a warning.
  ASSERT_EQ(sh("djpeg -pnm " + dir.file("junk.jpg") + " > " + dir.file("ref.ppm")), 2);
  Picture ref;
  ASSERT_TRUE(read_netpbm_rgb(dir.file("ref.ppm"), &ref));
  const Decoded junk = decode_file(dir.file("junk.jpg"));
  ASSERT_TRUE(junk.ok) << junk.reason;
  EXPECT_EQ(first_difference(junk.rgb, ref.pixels), -1);

  write_file(dir.file("eoi.jpg"), whole.substr(0, whole.size() / 2) + "\xFF\xD9");
  const Decoded eoi = decode_file(dir.file("eoi.jpg"));
  EXPECT_FALSE(eoi.ok);
  EXPECT_EQ(eoi.reason, "JPEG: Corrupt JPEG data: premature end of data segment");
}

// A picture in several scans is refused when its coefficients (128 bytes a
// block, padded to whole MCUs) would pass the memory limit; a baseline one
// streams whatever its size.
TEST(JpegReader, PicturesInSeveralScansTakeTheMemoryLimit) {
  TempDir dir;
  struct Case {
    const char* name;
    Picture picture;
    uint64_t bytes;
  };
  const std::vector<Case> cases = {
      // 4:2:0: Y in 6 x 4 blocks (5 x 4 padded to the MCU), Cb and Cr 3 x 2.
      {"YCbCr 4:2:0", pattern(40, 30, 3), (6 * 4 + 2 * 3 * 2) * 128},
      {"CMYK", pattern(40, 30, 4), 4 * 5 * 4 * 128},
      {"grey", pattern(17, 9, 1), 3 * 2 * 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_jpeg(dir.file("p.jpg"), c.picture, false, true);
    write_jpeg(dir.file("b.jpg"), c.picture, false, false);
    const Decoded at = decode_file(dir.file("p.jpg"), memory_limit(c.bytes));
    const Decoded above = decode_file(dir.file("p.jpg"), memory_limit(c.bytes - 1));
    const Decoded baseline = decode_file(dir.file("b.jpg"), memory_limit(1));
    EXPECT_TRUE(at.ok) << at.reason;
    EXPECT_EQ(above.reason, "JPEG: decoding the picture takes " + std::to_string(c.bytes) +
                                " bytes, above the memory limit of " +
                                std::to_string(c.bytes - 1) + " bytes (--memory-limit raises it)");
    EXPECT_TRUE(baseline.ok) << baseline.reason;
  }
}

}  // namespace
}  // namespace kelvo_format_test
