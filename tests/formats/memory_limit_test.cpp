// Small files that announce large pictures, made here byte by byte: the
// tool refuses each as one line before it allocates (or, raised past what
// the picture takes, decodes it), and the process's peak memory, as the
// kernel counts it for the child, stays within the memory limit.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "format_support.h"

namespace kelvo_format_test {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// What the process takes besides the picture (the program, its libraries,
// buffers); the sanitizers' shadow memory and quarantine take more.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kBaseline = 320 * kMiB;
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr uint64_t kBaseline = 320 * kMiB;
constexpr bool kSanitized = true;
#else
constexpr uint64_t kBaseline = 48 * kMiB;
constexpr bool kSanitized = false;
#endif
#else
constexpr uint64_t kBaseline = 48 * kMiB;
constexpr bool kSanitized = false;
#endif

struct ToolRun {
  int status = -1;
  std::string err;
  uint64_t peak = 0;  // bytes
};

// The tool with args, standard output to /dev/null, its peak resident
// memory from wait4.
// address_space (bytes, 0: none) limits the child's (RLIMIT_AS), set in it
// before exec; stdin_path, when given, is its standard input, through a pipe.
ToolRun run_tool(const std::vector<std::string>& args, uint64_t address_space = 0,
                 const std::string& stdin_path = "") {
  TempDir io;
  const std::string err_path = io.file("err");
  std::vector<std::string> argv_s = {KELVOIMG_CLI_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  ToolRun r;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open("/dev/null", O_WRONLY);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    if (!stdin_path.empty()) {
      // A pipe fed by a child of the child's own, so that the tool reads a
      // stream and its limit is the tool's alone.
      int fds[2];
      if (pipe(fds) != 0) _exit(127);
      if (fork() == 0) {
        close(fds[0]);
        const int in = open(stdin_path.c_str(), O_RDONLY);
        char buf[65536];
        ssize_t n;
        while (in >= 0 && (n = read(in, buf, sizeof buf)) > 0) {
          if (write(fds[1], buf, static_cast<size_t>(n)) != n) break;
        }
        _exit(0);
      }
      close(fds[1]);
      if (dup2(fds[0], 0) < 0) _exit(127);
    }
    if (address_space) {
      const rlimit limit{address_space, address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  r.err = read_file(err_path);
  r.peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  return r;
}

void put32be(std::string* s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s->push_back(static_cast<char>(v >> shift));
}
void put32le(std::string* s, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) s->push_back(static_cast<char>(v >> shift));
}

std::string png_chunk(const char* type, const std::string& data) {
  std::string c;
  put32be(&c, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  c += body;
  put32be(&c, static_cast<uint32_t>(
                  crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return c;
}

// A PNG header for w x h pixels and one IDAT of a few compressed bytes:
// far too little data for the picture.
std::string small_png(uint32_t w, uint32_t h, int depth, int colour, bool interlaced) {
  std::string ihdr;
  put32be(&ihdr, w);
  put32be(&ihdr, h);
  ihdr += {static_cast<char>(depth), static_cast<char>(colour), 0, 0,
           static_cast<char>(interlaced ? 1 : 0)};
  const unsigned char raw[8] = {};
  unsigned char z[64];
  uLongf n = sizeof z;
  compress2(z, &n, raw, sizeof raw, 9);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
         png_chunk("IDAT", std::string(reinterpret_cast<char*>(z), n)) + png_chunk("IEND", "");
}

// A whole PNG of w x h transparent black RGBA pixels, a few bytes for each
// row of zeros.
std::string zero_rgba_png(uint32_t w, uint32_t h) {
  std::string ihdr;
  put32be(&ihdr, w);
  put32be(&ihdr, h);
  ihdr += {8, 6, 0, 0, 0};
  std::vector<unsigned char> row(size_t{w} * 4 + 1), out(1 << 16);
  std::string idat;
  z_stream z{};
  deflateInit(&z, 1);
  for (uint32_t y = 0; y <= h; ++y) {
    z.next_in = row.data();
    z.avail_in = y < h ? static_cast<uInt>(row.size()) : 0;
    int rc;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z, y < h ? Z_NO_FLUSH : Z_FINISH);
      idat.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0 || (y == h && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) +
         png_chunk("IEND", "");
}

// Bits written most significant first, as JPEG's entropy-coded data is
// (an 0xFF byte followed by 0), the last byte filled with 1 bits.
class JpegBits {
 public:
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc_ = static_cast<unsigned char>(acc_ << 1 | ((value >> i) & 1));
      if (++n_ == 8) flush_byte();
    }
  }
  std::string finish() {
    while (n_) put(1, 1);
    return out_;
  }

 private:
  void flush_byte() {
    out_.push_back(static_cast<char>(acc_));
    if (acc_ == 0xFF) out_.push_back('\0');
    acc_ = 0;
    n_ = 0;
  }
  std::string out_;
  unsigned char acc_ = 0;
  int n_ = 0;
};

std::string jpeg_segment(unsigned char marker, const std::string& data) {
  std::string s = {'\xFF', static_cast<char>(marker)};
  const size_t n = data.size() + 2;
  s += {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
  return s + data;
}

// A progressive JPEG of w x h pixels (multiples of 8) and components
// components, each sampled 1 x 1, that libjpeg decodes (warning only that
// no DC scan came first): one AC scan of the first component whose blocks
// are all end-of-band runs, every other coefficient 0, so that a few
// hundred bytes make a picture libjpeg holds whole.
std::string small_progressive_jpeg(uint32_t w, uint32_t h, int components) {
  std::string sof = {8, static_cast<char>(h >> 8), static_cast<char>(h & 0xFF),
                     static_cast<char>(w >> 8), static_cast<char>(w & 0xFF),
                     static_cast<char>(components)};
  for (int c = 1; c <= components; ++c) sof += {static_cast<char>(c), 0x11, 0};
  // One AC table: the end-of-band runs EOB0 to EOB14 (symbols 0x00 to
  // 0xE0), codes of 4 bits, symbol i coded as i.
  std::string dht = {0x10, 0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int r = 0; r <= 14; ++r) dht.push_back(static_cast<char>(r << 4));
  const std::string sos = {1, 1, 0x00, 1, 63, 0x00};
  JpegBits bits;
  for (uint64_t left = uint64_t{w / 8} * (h / 8); left > 0;) {
    const uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(left, 32767));
    int r = 0;
    while ((run >> (r + 1)) != 0) ++r;
    bits.put(static_cast<uint32_t>(r), 4);
    bits.put(run - (1u << r), r);
    left -= run;
  }
  return std::string("\xFF\xD8", 2) + jpeg_segment(0xDB, std::string(1, '\0') + std::string(64, 1)) +
         jpeg_segment(0xC2, sof) + jpeg_segment(0xC4, dht) + jpeg_segment(0xDA, sos) +
         bits.finish() + "\xFF\xD9";
}

// Bits written least significant first, as WebP's lossless stream is.
class WebpBits {
 public:
  void put(uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      if (n_ % 8 == 0) out_.push_back('\0');
      out_.back() = static_cast<char>(out_.back() | (((value >> i) & 1) << (n_ % 8)));
      ++n_;
    }
  }
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
  size_t n_ = 0;
};

// A valid lossless WebP of w x h opaque black pixels: no transforms, no
// colour cache, and five prefix codes of one symbol each, so that a pixel
// takes no bits at all.
std::string small_lossless_webp(uint32_t w, uint32_t h) {
  WebpBits bits;
  bits.put(0x2F, 8);
  bits.put(w - 1, 14);
  bits.put(h - 1, 14);
  bits.put(0, 1);  // no alpha
  bits.put(0, 3);  // version
  bits.put(0, 1);  // no transform
  bits.put(0, 1);  // no colour cache
  bits.put(0, 1);  // no meta prefix codes
  for (int code = 0; code < 5; ++code) {
    const uint32_t symbol = code == 3 ? 255 : 0;  // green, red, blue, alpha, distance
    bits.put(1, 1);  // simple code
    bits.put(0, 1);  // one symbol
    bits.put(1, 1);  // of 8 bits
    bits.put(symbol, 8);
  }
  std::string data = bits.bytes();
  if (data.size() % 2) data.push_back('\0');
  std::string chunk = "VP8L";
  put32le(&chunk, static_cast<uint32_t>(bits.bytes().size()));
  chunk += data;
  std::string riff = "RIFF";
  put32le(&riff, static_cast<uint32_t>(4 + chunk.size()));
  return riff + "WEBP" + chunk;
}

// A HEIC of heif-enc's whose pictures' ispe boxes (the tile it codes and the
// grid that crops it) announce side x side pixels.
// With avif, an AVIF of avifenc's.
std::string small_heic(const TempDir& dir, uint32_t side, bool avif = false) {
  write_netpbm(dir.file("tile.ppm"), pattern(16, 16));
  const std::string png = dir.file("tile.png"), out = dir.file("tile.heif");
  if (sh("convert " + dir.file("tile.ppm") + " " + png + " && " +
         (avif ? "avifenc -s 9 " + png + " " + out : "heif-enc -q 50 " + png + " -o " + out)) != 0) {
    return std::string();
  }
  std::string f = read_file(out);
  for (size_t at = f.find("ispe"); at != std::string::npos; at = f.find("ispe", at + 4)) {
    std::string sides;
    put32be(&sides, side);
    put32be(&sides, side);
    f.replace(at + 8, 8, sides);
  }
  return f;
}

// A bare JPEG XL codestream's header, bits from the lowest: not small, a
// height of 16000 (18 bits), aspect ratio 1, all-default metadata (8-bit
// XYB), and nothing after it.
const std::string kHugeJxl = std::string("\xff\x0a\xfc\xf3\x21\x01", 6) + std::string(16, '\0');

std::string refusal(const std::string& format, uint64_t bytes, uint64_t limit) {
  return format + ": decoding the picture takes " + std::to_string(bytes) +
         " bytes, above the memory limit of " + std::to_string(limit) +
         " bytes (--memory-limit raises it)";
}

TEST(MemoryLimit, SmallFilesOfLargePicturesFailAsOneLineWithinTheLimit) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> options;
    std::string reason;  // empty: the picture is read
    uint64_t limit;      // the peak stays within it (and the baseline)
  };
  // libpng's rows: the file's row and the row it transforms in (64 bits a
  // pixel at 16 bits a sample, 32 at 8, the width rounded up to 8), each
  // with its filter byte, and 48 bytes more.
  const uint64_t w = 715827880;
  const uint64_t rgba16_rows = w * 8 + 1 + w * 8 + 1 + 48;
  const uint64_t rgb8_rows = w * 3 + 1 + w * 4 + 1 + 48;
  const uint64_t iw = 26000, ih = 27000;  // 2.1 GB of RGB, within the storage rule
  const uint64_t interlaced = iw * ih * 3 + iw * 3 + 1 + iw * 4 + 1 + 48;
  const uint64_t cmyk = 4 * uint64_t{2048} * 2048 * 128;  // 16384 x 16384, 4 components
  const uint64_t webp = uint64_t{16383} * 16383 * 7;      // RGB and ARGB
  std::vector<Case> cases = {
      {"PNG, a 16-bit RGBA row of 715,827,880 pixels", small_png(w, 1, 16, 6, false), {},
       refusal("PNG", rgba16_rows, kGiB), kGiB},
      {"PNG, an 8-bit RGB row of 715,827,880 pixels", small_png(w, 1, 8, 2, false), {},
       refusal("PNG", rgb8_rows, kGiB), kGiB},
      {"PNG, interlaced 26000 x 27000", small_png(iw, ih, 8, 2, true), {},
       refusal("PNG", interlaced, kGiB), kGiB},
      // Allowed the 2.1 GB, it stops where its data does, having taken
      // memory only for the rows that data reached.
      {"PNG, interlaced, the limit raised", small_png(iw, ih, 8, 2, true), {"--memory-limit", "3G"},
       "PNG: Not enough image data", 64 * kMiB},
      {"JPEG, progressive CMYK 16384 x 16384", small_progressive_jpeg(16384, 16384, 4), {},
       refusal("JPEG", cmyk, kGiB), kGiB},
      {"JPEG, progressive, 1 byte short", small_progressive_jpeg(4096, 4096, 4),
       {"--memory-limit", std::to_string(128 * kMiB - 1)}, refusal("JPEG", 128 * kMiB, 128 * kMiB - 1),
       128 * kMiB},
      {"JPEG, progressive, at the limit", small_progressive_jpeg(4096, 4096, 4),
       {"--memory-limit", "128M"}, "", 128 * kMiB},
      {"WebP, lossless 16383 x 16383", small_lossless_webp(16383, 16383), {},
       refusal("WebP", webp, kGiB), kGiB},
      {"WebP, lossless, 1 byte short", small_lossless_webp(4000, 4000),
       {"--memory-limit", std::to_string(4000 * 4000 * 7 - 1)},
       refusal("WebP", 4000 * 4000 * 7, 4000 * 4000 * 7 - 1), kGiB},
      {"WebP, lossless, at the limit", small_lossless_webp(4000, 4000),
       {"--memory-limit", std::to_string(4000 * 4000 * 7)}, "", 4000 * 4000 * 7},
  };
  // libheif's and libjxl's pictures are decoded whole: 16 bytes a pixel of
  // an 8-bit HEIC and twice its file, 15 of an 8-bit XYB JPEG XL.
  const std::string heic = small_heic(dir, 16000);
  ASSERT_FALSE(heic.empty());
  const uint64_t heic_bytes = uint64_t{16000} * 16000 * 16 + 2 * heic.size();
  cases.push_back({"HEIC, 16000 x 16000", heic, {}, refusal("HEIF", heic_bytes, kGiB), 64 * kMiB});
  cases.push_back({"HEIC, the limit raised: the tile is read", heic, {"--memory-limit", "5G"}, "",
                   64 * kMiB});
  const std::string avif = small_heic(dir, 16000, true);
  ASSERT_FALSE(avif.empty());
  cases.push_back({"AVIF, 16000 x 16000", avif, {},
                   refusal("AVIF", uint64_t{16000} * 16000 * 16 + 2 * avif.size(), kGiB),
                   64 * kMiB});
  cases.push_back({"JPEG XL, 16000 x 16000", kHugeJxl, {},
                   refusal("JPEG XL", uint64_t{16000} * 16000 * 15, kGiB), 64 * kMiB});
  cases.push_back({"JPEG XL, the limit raised", kHugeJxl, {"--memory-limit", "4G"},
                   "JPEG XL: the file ends before its picture does", 64 * kMiB});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(c.bytes.size(), 600u);
    const std::string path = dir.file("small");
    write_file(path, c.bytes);
    std::vector<std::string> args = {"info", path};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun r = run_tool(args);
    if (c.reason.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "kelvoimg: " + path + ": " + c.reason + "\n");
    }
    EXPECT_LE(r.peak, c.limit + kBaseline);
  }
}

