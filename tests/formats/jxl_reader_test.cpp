// JPEG XL files made by cjxl from Netpbm files of the tests' own: lossless
// ones read back exactly (16-bit samples scaled to 8, grey as RGB, alpha
// dropped), lossy and progressive ones as djxl decodes them; Exif and XMP
// boxes, Brotli-compressed ones among them, byte for byte; the codestream's
// orientation as a tag; damaged files and a header announcing a huge
// picture.
#include <brotli/encode.h>

#include <cstring>

#include "format_support.h"

namespace kelvo_format_test {
namespace {

// A 16-bit P6 of the pattern's samples spread over 0..65535 (s x 257 plus
// a little more), and what the reader makes of it: round(v x 255 / 65535).
void write_p6_16(const std::string& path, const Picture& p, std::vector<unsigned char>* eight) {
  std::string s = "P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n65535\n";
  eight->clear();
  for (size_t i = 0; i < p.pixels.size(); ++i) {
    const unsigned v = std::min(65535u, p.pixels[i] * 257u + unsigned(i * 37 % 200));
    s += char(v >> 8);
    s += char(v & 255);
    eight->push_back(static_cast<unsigned char>((v * 255 + 32767) / 65535));
  }
  write_file(path, s);
}

std::string box(const char* type, const std::string& content) {
  const uint32_t n = static_cast<uint32_t>(8 + content.size());
  std::string b = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return b + std::string(type, 4) + content;
}

std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  size_t n = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        data.size(), reinterpret_cast<const uint8_t*>(data.data()), &n,
                        reinterpret_cast<uint8_t*>(&out[0]));
  out.resize(n);
  return out;
}

class JxlReader : public ::testing::Test {
 protected:
  void SetUp() override {
    rgb_ = pattern(45, 31, 3, 2);
    write_netpbm(file("in.ppm"), rgb_);
  }
  std::string file(const std::string& name) const { return dir_.file(name); }
  TempDir dir_;
  Picture rgb_;
};

