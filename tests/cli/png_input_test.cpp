// PNG input of every kind the tool takes, and hostile PNG files.
#include <zlib.h>

#include "cli/cli_support.h"

namespace kelvo_cli_test {
namespace {

using Rows = std::vector<std::vector<unsigned char>>;

// The "raster:" line that `info` prints for a file.
std::string raster_line(const std::string& path) {
  const Result r = run_cli({"info", path});
  EXPECT_EQ(0, r.status) << r.err;
  const size_t at = r.out.find("raster: ");
  return at == std::string::npos ? r.out : r.out.substr(at, r.out.find('\n', at) - at);
}

// Each kind is read as 8-bit samples of its own channels: grey stays grey,
// alpha and tRNS transparency come as an alpha channel.
TEST(PngInput, EveryKindBecomes8BitSamplesOfItsChannels) {
  TempDir dir;
  const png_color palette[] = {{255, 0, 0}, {0, 200, 9}};
  const struct {
    const char* what;
    int w, depth, color;
    Rows rows;
    std::vector<png_color> palette;
    std::vector<unsigned char> trns;
    const char* raster;
  } cases[] = {
      {"rgb 8", 2, 8, PNG_COLOR_TYPE_RGB, {{1, 2, 3, 250, 251, 252}}, {}, {},
       "raster: 01 02 03 fa fb fc"},
      {"grey 1", 4, 1, PNG_COLOR_TYPE_GRAY, {{0xB0}}, {}, {},
       "raster: ff 00 ff ff"},
      {"grey 2", 4, 2, PNG_COLOR_TYPE_GRAY, {{0x1B}}, {}, {},
       "raster: 00 55 aa ff"},
      {"grey 4", 2, 4, PNG_COLOR_TYPE_GRAY, {{0xF1}}, {}, {}, "raster: ff 11"},
      // 16-bit samples scale with rounding: 385/257 = 1.498, 386/257 = 1.502.
      {"rgb 16", 2, 16, PNG_COLOR_TYPE_RGB,
       {{0xFF, 0xFF, 0x00, 0x00, 0x80, 0x80, 0x01, 0x81, 0x01, 0x82, 0x00, 0x01}}, {}, {},
       "raster: ff 00 80 01 02 00"},
      {"palette with transparency", 2, 8, PNG_COLOR_TYPE_PALETTE, {{1, 0}},
       {palette[0], palette[1]}, {0, 128}, "raster: 00 c8 09 80 ff 00 00 00"},
      {"grey and alpha", 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, {{100, 7}}, {}, {}, "raster: 64 07"},
      {"rgb and alpha", 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, {{1, 2, 3, 0}}, {}, {}, "raster: 01 02 03 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("k.png");
    write_png_rows(path, c.w, 1, c.depth, c.color, c.rows, false, c.palette, c.trns);
    EXPECT_EQ(c.raster, raster_line(path));
  }
}

TEST(PngInput, InterlacedGivesTheSamePictureAsPlain) {
  TempDir dir;
  const Picture p = noise_picture(11, 9, 3);
  const std::string plain = dir.file("plain.png"), laced = dir.file("laced.png");
  write_png(plain, p);
  write_png(laced, p, true);
  const std::string a = dir.file("a.png"), b = dir.file("b.png");
  ASSERT_EQ(0, run_cli({"filter", "sobel-h", plain, a}).status);
  const Result r = run_cli({"filter", "sobel-h", laced, b});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(read_png(a), read_png(b));
  EXPECT_EQ(11, read_png(b).w);
}

// A PNG chunk with its length and CRC.
std::string chunk(const char* type, const std::string& data) {
  std::string c;
  const uint32_t n = static_cast<uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) c += static_cast<char>(n >> s);
  c += std::string(type, 4) + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), 4 + n);
  for (int s = 24; s >= 0; s -= 8) c += static_cast<char>(crc >> s);
  return c;
}

std::string ihdr(uint32_t w, uint32_t h, bool interlaced = false) {
  std::string d;
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) d += static_cast<char>(v >> s);
  }
  d += std::string("\x08\x02\x00\x00", 4);  // 8-bit RGB
  d += static_cast<char>(interlaced ? 1 : 0);
  return chunk("IHDR", d);
}

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