// A GIF whose screen is w x h, with one frame of one pixel.
std::string small_gif(uint16_t w, uint16_t h) {
  std::string g = "GIF89a";
  for (uint16_t v : {w, h}) {
    g.push_back(static_cast<char>(v & 0xFF));
    g.push_back(static_cast<char>(v >> 8));
  }
  g += std::string("\x80\0\0", 3) + std::string("\0\0\0\xFF\xFF\xFF", 6);  // two colours
  g += std::string(",\0\0\0\0\1\0\1\0\0", 10);                         // a frame of 1 x 1
  g += std::string("\2\2\x4C\x01\0;", 6);                                    // its data, the end
  return g;
}

// A TIFF of one 8192 x 8192 RGB tile of zeros, deflated: about 190 KB.
std::string one_tile_tiff(uint32_t side) {
  std::string t = "II*";
  t.push_back('\0');
  put32le(&t, 8);
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const uint16_t kShort = 3, kLong = 4;
  const uint32_t entries = 11;
  const uint32_t bits_at = 8 + 2 + entries * 12 + 4;
  const uint32_t data_at = bits_at + 6;
  std::string data;
  z_stream z{};
  deflateInit(&z, 9);
  const std::vector<unsigned char> zeros(1 << 20, 0);
  std::vector<unsigned char> out(1 << 20);
  uint64_t left = uint64_t{side} * side * 3;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, zeros.size()));
    z.next_in = const_cast<unsigned char*>(zeros.data());
    z.avail_in = n;
    left -= n;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z, left ? Z_NO_FLUSH : Z_FINISH);
      data.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  const Entry ifd[entries] = {
      {256, kLong, 1, side},       {257, kLong, 1, side},  {258, kShort, 3, bits_at},
      {259, kShort, 1, 8},         {262, kShort, 1, 2},    {277, kShort, 1, 3},
      {284, kShort, 1, 1},         {322, kLong, 1, side},  {323, kLong, 1, side},
      {324, kLong, 1, data_at},    {325, kLong, 1, static_cast<uint32_t>(data.size())}};
  t.push_back(static_cast<char>(entries));
  t.push_back('\0');
  for (const Entry& e : ifd) {
    t.push_back(static_cast<char>(e.tag & 0xFF));
    t.push_back(static_cast<char>(e.tag >> 8));
    t.push_back(static_cast<char>(e.type));
    t.push_back('\0');
    put32le(&t, e.count);
    put32le(&t, e.value);  // a short's value in the field's first two bytes
  }
  put32le(&t, 0);  // no next directory
  for (int i = 0; i < 3; ++i) t += std::string("\x08\x00", 2);
  return t + data;
}