TEST_F(JxlReader, FilesOfCjxlExactOrAsDjxl) {
  const Picture grey = pattern(45, 31, 1, 3);
  const Picture rgba = pattern(45, 31, 4, 4);
  write_netpbm(file("grey.pgm"), grey);
  write_netpbm(file("alpha.pam"), rgba);
  std::vector<unsigned char> sixteen;
  write_p6_16(file("in16.ppm"), rgb_, &sixteen);
  struct Case {
    const char* name;
    std::string command;
    const std::vector<unsigned char>* exact;  // null: as djxl decodes it
    std::string format;
  };
  const std::vector<unsigned char> grey_rgb = grey.rgb(), rgba_rgb = rgba.rgb();
  const std::vector<Case> cases = {
      {"lossless", "cjxl -d 0 PPM OUT", &rgb_.pixels, "JPEG XL, codestream, 8-bit RGB"},
      {"lossless, container", "cjxl -d 0 --container=1 PPM OUT", &rgb_.pixels,
       "JPEG XL, container, 8-bit RGB"},
      {"lossless 16-bit", "cjxl -d 0 PPM16 OUT", &sixteen, "JPEG XL, container, 16-bit RGB"},
      {"lossless grey", "cjxl -d 0 PGM OUT", &grey_rgb, "JPEG XL, codestream, 8-bit grey"},
      {"lossless alpha", "cjxl -d 0 PAM OUT", &rgba_rgb,
       "JPEG XL, codestream, 8-bit RGB and alpha"},
      {"lossy", "cjxl -d 1.5 PPM OUT", nullptr, "JPEG XL, codestream, 8-bit RGB, XYB"},
      {"lossy, progressive", "cjxl -d 1 -p PPM OUT", nullptr,
       "JPEG XL, codestream, 8-bit RGB, XYB"},
      {"lossy, smallest", "cjxl -d 12 -e 3 PPM OUT", nullptr,
       "JPEG XL, codestream, 8-bit RGB, XYB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = file("x.jxl");
    const std::string cmd = expand(c.command, {{"PPM16", file("in16.ppm")},
                                               {"PPM", file("in.ppm")},
                                               {"PGM", file("grey.pgm")},
                                               {"PAM", file("alpha.pam")},
                                               {"OUT", out}});
    ASSERT_EQ(sh(cmd), 0) << cmd;
    std::vector<unsigned char> want;
    if (c.exact) {
      want = *c.exact;
    } else {
      ASSERT_EQ(sh("djxl " + out + " " + file("ref.ppm")), 0);
      Picture ref;
      ASSERT_TRUE(read_netpbm_rgb(file("ref.ppm"), &ref));
      want = ref.pixels;
    }
    for (bool through_pipe : {false, true}) {
      const Decoded d = through_pipe ? decode_pipe(out) : decode_file(out);
      ASSERT_TRUE(d.ok) << d.reason;
      EXPECT_EQ(d.width, 45);
      EXPECT_EQ(d.height, 31);
      EXPECT_EQ(largest_difference(d.rgb, want), 0);
      EXPECT_EQ(d.facts.format, c.format);
      // Grey and alpha as the file holds them.
      if (c.exact == &grey_rgb) {
        EXPECT_EQ(d.channels, kelvo::engine::kGrey);
        EXPECT_EQ(first_difference(d.pixels, grey.pixels), -1);
      } else if (c.exact == &rgba_rgb) {
        EXPECT_EQ(d.channels, kelvo::engine::kRgba);
        EXPECT_EQ(first_difference(d.pixels, rgba.pixels), -1);
      } else {
        EXPECT_EQ(d.channels, kelvo::engine::kRgb);
      }
    }
  }
}

// A container put together here: Exif compressed in a brob box, XMP in a
// plain xml box, the codestream in jxlc. The Exif block says orientation 3,
// the codestream upright: the codestream's counts, and the block kept says
// so too.
TEST_F(JxlReader, BoxesCompressedOrNotAndTheOrientation) {
  ASSERT_EQ(sh("convert " + file("in.ppm") + " " + file("in.jpg")), 0);
  ASSERT_EQ(
      sh("exiftool -q -overwrite_original -Orientation#=3 -Make=KelvoCam '-XMP-dc:Title=Pier' " +
         file("in.jpg")),
      0);
  ASSERT_EQ(sh("exiftool -b -EXIF " + file("in.jpg") + " > " + file("in.exif")), 0);
  ASSERT_EQ(sh("exiftool -b -XMP " + file("in.jpg") + " > " + file("in.xmp")), 0);
  const std::string exif = read_file(file("in.exif"));
  const std::string xmp = read_file(file("in.xmp"));
  ASSERT_EQ(exif.compare(0, 2, "MM"), 0);
  ASSERT_EQ(sh("cjxl -d 0 " + file("in.ppm") + " " + file("bare.jxl")), 0);
  const std::string codestream = read_file(file("bare.jxl"));
  const std::string signature("\0\0\0\x0cJXL \r\n\x87\n", 12);
  const std::string ftyp = box("ftyp", std::string("jxl \0\0\0\0jxl ", 12));
  const std::string file_bytes = signature + ftyp +
                                 box("brob", "Exif" + brotli(std::string(4, '\0') + exif)) +
                                 box("xml ", xmp) + box("jxlc", codestream);
  write_file(file("boxes.jxl"), file_bytes);
  for (bool through_pipe : {false, true}) {
    const Decoded d =
        through_pipe ? decode_pipe(file("boxes.jxl")) : decode_file(file("boxes.jxl"));
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(first_difference(d.rgb, rgb_.pixels), -1);
    EXPECT_EQ(d.facts.format, "JPEG XL, container, 8-bit RGB");
    EXPECT_EQ(fact(d, "exif"), std::to_string(exif.size()) + " bytes");
    EXPECT_EQ(fact(d, "xmp"), std::to_string(xmp.size()) + " bytes");
  }
  const kelvo::engine::Metadata m = metadata_of(file("boxes.jxl"));
  EXPECT_EQ(m.xmp, xmp);
  EXPECT_EQ(m.orientation, 0);
  EXPECT_EQ(kelvo::engine::exif_orientation(m.exif), 1);
  EXPECT_EQ(m.exif, kelvo::engine::exif_with_orientation(exif, 1));
  EXPECT_NE(m.exif, exif);
}

// An animation made by cjxl from a GIF of three frames: each frame a whole
// canvas with its own time, as the GIF's; the frames counted before the
// first row, so that a file of several is known as one.
TEST_F(JxlReader, AnimationFramesOneByOne) {
  ASSERT_EQ(sh("convert -delay 10 -size 20x12 xc:red -delay 20 xc:lime -delay 30 xc:blue "
               "-loop 0 " + file("anim.gif") + " && cjxl -d 0 " + file("anim.gif") + " " +
               file("anim.jxl")), 0);
  const int fd = open(file("anim.jxl").c_str(), O_RDONLY | O_CLOEXEC);
  std::string reason;
  std::unique_ptr<kelvo::engine::FileReader> reader =
      kelvo::engine::open_reader(fd, kelvo::engine::ReadOptions(), &reason);
  ASSERT_NE(reader, nullptr) << reason;
  EXPECT_EQ(reader->pictures(), kelvo::engine::Pictures::kFrames);
  EXPECT_EQ(reader->picture_count(), 3);
  const unsigned char colours[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    if (frame > 0) {
      ASSERT_TRUE(reader->next_picture(&reason)) << reason;
    }
    EXPECT_EQ(reader->duration_ms(), 100 * (frame + 1));
    ASSERT_EQ(reader->width(), 20);
    const int channels = reader->channels();
    std::vector<unsigned char> rows(size_t{20} * 12 * channels);
    ASSERT_TRUE(reader->read_rows(rows.data(), 20 * channels, 12, &reason)) << reason;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(rows[c], colours[frame][c]);
    EXPECT_EQ(rows[rows.size() - channels], colours[frame][0]);
  }
  EXPECT_FALSE(reader->next_picture(&reason));
  EXPECT_EQ(reason, "");
  reader.reset();
  close(fd);
}

TEST_F(JxlReader, DamagedAndHugeFilesFailWithTheFormatsName) {
  ASSERT_EQ(sh("cjxl -d 1 " + file("in.ppm") + " " + file("x.jxl")), 0);
  const std::string bytes = read_file(file("x.jxl"));
  write_file(file("cut"), bytes.substr(0, bytes.size() / 2));
  Decoded d = decode_file(file("cut"));
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.reason, "JPEG XL: the file ends before its picture does");
  std::string bad = bytes;
  for (size_t i = bad.size() / 3; i < bad.size(); i += 7) bad[i] = char(bad[i] ^ 0x55);
  write_file(file("bad"), bad);
  d = decode_file(file("bad"));
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.reason.compare(0, 9, "JPEG XL: "), 0) << d.reason;

  // FF 0A, then (bits from the lowest): not small, a height of 16000 in 18
  // bits, aspect ratio 1, all-default metadata (8-bit XYB).
  const std::string huge = std::string("\xff\x0a\xfc\xf3\x21\x01", 6) + std::string(16, '\0');
  write_file(file("huge"), huge);
  d = decode_file(file("huge"));
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.reason, "JPEG XL: decoding the picture takes " +
                          std::to_string(uint64_t{16000} * 16000 * 15) +
                          " bytes, above the memory limit of 1073741824 bytes");
}

}  // namespace
}  // namespace kelvo_format_test
