// WebP files, lossless and lossy, with and without alpha, made by libwebp
// and cwebp; lossless ones read back exactly, lossy ones as dwebp decodes
// them.
#include <webp/encode.h>

#include "format_support.h"

namespace kelvo_format_test {
namespace {

// Each command encodes one of the two pictures, and the result is decoded once from the file and
// once through a pipe. Both decodes must match the same RGB bytes: the source picture's where the
// coding loses nothing, otherwise those dwebp writes.
TEST(WebpReader, LosslessExactAndLossyAsDwebp) {
  TempDir dir;
  // Both sides are odd, so the lossy cases' half-size chroma planes round up, to 27 x 15 samples.
  const Picture rgb = pattern(53, 29, 3, 4);
  const Picture rgba = pattern(53, 29, 4, 5);
  write_netpbm(dir.file("in.ppm"), rgb);
  // cwebp reads PNG for alpha: ImageMagick makes it from the PAM.
  write_netpbm(dir.file("in.pam"), rgba);
  ASSERT_EQ(sh("convert " + dir.file("in.pam") + " " + dir.file("in.png")), 0);
  struct Case {
    const char* name;
    std::string command;
    const Picture* exact;  // null: compare with dwebp
  };
  // The pointers refer to rgb and rgba above, which outlive the table. -exact keeps the colours
  // under fully transparent pixels; without it cwebp may change them, and the comparison with rgba
  // would fail.
  const std::vector<Case> cases = {
      {"cwebp lossless", "cwebp -lossless IN -o OUT", &rgb},
      {"cwebp lossless alpha", "cwebp -lossless -exact PNG -o OUT", &rgba},
      {"cwebp lossy", "cwebp -q 80 IN -o OUT", nullptr},
      {"cwebp lossy alpha", "cwebp -q 60 -exact PNG -o OUT", nullptr},
      {"cwebp lossy, smallest", "cwebp -q 0 -m 6 -sharp_yuv IN -o OUT", nullptr},
      {"ImageMagick lossless", "convert IN -define webp:lossless=true OUT", &rgb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cmd = c.command;
    const std::string out = dir.file("x.webp");
    cmd = expand(cmd, {{"IN", dir.file("in.ppm")},
                              {"PNG", dir.file("in.png")},
                              {"OUT", out}});
    // x.webp is reused by every case, so a failed command has to end the test here, before the
    // previous case's file is decoded in its place.
    ASSERT_EQ(sh(cmd), 0) << cmd;
    std::vector<unsigned char> want;
    if (c.exact) {
      want = c.exact->rgb();
    } else {
      // With -ppm dwebp writes RGB and leaves the alpha out, so the lossy alpha case also compares
      // three bytes a pixel.
      ASSERT_EQ(sh("dwebp " + out + " -ppm -o " + dir.file("ref.ppm")), 0);
      Picture ref;
      ASSERT_TRUE(read_netpbm_rgb(dir.file("ref.ppm"), &ref));
      want = ref.pixels;
    }
    for (bool through_pipe : {false, true}) {
      const Decoded d = through_pipe ? decode_pipe(out) : decode_file(out);
      ASSERT_TRUE(d.ok) << d.reason;
      EXPECT_EQ(d.width, 53);
      EXPECT_EQ(d.height, 29);
      EXPECT_EQ(first_difference(d.rgb, want), -1);
    }
  }
}

// Lossless: 3 bytes a pixel of RGB and 4 of ARGB, 30 x 20 pixels.
TEST(WebpReader, FactsAndTheMemoryLimit) {
  TempDir dir;
  const Picture rgba = pattern(30, 20, 4, 2);
  uint8_t* bytes = nullptr;
  // The stride is in bytes, 30 * 4 = 120 a row. libwebp allocates the output and returns its size,
  // or 0 on failure; the buffer must go back through WebPFree, after it has been copied to the
  // file.
  const size_t n = WebPEncodeLosslessRGBA(rgba.pixels.data(), 30, 20, 30 * 4, &bytes);
  ASSERT_GT(n, 0u);
  write_file(dir.file("a.webp"), std::string(reinterpret_cast<char*>(bytes), n));
  WebPFree(bytes);
  const Decoded d = decode_file(dir.file("a.webp"));
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_EQ(d.facts.format, "WebP, lossless, 8-bit RGB and alpha");
  EXPECT_EQ(first_difference(d.rgb, rgba.rgb()), -1);
  // RGBA (4 bytes a pixel) and the ARGB a lossless picture is decoded into.
  const Decoded at = decode_file(dir.file("a.webp"), memory_limit(30 * 20 * 8));
  // The limit is inclusive: 30 * 20 * 8 = 4800 bytes pass, one byte less is refused.
  const Decoded refused = decode_file(dir.file("a.webp"), memory_limit(30 * 20 * 8 - 1));
  EXPECT_TRUE(at.ok) << at.reason;
  EXPECT_EQ(refused.reason,
            "WebP: decoding the picture takes 4800 bytes, above the memory limit of 4799 bytes "
            "(--memory-limit raises it)");
}

// The format line says how the file was coded, its bit depth and its colours.
TEST(WebpReader, TheFormatLineGivesCodingDepthAndColours) {
  TempDir dir;
  const Picture rgb = pattern(12, 9, 3, 5), rgba = pattern(12, 9, 4, 6);
  // The lambdas capture nothing, so they convert to plain function pointers of one signature,
  // whatever arguments each encoder takes.
  const struct {
    const char* want;
    size_t (*encode)(const Picture&, uint8_t**);
  } cases[] = {
      {"WebP, lossy, 8-bit RGB",
       [](const Picture& p, uint8_t** out) {
         return WebPEncodeRGB(p.pixels.data(), p.width, p.height, p.width * 3, 80, out);
       }},
      {"WebP, lossy, 8-bit RGB and alpha",
       [](const Picture& p, uint8_t** out) {
         return WebPEncodeRGBA(p.pixels.data(), p.width, p.height, p.width * 4, 80, out);
       }},
      {"WebP, lossless, 8-bit RGB",
       [](const Picture& p, uint8_t** out) {
         return WebPEncodeLosslessRGB(p.pixels.data(), p.width, p.height, p.width * 3, out);
       }},
      {"WebP, lossless, 8-bit RGB and alpha",
       [](const Picture& p, uint8_t** out) {
         return WebPEncodeLosslessRGBA(p.pixels.data(), p.width, p.height, p.width * 4, out);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The expected text also picks the input: a line with "alpha" gets the four-channel picture.
    // The two must agree, since each lambda's stride assumes 3 or 4 bytes a pixel.
    const bool alpha = std::string(c.want).find("alpha") != std::string::npos;
    uint8_t* bytes = nullptr;
    const size_t n = c.encode(alpha ? rgba : rgb, &bytes);
    ASSERT_GT(n, 0u);
    write_file(dir.file("a.webp"), std::string(reinterpret_cast<char*>(bytes), n));
    WebPFree(bytes);
    const Decoded d = decode_file(dir.file("a.webp"));
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.facts.format, c.want);
  }
}

TEST(WebpReader, DamagedFilesFail) {
  TempDir dir;
  write_netpbm(dir.file("in.ppm"), pattern(64, 64, 3));
  for (const char* mode : {"-lossless", "-q 90"}) {
    ASSERT_EQ(sh(std::string("cwebp ") + mode + " " + dir.file("in.ppm") + " -o " + dir.file("a.webp")), 0);
    const std::string whole = read_file(dir.file("a.webp"));
    // 12 bytes are the RIFF header alone, with no chunk after it; the last cut lacks a single
    // byte.
    for (size_t cut : {size_t(12), size_t(30), whole.size() / 2, whole.size() - 1}) {
      SCOPED_TRACE(std::string(mode) + ", cut at " + std::to_string(cut));
      write_file(dir.file("d.webp"), whole.substr(0, cut));
      const Decoded d = decode_file(dir.file("d.webp"));
      EXPECT_FALSE(d.ok);
      // rfind from position 0 can match only at the start, so this checks the prefix of the
      // reason.
      EXPECT_EQ(d.reason.rfind("WebP: ", 0), 0u) << d.reason;
    }
    std::string bad = whole;
    // The length and the first 40 bytes stay as they were, so the container's sizes still agree
    // and the damage lies in the coded data.
    for (size_t i = 40; i < bad.size(); ++i) bad[i] = char(0x55);
    write_file(dir.file("d.webp"), bad);
    const Decoded d = decode_file(dir.file("d.webp"));
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.reason.rfind("WebP: ", 0), 0u) << d.reason;
  }
}

}  // namespace
}  // namespace kelvo_format_test