// A row of TIFF tiles takes the limit: the one tile of 8192 x 8192 (192 MiB)
// and the row it is copied into read within 4G, and are refused at 100M.
TEST(MemoryLimit, ARowOfTiffTilesTakesTheLimit) {
  TempDir dir;
  const std::string path = dir.file("tile.tif");
  write_file(path, one_tile_tiff(8192));
  const uint64_t held = 2 * uint64_t{8192} * 8192 * 3;
  const ToolRun within = run_tool({"info", path, "--memory-limit", "4G"});
  EXPECT_EQ(within.status, 0) << within.err;
  EXPECT_EQ(within.err, "");
  EXPECT_LE(within.peak, held + kBaseline);
  const ToolRun above = run_tool({"info", path, "--memory-limit", "100M"});
  EXPECT_EQ(above.status, 1);
  EXPECT_EQ(above.err, "kelvoimg: " + path + ": " + refusal("TIFF", held, 100 * kMiB) + "\n");
  EXPECT_LE(above.peak, kBaseline);
}

// The names in folder path.
std::set<std::string> entries(const std::string& path) {
  std::set<std::string> names;
  DIR* d = opendir(path.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  }
  if (d) closedir(d);
  return names;
}

// Under an address-space limit (RLIMIT_AS) below what a picture takes, every
// allocation that fails, in any reader, writer or the engine, ends the
// command as one line, exit 1, with no temporary file left: the 16000 x
// 16000 header on a pipe whose WebP output is held whole, and each format's
// largest header within the memory limit.
// Whether the file at path holds a w x h RGBA picture whose every byte is
// zero, read a band of rows at a time.
bool all_zero_rgba(const std::string& path, int w, int h) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string reason;
  std::unique_ptr<kelvo::engine::FileReader> reader =
      kelvo::engine::open_reader(fd, kelvo::engine::ReadOptions(), &reason);
  bool ok = reader && reader->width() == w && reader->height() == h && reader->channels() == 4;
  const int band = 64;
  std::vector<unsigned char> rows(static_cast<size_t>(w) * 4 * band);
  for (int y = 0; ok && y < h; y += band) {
    const int n = std::min(band, h - y);
    ok = reader->read_rows(rows.data(), static_cast<std::ptrdiff_t>(w) * 4, n, &reason) &&
         std::all_of(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(w) * 4 * n,
                     [](unsigned char b) { return b == 0; });
  }
  reader.reset();
  close(fd);
  return ok;
}