TEST(PngInput, HostileFilesEndInOneClearLine) {
  TempDir dir;
  const std::string good = dir.file("good.png");
  write_png(good, noise_picture(64, 64, 9));
  const std::string bytes = read_file(good);
  // The first IDAT chunk's CRC, after its length, type and data.
  std::string bad_crc = bytes;
  const size_t idat = bad_crc.find("IDAT") - 4;
  const size_t idat_length = (static_cast<uint8_t>(bad_crc[idat]) << 24) |
                             (static_cast<uint8_t>(bad_crc[idat + 1]) << 16) |
                             (static_cast<uint8_t>(bad_crc[idat + 2]) << 8) |
                             static_cast<uint8_t>(bad_crc[idat + 3]);
  bad_crc[idat + 8 + idat_length] ^= 0x55;
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"truncated", bytes.substr(0, bytes.size() / 2), "PNG: the file ends early"},
      {"signature only", kSignature, "PNG: the file ends early"},
      {"bad crc", bad_crc, "PNG: IDAT: CRC error"},
      // Rows stream whatever the height; an interlaced picture is held
      // whole, within the memory limit: 3 bytes a pixel and libpng's rows.
      {"interlaced, above the memory limit",
       kSignature + ihdr(100000, 100000, true) + chunk("IDAT", "") + chunk("IEND", ""),
       "PNG: decoding the picture takes 30000700050 bytes, above the memory limit of 1073741824 "
       "bytes (--memory-limit raises it)"},
      {"rows beyond the data", kSignature + ihdr(100000, 100000) + chunk("IDAT", "") + chunk("IEND", ""),
       "PNG: Not enough image data"},
      {"wider than any storage",
       kSignature + ihdr(0x7fffffff, 1) + chunk("IDAT", "") + chunk("IEND", ""),
       "PNG: Invalid IHDR data: Image width exceeds user limit in IHDR"},
      // The widest row the library's storage holds is 715,827,880 pixels
      // (3 bytes each, rounded up to 8, within INT_MAX): one more is refused
      // by libpng itself; that one passes it, to the memory limit.
      {"one pixel wider than a storage row",
       kSignature + ihdr(715827881, 1) + chunk("IDAT", "") + chunk("IEND", ""),
       "PNG: Invalid IHDR data: Image width exceeds user limit in IHDR"},
      {"the widest storage row",
       kSignature + ihdr(715827880, 1) + chunk("IDAT", "") + chunk("IEND", ""),
       "PNG: decoding the picture takes 5010795210 bytes, above the memory limit of 1073741824 "
       "bytes (--memory-limit raises it)"},
      {"no image data", kSignature + ihdr(3, 3) + chunk("IDAT", "") + chunk("IEND", ""),
       "PNG: Not enough image data"},
      // Refused from the length alone: read whole, it would cost 2 GiB.
      {"text chunk of 2 GiB announced",
       kSignature + ihdr(3, 3) + std::string("\x7f\xff\xff\xf0tEXtComment", 15),
       "PNG: tEXt: chunk data is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".png");
    write_file(path, c.bytes);
    const Result r = run_cli({"filter", "gauss3", path, dir.file("out.ppm")});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("kelvoimg: " + path + ": " + c.reason + "\n", r.err);
  }
}

TEST(PngInput, HugeTextChunksAreDroppedNotKept) {
  TempDir dir;
  // 17 MiB of text in a zTXt chunk of a few KiB: over the chunk limit.
  const std::string text(17u << 20, 'a');
  uLongf packed_size = compressBound(text.size());
  std::string packed(packed_size, '\0');
  ASSERT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(&packed[0]), &packed_size,
                           reinterpret_cast<const Bytef*>(text.data()), text.size()));
  packed.resize(packed_size);
  const std::string good = dir.file("good.png");
  const Picture picture = noise_picture(2, 1, 4);
  write_png(good, picture);
  std::string bytes = read_file(good);
  // Small texts on either side of it, plain and compressed, are shown (their
  // line ends as spaces): what is missing is the huge one alone.
  const std::string small = "small";
  uLongf small_size = compressBound(small.size());
  std::string small_packed(small_size, '\0');
  ASSERT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(&small_packed[0]), &small_size,
                           reinterpret_cast<const Bytef*>(small.data()), small.size()));
  small_packed.resize(small_size);
  const std::string texts =
      chunk("tEXt", std::string("Title\0two\nlines\rhere", 20)) +
      chunk("zTXt", std::string("Comment\0\0", 9) + packed) +
      chunk("zTXt", std::string("Author\0\0", 8) + small_packed);
  bytes.insert(bytes.find("IDAT") - 4, texts);
  const std::string path = dir.file("bomb.png");
  write_file(path, bytes);
  const Result r = run_cli({"info", path});
  EXPECT_EQ(0, r.status) << r.err;
  std::string raster = "raster:";
  for (unsigned char b : picture.rgb) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", b);
    raster += hex;
  }
  EXPECT_EQ("file: " + path + "\nformat: PNG, 8-bit RGB\nsize: 2 x 1\nmaximum value: 255\n"
            "comment: Title: two lines here\ncomment: Author: small\n" + raster + "\n",
            r.out);
}

}  // namespace
}  // namespace kelvo_cli_test
