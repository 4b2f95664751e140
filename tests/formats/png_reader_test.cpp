// PNG files of every colour type and bit depth, palettes with transparency
// and interlacing, made by ImageMagick and Pillow, read through open_reader
// and compared with netpbm's pngtopnm of the same file (alpha dropped, its
// samples scaled to 8 bits by the Netpbm rule, which the Netpbm tests check).
#include "format_support.h"

namespace kelvo_format_test {
namespace {

TEST(PngReader, EveryKindEqualsPngtopnm) {
  TempDir dir;
  const Picture rgba = pattern(29, 13, 4, 11);
  write_netpbm(dir.file("in.pam"), rgba);
  const std::string pam = dir.file("in.pam");
  ASSERT_EQ(sh("convert " + pam + " " + dir.file("rgba.png")), 0);
  const std::string png = dir.file("rgba.png");
  // Placeholders in braces: a temporary folder's name never holds one.
  const std::string py = "/usr/bin/python3 -c \"from PIL import Image; im = Image.open('{png}'); ";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"RGB 8", "convert {png} -alpha off PNG24:{x}"},
      {"RGBA 8", "convert {png} PNG32:{x}"},
      {"RGB 16", "convert {png} -alpha off -depth 16 PNG48:{x}"},
      {"RGBA 16", "convert {png} -depth 16 PNG64:{x}"},
      {"grey 1", "convert {png} -alpha off -colorspace gray -depth 1 {x}"},
      {"grey 2", "convert {png} -alpha off -colorspace gray -depth 2 {x}"},
      {"grey 4", "convert {png} -alpha off -colorspace gray -depth 4 {x}"},
      {"grey 8", py + "im.convert('L').save('{x}')\""},
      {"grey 16", "convert {png} -alpha off -colorspace gray -depth 16 {x}"},
      {"grey alpha 8", py + "im.convert('LA').save('{x}')\""},
      {"palette", py + "im.convert('RGB').convert('P', palette=Image.ADAPTIVE, colors=16).save('{x}')\""},
      {"palette 2-bit with transparency",
       py + "p = im.convert('RGB').convert('P', palette=Image.ADAPTIVE, colors=4); p.save('{x}', transparency=1, bits=2)\""},
      {"interlaced RGB", "convert {png} -alpha off -interlace PNG PNG24:{x}"},
      {"interlaced grey 16", "convert {png} -alpha off -colorspace gray -depth 16 -interlace PNG {x}"},
      {"interlaced palette", py + "im.convert('RGB').convert('P').save('{x}', interlace=1)\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string x = dir.file("x.png");
    unlink(x.c_str());
    const std::string cmd = expand(c.second, {{"{png}", png}, {"{x}", x}});
    ASSERT_EQ(sh(cmd), 0) << cmd;
    ASSERT_EQ(sh("pngtopnm " + x + " > " + dir.file("ref.pnm")), 0);
    const Decoded ref = decode_file(dir.file("ref.pnm"));
    ASSERT_TRUE(ref.ok) << ref.reason;
    for (bool through_pipe : {false, true}) {
      const Decoded d = through_pipe ? decode_pipe(x) : decode_file(x);
      ASSERT_TRUE(d.ok) << d.reason;
      EXPECT_EQ(d.width, 29);
      EXPECT_EQ(d.height, 13);
      EXPECT_EQ(first_difference(d.rgb, ref.rgb), -1) << (through_pipe ? "pipe" : "file");
    }
  }
}

TEST(PngReader, DamagedFilesFail) {
  TempDir dir;
  write_netpbm(dir.file("in.ppm"), pattern(64, 64, 3));
  for (const char* options : {"", "-interlace PNG"}) {
    ASSERT_EQ(sh("convert " + dir.file("in.ppm") + " " + options + " " + dir.file("a.png")), 0);
    const std::string whole = read_file(dir.file("a.png"));
    for (size_t cut : {size_t(8), size_t(40), whole.size() / 2, whole.size() - 13}) {
      SCOPED_TRACE(std::string(options) + " cut at " + std::to_string(cut));
      write_file(dir.file("d.png"), whole.substr(0, cut));
      for (bool through_pipe : {false, true}) {
        const Decoded d = through_pipe ? decode_pipe(dir.file("d.png")) : decode_file(dir.file("d.png"));
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.reason.rfind("PNG: ", 0), 0u) << d.reason;
      }
    }
  }
}

// An interlaced picture is held in blocks of rows allocated as the passes
// reach them: rows of 525,000 bytes make blocks of 7 rows, some of which no
// row of the first pass falls in.
TEST(PngReader, WideInterlacedPictureEqualsPngtopnm) {
  TempDir dir;
  const std::string x = dir.file("x.png");
  write_netpbm(dir.file("in.ppm"), pattern(175000, 12, 3, 7));
  ASSERT_EQ(sh("pnmtopng -interlace " + dir.file("in.ppm") + " > " + x), 0);
  ASSERT_EQ(sh("pngtopnm " + x + " > " + dir.file("ref.pnm")), 0);
  const Decoded ref = decode_file(dir.file("ref.pnm"));
  ASSERT_TRUE(ref.ok) << ref.reason;
  const Decoded d = decode_file(x);
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_EQ(d.width, 175000);
  EXPECT_EQ(first_difference(d.rgb, ref.rgb), -1);
}

// Every reader refuses rows past the picture's end, and nothing is read for
// them; the rows before the end still come.
TEST(PngReader, RowsPastTheEndAreRefused) {
  TempDir dir;
  write_netpbm(dir.file("in.ppm"), pattern(6, 4, 3));
  for (const char* options : {"", "-interlace PNG"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(sh("convert " + dir.file("in.ppm") + " " + options + " PNG24:" + dir.file("a.png")), 0);
    const int fd = open(dir.file("a.png").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string reason;
    std::unique_ptr<kelvo::engine::FileReader> r = kelvo::engine::open_reader(fd, kelvo::engine::ReadOptions(), &reason);
    ASSERT_TRUE(r) << reason;
    std::vector<unsigned char> rows(6 * 3 * 5);
    EXPECT_FALSE(r->read_rows(rows.data(), 18, 5, &reason));
    EXPECT_EQ(reason, "PNG: rows past the picture's end asked for");
    EXPECT_FALSE(r->read_rows(rows.data(), 18, -1, &reason));
    EXPECT_TRUE(r->read_rows(rows.data(), 18, 3, &reason)) << reason;
    EXPECT_FALSE(r->read_rows(rows.data(), 18, 2, &reason));
    EXPECT_TRUE(r->read_rows(rows.data(), 18, 1, &reason)) << reason;
    close(fd);
  }
}

}  // namespace
}  // namespace kelvo_format_test