TEST(MemoryLimit, RunningOutOfMemoryIsOneLineAndLeavesNoFile) {
  // The sanitizers reserve terabytes of address space for their shadow.
  if (kSanitized) GTEST_SKIP() << "no address-space limit under the sanitizers";
  TempDir dir;
  constexpr uint64_t kAddressSpace = 700 * uint64_t{1000} * 1024;  // ulimit -v 700000
  write_file(dir.file("header.ppm"), "P6\n16000 16000\n255\n");
  struct Case {
    const char* name;
    std::string input;  // a file in dir
    std::string bytes;
    std::string output;  // in dir
    std::string line;    // after "kelvoimg: "
  };
  const std::string out_ppm = dir.file("out.ppm");
  const std::vector<Case> cases = {
      {"P6 header on a pipe into WebP", "-", "", dir.file("out.webp"),
       dir.file("out.webp") + ": out of memory for this picture"},
      // 150,000,000 pixels a row: libpng's rows take 1,050,000,050 bytes.
      {"PNG, a row of 150,000,000 pixels", "wide.png", small_png(150000000, 1, 8, 2, false),
       out_ppm, "wide.png: out of memory for this picture"},
      // 23,000 x 23,000 grey coefficients: 1,058,000,000 bytes.
      {"JPEG, progressive grey 23000 x 23000", "big.jpg", small_progressive_jpeg(23000, 23000, 1),
       out_ppm, "big.jpg: out of memory for this picture"},
      // 12,000 x 12,000 RGB and ARGB: 1,008,000,000 bytes.
      {"WebP, lossless 12000 x 12000", "big.webp", small_lossless_webp(12000, 12000), out_ppm,
       "big.webp: out of memory for this picture"},
      // A screen of 16,000 x 16,000 RGBA: 1,024,000,000 bytes.
      {"GIF, a screen of 16000 x 16000", "big.gif", small_gif(16000, 16000), out_ppm,
       "big.gif: out of memory for this picture"},
      // One tile of 13,000 x 13,000 RGB and its row: 1,014,000,000 bytes.
      {"TIFF, one tile of 13000 x 13000", "tile.tif", one_tile_tiff(13000), out_ppm,
       "tile.tif: out of memory for this picture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = c.input == "-" ? "-" : dir.file(c.input);
    if (c.input != "-") write_file(in, c.bytes);
    const ToolRun r = run_tool({"filter", "gauss3", in, c.output}, kAddressSpace,
                               c.input == "-" ? dir.file("header.ppm") : "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelvoimg: " + (c.input == "-" ? c.line : dir.file(c.line)) + "\n");
    // Nothing but the inputs is left in dir: no output, no temporary file.
    std::set<std::string> want = {"header.ppm"};
    if (c.input != "-") want.insert(c.input);
    EXPECT_EQ(entries(dir.path()), want);
    if (c.input != "-") unlink(in.c_str());
  }
  // A picture that reads whole into a TIFF whose strips are compressed on
  // many threads at once: where the memory runs out (the band images, the
  // strips, zlib's own on the workers) moves with the thread count, and each
  // ends the same way.
  write_file(dir.file("zeros.png"), zero_rgba_png(16000, 16000));
  for (const char* threads : {"2", "8", "15", "48"}) {
    SCOPED_TRACE(threads);
    const ToolRun r = run_tool({"filter", "gauss3", dir.file("zeros.png"), dir.file("out.tif"),
                                "--threads", threads},
                               kAddressSpace);
    if (r.status == 0) {
      // Memory sufficed: then the run is a whole success, the picture all
      // there (every row of it transparent black) and nothing else left.
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(entries(dir.path()),
                (std::set<std::string>{"header.ppm", "zeros.png", "out.tif"}));
      EXPECT_TRUE(all_zero_rgba(dir.file("out.tif"), 16000, 16000));
      unlink(dir.file("out.tif").c_str());
      continue;
    }
    EXPECT_EQ(r.status, 1);
    // The reading side or the writing side ran out, named as such.
    const std::set<std::string> lines = {
        "kelvoimg: " + dir.file("zeros.png") + ": out of memory for this picture\n",
        "kelvoimg: " + dir.file("out.tif") + ": out of memory for this picture\n"};
    EXPECT_EQ(lines.count(r.err), 1u) << r.err;
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"header.ppm", "zeros.png"}));
  }
  unlink(dir.file("zeros.png").c_str());
  // In a batch, one line for each picture that ran out, and the others go on.
  write_file(dir.file("big.webp"), small_lossless_webp(12000, 12000));
  write_file(dir.file("small.ppm"), "P6\n2 1\n255\n\1\2\3\4\5\6");
  write_file(dir.file("tile.tif"), one_tile_tiff(13000));
  const ToolRun batch = run_tool({"filter", "gauss3", dir.file("big.webp"), dir.file("small.ppm"),
                                  dir.file("tile.tif"), "-o", dir.file("out"), "-j", "1",
                                  "--format", "ppm"},
                                 kAddressSpace);
  EXPECT_EQ(batch.status, 1);
  EXPECT_EQ(batch.err, "kelvoimg: " + dir.file("big.webp") + ": out of memory for this picture\n" +
                           "kelvoimg: " + dir.file("tile.tif") + ": out of memory for this picture\n");
  EXPECT_EQ(entries(dir.file("out")), std::set<std::string>{"small.ppm"});
}

// The option on every command that reads: its forms, and what it refuses.
TEST(MemoryLimit, TheOptionTakesBytesWithPowersOf1024) {
  TempDir dir;
  const std::string path = dir.file("p.jpg");
  write_file(path, small_progressive_jpeg(64, 64, 1));  // 64 blocks: 8192 bytes
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string help = " (see 'kelvoimg info --help')\n";
  const std::vector<Case> cases = {
      {{"info", path, "--memory-limit", "8192"}, 0, ""},
      {{"info", path, "--memory-limit=8k"}, 0, ""},
      {{"info", path, "--memory-limit", "1M"}, 0, ""},
      {{"info", path, "--memory-limit", "8191"}, 1,
       "kelvoimg: " + path + ": " + refusal("JPEG", 8192, 8191) + "\n"},
      {{"info", path, "--memory-limit", "0"}, 2,
       "kelvoimg: bad value '0' for option '--memory-limit'" + help},
      {{"info", path, "--memory-limit", "2GB"}, 2,
       "kelvoimg: bad value '2GB' for option '--memory-limit'" + help},
      {{"info", path, "--memory-limit", "-1"}, 2,
       "kelvoimg: bad value '-1' for option '--memory-limit'" + help},
      {{"info", path, "--memory-limit", "16777216T"}, 2,
       "kelvoimg: bad value '16777216T' for option '--memory-limit'" + help},
      {{"filter", "gauss3", path, dir.file("o.ppm"), "--memory-limit", "8191"}, 1,
       "kelvoimg: " + path + ": " + refusal("JPEG", 8192, 8191) + "\n"},
      {{"deriv", "dx", path, dir.file("o.ppm"), "--memory-limit", "8K"}, 0, ""},
      {{"filter", "gauss3", path, "-o", dir.path(), "--memory-limit", "8191"}, 1,
       "kelvoimg: " + path + ": " + refusal("JPEG", 8192, 8191) + "\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const ToolRun r = run_tool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace kelvo_format_test
