// TIFF files through libtiff, whose messages go to this file's own handlers,
// which keep the last error for the reason and print nothing.
//
// Reading: every page in turn, 1 to 16-bit grey, 8 and 16-bit RGB, palettes,
// an alpha sample (further extra samples read past), strips or tiles,
// contiguous or separate planes, and every compression libtiff decodes (JPEG-in-TIFF as RGB).
// YCbCr (old-style JPEG among them) and CIELab pictures go through libtiff's
// RGBA interface, which converts them as libtiff's tools and Pillow do.
// libtiff seeks, so a file is read where it lies and a pipe is first copied
// into a memory file, up to kTiffSpoolLimit. Rows are decoded a strip, or a
// row of tiles, at a time; a strip too large for that is decoded a scanline
// at a time.
//
// Writing: 8-bit grey, grey and alpha, RGB or RGBA, page after page, in
// strips, deflate with the horizontal predictor. The strips are
// differenced and compressed on worker threads (each strip is a zlib stream
// of its own, as TIFF's deflate is) and handed to libtiff whole and in
// order as raw strips; libtiff writes the header, the strips and the
// directory. A file that could pass classic TIFF's 4 GiB (its strips at
// zlib's bound for their data) is written as BigTIFF, any other as classic
// TIFF. libtiff must seek back to finish a file (the header points at the
// directory written last). A file is written in place, from where its
// descriptor stands; for a pipe, a device or a file open for appending the
// file is built in an unnamed temporary file (memory only where no
// temporary folder takes one) and copied out at the end.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "byte_output.h"
#include "engine.h"
#include "formats.h"
#include "ordered_jobs.h"

namespace kelvo {
namespace engine {
namespace {

// ---- Reading.

// libtiff refuses any one allocation above this; a band of decoded strips or
// tiles above it is read a scanline at a time where libtiff can.
constexpr tmsize_t kMaxAlloc = tmsize_t{256} << 20;
constexpr tmsize_t kMaxBlock = tmsize_t{64} << 20;
// Files on pipes are copied into memory first, up to this many bytes.
constexpr uint64_t kTiffSpoolLimit = uint64_t{1} << 30;

struct Source {
  int fd = -1;
  bool owned = false;
  uint64_t size = 0;
  uint64_t pos = 0;
  std::string error;  // the first error libtiff reported
  int64_t row = -1;   // the first row of the block being decoded; -1: none
};

tmsize_t source_read(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<Source*>(h);
  tmsize_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(s->fd, static_cast<char*>(buf) + done, static_cast<size_t>(n - done),
                                static_cast<off_t>(s->pos));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += got;
    s->pos += static_cast<uint64_t>(got);
  }
  return done;
}

tmsize_t source_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t source_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Source*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = s->pos;
  if (whence == SEEK_END) base = s->size;
  s->pos = base + off;
  return s->pos;
}

int source_close(thandle_t) { return 0; }
toff_t source_size(thandle_t h) { return static_cast<Source*>(h)->size; }
int no_map(thandle_t, void**, toff_t*) { return 0; }
void no_unmap(thandle_t, void*, toff_t) {}

// libtiff names the scanline it was at by its own position, which is
// (uint32_t)-1 before the first strip of a page is read and the strip
// before's first row while it fetches the next: the row being decoded goes
// in its place, and where none is known a -1 turned unsigned is dropped.
std::string with_row(std::string text, int64_t row) {
  static const char kAt[] = " at scanline ";
  const size_t at = text.find(kAt);
  if (at == std::string::npos) return text;
  const size_t digits = at + sizeof kAt - 1;
  size_t end = digits;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == digits) return text;
  if (row >= 0) {
    text.replace(digits, end - digits, std::to_string(row));
  } else if (text.compare(digits, end - digits, "4294967295") == 0) {
    text.erase(at, end - at);
  }
  return text;
}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<Source*>(user);
  if (s->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    // libtiff starts many messages with the file's name, which is given as
    // "TIFF" on open: the reason already starts with it.
    const char* body = std::strncmp(text, "TIFF: ", 6) == 0 ? text + 6 : text;
    s->error = with_row(body, s->row);
    (void)module;
  }
  return 1;
}

int on_warning(TIFF* tif, void* user, const char* module, const char* fmt, va_list ap) {
  // The JPEG codecs (old and new style) fill a strip whose data ended early
  // with grey and only warn: that is a failure here, as in the JPEG reader.
  char text[512];
  va_list copy;
  va_copy(copy, ap);
  std::vsnprintf(text, sizeof text, fmt, copy);
  va_end(copy);
  auto* s = static_cast<Source*>(user);
  if ((std::strstr(text, "Premature end") || std::strstr(text, "premature end of data segment")) &&
      s->error.empty()) {
    s->error = text;
  }
  (void)tif;
  (void)module;
  return 1;
}

// Makes the input readable at any offset: the file itself when it can be
// read where it lies from its first byte, else a memory copy of the stream.
bool make_source(ByteInput* in, Source* src, std::string* reason) {
  size_t have = 0;
  const unsigned char* head = in->peek(kSignatureBytes, &have);
  struct stat st;
  if (in->offset() == 0 && fstat(in->fd(), &st) == 0 && S_ISREG(st.st_mode)) {
    unsigned char probe[kSignatureBytes];
    if (::pread(in->fd(), probe, have, 0) == static_cast<ssize_t>(have) &&
        std::memcmp(probe, head, have) == 0) {
      src->fd = in->fd();
      src->size = static_cast<uint64_t>(st.st_size);
      return true;
    }
  }
  const int fd = memfd_create("kelvoimg-tiff", MFD_CLOEXEC);
  if (fd < 0) {
    *reason = std::string("TIFF: cannot make a memory file: ") + std::strerror(errno);
    return false;
  }
  src->fd = fd;
  src->owned = true;
  std::vector<unsigned char> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    const size_t got = in->read(buf.data(), buf.size());
    if (got == 0) break;
    total += got;
    if (total > kTiffSpoolLimit) {
      *reason = "TIFF: a stream above " + std::to_string(kTiffSpoolLimit >> 20) +
                " MiB is refused (TIFF is read at random offsets: give a file)";
      return false;
    }
    size_t off = 0;
    while (off < got) {
      const ssize_t w = ::write(fd, buf.data() + off, got - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        *reason = std::string("TIFF: cannot copy the stream into memory: ") +
                  std::strerror(w < 0 ? errno : ENOSPC);
        return false;
      }
      off += static_cast<size_t>(w);
    }
  }
  if (in->failed()) {
    *reason = in->error_reason();
    return false;
  }
  src->size = total;
  return true;
}

const char* photometric_name(uint16_t p) {
  switch (p) {
    case PHOTOMETRIC_MINISWHITE: return "grey (0 is white)";
    case PHOTOMETRIC_MINISBLACK: return "grey";
    case PHOTOMETRIC_RGB: return "RGB";
    case PHOTOMETRIC_PALETTE: return "palette";
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    case PHOTOMETRIC_SEPARATED: return "separated (CMYK)";
    case PHOTOMETRIC_CIELAB: return "CIELab";
    case PHOTOMETRIC_ICCLAB: return "ICCLab";
    case PHOTOMETRIC_ITULAB: return "ITULab";
    default: return "other";
  }
}

const char* compression_name(uint16_t c) {
  switch (c) {
    case COMPRESSION_NONE: return "none";
    case COMPRESSION_LZW: return "LZW";
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return "deflate";
    case COMPRESSION_PACKBITS: return "PackBits";
    case COMPRESSION_JPEG: return "JPEG";
    case COMPRESSION_OJPEG: return "old JPEG";
    case COMPRESSION_CCITTRLE: return "CCITT RLE";
    case COMPRESSION_CCITTFAX3: return "CCITT group 3";
    case COMPRESSION_CCITTFAX4: return "CCITT group 4";
    case COMPRESSION_LZMA: return "LZMA";
    case COMPRESSION_ZSTD: return "Zstandard";
    case COMPRESSION_WEBP: return "WebP";
    default: return "other";
  }
}

// Products and sums of sizes a file gives, UINT64_MAX where they would
// overflow (which no memory limit allows).
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

class TiffReader : public FileReader {
 public:
  explicit TiffReader(std::unique_ptr<ByteInput> in) : in_(std::move(in)) {}
  ~TiffReader() override {
    if (rgba_begun_) TIFFRGBAImageEnd(&rgba_image_);
    if (tif_) TIFFClose(tif_);
    if (src_.owned && src_.fd >= 0) ::close(src_.fd);
  }
  bool open(std::string* reason);
  int width() const override { return static_cast<int>(width_); }
  int height() const override { return static_cast<int>(height_); }
  int channels() const override { return with_alpha(colours_ == 1 && !palette_used_ ? kGrey : kRgb, alpha_ >= 0); }
  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override;
  FileFacts facts() const override { return facts_; }
  Pictures pictures() const override { return pages_ > 1 ? Pictures::kPages : Pictures::kOne; }
  int picture_count() const override { return pages_; }
  bool next_picture(std::string* reason) override;

 private:
  bool fail(std::string* reason, const char* fallback) {
    *reason = "TIFF: " + (src_.error.empty() ? std::string(fallback) : src_.error);
    return false;
  }
  bool open_page(std::string* reason);
  bool read_directory(std::string* stored_colour, std::string* reason);
  bool take_colour(const std::string& stored_colour, std::string* reason);
  bool read_palette(std::string* reason);
  bool plan_blocks(std::string* reason);
  bool read_layout(std::string* reason);
  bool open_rgba(std::string* reason);
  void describe(const std::string& stored_colour);
  bool load_block(uint32_t row, std::string* reason);
  bool load_rgba_block(uint32_t first, uint32_t count, std::string* reason);
  void convert(uint32_t row, unsigned char* dst) const;
  void keep_metadata();
  unsigned sample(const unsigned char* plane_row, uint32_t index) const;

  std::unique_ptr<ByteInput> in_;
  Source src_;
  TIFF* tif_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
  uint16_t bps_ = 8, spp_ = 1, photometric_ = PHOTOMETRIC_MINISBLACK, planar_ = PLANARCONFIG_CONTIG;
  uint16_t compression_ = COMPRESSION_NONE;
  int colours_ = 1;        // 1 or 3 samples that make the colour
  bool palette_used_ = false;  // a palette's index: RGB rows
  int alpha_ = -1;         // the alpha sample's index in a pixel; -1: none
  bool associated_ = false;  // its colours premultiplied by it
  int pages_ = 1;
  bool first_page_ = true;
  bool tiled_ = false;
  bool by_scanline_ = false;
  // Through the RGBA interface: planes_[0] holds the block's rows as 8-bit
  // RGB, made from raster_ (the block's rows of RGBA, left unfilled, so that
  // only what libtiff decodes into it takes memory).
  bool rgba_ = false;
  bool rgba_begun_ = false;
  TIFFRGBAImage rgba_image_{};
  std::unique_ptr<uint32_t[]> raster_;
  uint32_t block_rows_ = 1;  // rows per strip or per tile row
  uint32_t tile_w_ = 0;
  uint32_t block_first_ = 0, block_count_ = 0;  // rows held in planes_
  size_t plane_row_bytes_ = 0;
  int planes_used_ = 1;
  std::vector<std::vector<unsigned char>> planes_;
  std::vector<unsigned char> tile_;
  std::vector<unsigned char> palette_[3];
  uint32_t next_row_ = 0;
  FileFacts facts_;
};

bool TiffReader::open(std::string* reason) {
  if (!make_source(in_.get(), &src_, reason)) return false;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxAlloc);
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &src_);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, &src_);
  tif_ = TIFFClientOpenExt("TIFF", "rm", &src_, source_read, source_write, source_seek,
                           source_close, source_size, no_map, no_unmap, opts);
  TIFFOpenOptionsFree(opts);
  if (!tif_) return fail(reason, "cannot read the file's directory");
  pages_ = std::max<int>(1, TIFFNumberOfDirectories(tif_));
  return open_page(reason);
}

// The current directory's page, ready for its first row.
bool TiffReader::open_page(std::string* reason) {
  std::string stored_colour;
  if (!read_directory(&stored_colour, reason)) return false;
  if (photometric_ == PHOTOMETRIC_YCBCR || photometric_ == PHOTOMETRIC_CIELAB ||
      photometric_ == PHOTOMETRIC_ICCLAB || photometric_ == PHOTOMETRIC_ITULAB) {
    if (!open_rgba(reason)) return false;
  } else if (!take_colour(stored_colour, reason) || !plan_blocks(reason)) {
    return false;
  }
  if (first_page_) {
    describe(stored_colour);
  } else {
    metadata_ = Metadata();
    keep_metadata();
  }
  // The size checks above read the directory; the scanline path starts at 0.
  src_.error.clear();
  return true;
}

bool TiffReader::next_picture(std::string* reason) {
  reason->clear();
  src_.row = -1;
  if (!TIFFReadDirectory(tif_)) {
    if (!src_.error.empty()) return fail(reason, "cannot read the next directory");
    return false;
  }
  // What the page before set up goes.
  if (rgba_begun_) TIFFRGBAImageEnd(&rgba_image_);
  rgba_begun_ = rgba_ = false;
  raster_.reset();
  planes_.clear();
  tile_.clear();
  for (std::vector<unsigned char>& p : palette_) p.clear();
  block_first_ = block_count_ = 0;
  next_row_ = 0;
  by_scanline_ = tiled_ = palette_used_ = associated_ = false;
  alpha_ = -1;
  first_page_ = false;
  return open_page(reason);
}

// The size, the sample layout and the colour as the directory gives them.
bool TiffReader::read_directory(std::string* stored_colour, std::string* reason) {
  uint16_t sampleformat = SAMPLEFORMAT_UINT;
  if (!TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width_) ||
      !TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &height_)) {
    return fail(reason, "the picture's size is missing");
  }
  TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bps_);
  TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &spp_);
  TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar_);
  TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &sampleformat);
  TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression_);
  if (!TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric_)) {
    return fail(reason, "the photometric interpretation is missing");
  }
  if (width_ == 0 || height_ == 0 || width_ > 0x7FFFFFFFu / 3 || height_ > 0x7FFFFFFFu) {
    *reason = "TIFF: the picture's size " + std::to_string(width_) + " x " +
              std::to_string(height_) + " is out of range";
    return false;
  }
  *stored_colour = photometric_name(photometric_);
  if (photometric_ == PHOTOMETRIC_YCBCR && compression_ == COMPRESSION_JPEG) {
    // The JPEG codec converts to RGB itself.
    TIFFSetField(tif_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    photometric_ = PHOTOMETRIC_RGB;
  }
  if (sampleformat != SAMPLEFORMAT_UINT) {
    *reason = "TIFF: only unsigned integer samples are read";
    return false;
  }
  return true;
}

// Grey, RGB or a palette, at the depths each is read in.
bool TiffReader::take_colour(const std::string& stored_colour, std::string* reason) {
  switch (photometric_) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      colours_ = 1;
      if (bps_ != 1 && bps_ != 2 && bps_ != 4 && bps_ != 8 && bps_ != 16) {
        *reason = "TIFF: grey of " + std::to_string(bps_) + " bits per sample is not read";
        return false;
      }
      break;
    case PHOTOMETRIC_RGB:
      colours_ = 3;
      if (bps_ != 8 && bps_ != 16) {
        *reason = "TIFF: RGB of " + std::to_string(bps_) + " bits per sample is not read";
        return false;
      }
      break;
    case PHOTOMETRIC_PALETTE:
      colours_ = 1;
      palette_used_ = true;
      if (bps_ != 1 && bps_ != 2 && bps_ != 4 && bps_ != 8) {
        *reason = "TIFF: a palette of " + std::to_string(bps_) + " bits per sample is not read";
        return false;
      }
      if (!read_palette(reason)) return false;
      break;
    default:
      *reason = std::string("TIFF: the photometric interpretation ") + stored_colour +
                " is not read";
      return false;
  }
  if (spp_ < colours_) {
    *reason = "TIFF: " + std::to_string(spp_) + " samples per pixel are too few";
    return false;
  }
  // The first extra sample is alpha when the file says so.
  uint16_t extra = 0;
  uint16_t* kinds = nullptr;
  if (spp_ > colours_ && TIFFGetField(tif_, TIFFTAG_EXTRASAMPLES, &extra, &kinds) && extra > 0 &&
      kinds && (kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA)) {
    alpha_ = colours_;
    associated_ = kinds[0] == EXTRASAMPLE_ASSOCALPHA;
  }
  return true;
}

bool TiffReader::read_palette(std::string* reason) {
  uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  if (!TIFFGetField(tif_, TIFFTAG_COLORMAP, &r, &g, &b)) {
    return fail(reason, "the palette is missing");
  }
  const size_t n = size_t{1} << bps_;
  // Entries are 16-bit; an entry's high byte is its 8-bit value, as
  // libtiff's RGBA interface, tifftopnm and Pillow take it. Some writers
  // store 8-bit entries: when no entry exceeds 255 the entries are taken
  // as 8-bit, as libtiff's own tools do.
  bool eight = true;
  for (size_t i = 0; i < n; ++i) eight = eight && r[i] < 256 && g[i] < 256 && b[i] < 256;
  const uint16_t* maps[3] = {r, g, b};
  for (int c = 0; c < 3; ++c) {
    palette_[c].resize(n);
    for (size_t i = 0; i < n; ++i) {
      const unsigned v = maps[c][i];
      palette_[c][i] = static_cast<unsigned char>(eight ? v : v >> 8);
    }
  }
  return true;
}

// How the rows are decoded: a row of tiles (within the reader's memory
// limit), a strip, or one scanline at a time (within kMaxBlock and
// kMaxAlloc).
bool TiffReader::plan_blocks(std::string* reason) {
  if (!read_layout(reason)) return false;
  planes_used_ = planar_ == PLANARCONFIG_SEPARATE ? colours_ + (alpha_ >= 0 ? 1 : 0) : 1;
  const uint64_t samples_in_row = uint64_t{width_} * (planar_ == PLANARCONFIG_SEPARATE ? 1 : spp_);
  if (tiled_) {
    // The tiles' rows are laid side by side: each must end on a byte.
    const uint64_t tile_bits = uint64_t{tile_w_} * (samples_in_row / width_) * bps_;
    if (tile_bits % 8 != 0) {
      *reason = "TIFF: tiles " + std::to_string(tile_w_) + " pixels wide of " +
                std::to_string(tile_bits / tile_w_) + " bits are not read (rows of whole bytes only)";
      return false;
    }
    const uint64_t tiles_across = (uint64_t{width_} + tile_w_ - 1) / tile_w_;
    const uint64_t row_bytes =
        (tiles_across * tile_w_ * (samples_in_row / width_) * bps_ + 7) / 8;
    const tmsize_t tile_bytes = TIFFTileSize(tif_);
    if (tile_bytes <= 0) return fail(reason, "the tile size is out of range");
    // A row of tiles is held whole, beside the tile being decoded: both
    // within the reader's memory limit.
    const uint64_t held = saturating_add(
        saturating_mul(saturating_mul(row_bytes, block_rows_), static_cast<uint64_t>(planes_used_)),
        static_cast<uint64_t>(tile_bytes));
    if (!within_memory_limit("TIFF", held, reason)) return false;
    plane_row_bytes_ = static_cast<size_t>(row_bytes);
    tile_.resize(static_cast<size_t>(tile_bytes));
  } else {
    plane_row_bytes_ = static_cast<size_t>((samples_in_row * bps_ + 7) / 8);
    if (static_cast<tmsize_t>(TIFFScanlineSize(tif_)) != static_cast<tmsize_t>(plane_row_bytes_)) {
      return fail(reason, "the scanline size is out of range");
    }
    const uint64_t block = uint64_t{plane_row_bytes_} * block_rows_ * planes_used_;
    if (block > static_cast<uint64_t>(kMaxBlock)) {
      if (planar_ == PLANARCONFIG_SEPARATE) {
        *reason = "TIFF: strips above " + std::to_string(kMaxBlock >> 20) +
                  " MiB in separate planes are refused";
        return false;
      }
      by_scanline_ = true;
      block_rows_ = 1;
    }
  }
  if (!tiled_ && plane_row_bytes_ > static_cast<size_t>(kMaxAlloc)) {
    *reason = "TIFF: a row above " + std::to_string(kMaxAlloc >> 20) + " MiB is refused";
    return false;
  }
  planes_.resize(static_cast<size_t>(planes_used_));
  for (auto& p : planes_) p.resize(plane_row_bytes_ * block_rows_);
  return true;
}

// Strips or tiles: block_rows_ (a strip's rows or a tile's), tile_w_.
bool TiffReader::read_layout(std::string* reason) {
  tiled_ = TIFFIsTiled(tif_);
  if (tiled_) {
    uint32_t tl = 0;
    TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tile_w_);
    TIFFGetField(tif_, TIFFTAG_TILELENGTH, &tl);
    if (tile_w_ == 0 || tl == 0) return fail(reason, "the tile size is missing");
    block_rows_ = tl;
  } else {
    uint32_t rps = height_;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rps);
    block_rows_ = std::min(std::max<uint32_t>(rps, 1), height_);
  }
  return true;
}

// The RGBA interface decodes a strip, or a row of tiles (one tile at a time
// inside), into 32-bit pixels: bounded, as the rows they give are. Asked
// for the file's own orientation, it flips nothing: rows come in file order,
// as from the other paths, and the orientation stays the file's to tell.
bool TiffReader::open_rgba(std::string* reason) {
  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif_, message) || !TIFFRGBAImageBegin(&rgba_image_, tif_, 1, message)) {
    *reason = "TIFF: " + (src_.error.empty() ? std::string(message) : src_.error);
    return false;
  }
  rgba_begun_ = true;
  rgba_image_.req_orientation = rgba_image_.orientation;
  rgba_ = true;
  colours_ = 3;
  if (!read_layout(reason)) return false;
  const uint64_t raster_pixels = uint64_t{width_} * block_rows_;
  plane_row_bytes_ = size_t{width_} * 3;
  const uint64_t rgb_bytes = uint64_t{plane_row_bytes_} * block_rows_;
  // A row of tiles is held within the memory limit, a strip within kMaxAlloc.
  if (tiled_) {
    if (!within_memory_limit("TIFF", saturating_mul(raster_pixels, 7), reason)) return false;
  } else if (raster_pixels * 4 > static_cast<uint64_t>(kMaxAlloc) ||
             rgb_bytes > static_cast<uint64_t>(kMaxAlloc)) {
    *reason = std::string("TIFF: ") + (tiled_ ? "a row of tiles" : "a strip") + " above " +
              std::to_string(kMaxAlloc >> 20) + " MiB as RGBA is refused";
    return false;
  }
  raster_.reset(new uint32_t[static_cast<size_t>(raster_pixels)]);
  planes_.resize(1);
  planes_[0].resize(static_cast<size_t>(rgb_bytes));
  return true;
}

void TiffReader::describe(const std::string& stored_colour) {
  facts_.format = std::string("TIFF, ") + std::to_string(bps_) + "-bit " + stored_colour;
  // The alpha sample is named as the other formats name it; further extra
  // samples (read past) are counted.
  int extra = spp_ - colours_;
  if (alpha_ >= 0) {
    facts_.format += " and alpha";
    --extra;
  }
  if (extra > 0) facts_.format += " and " + std::to_string(extra) + " extra";
  facts_.lines.emplace_back("compression", compression_name(compression_));
  facts_.lines.emplace_back(
      "layout", (tiled_ ? "tiles of " + std::to_string(tile_w_) + " x " + std::to_string(block_rows_)
                        : "strips of " + std::to_string(block_rows_) + " rows") +
                    (planar_ == PLANARCONFIG_SEPARATE ? ", separate planes" : ""));
  facts_.lines.emplace_back("maximum value", std::to_string((1u << bps_) - 1));
  facts_.lines.emplace_back("pages", std::to_string(TIFFNumberOfDirectories(tif_)));
  keep_metadata();
  if (!metadata_.comment.empty()) facts_.lines.emplace_back("comment", one_line(metadata_.comment));
  for (auto& line : metadata_.facts()) facts_.lines.push_back(std::move(line));
}

// Rows [first, first + count) of the block that starts at first, as 8-bit
// RGB in planes_[0].
bool TiffReader::load_rgba_block(uint32_t first, uint32_t count, std::string* reason) {
  rgba_image_.row_offset = static_cast<int>(first);
  rgba_image_.col_offset = 0;
  if (!TIFFRGBAImageGet(&rgba_image_, raster_.get(), width_, count) || !src_.error.empty()) {
    return fail(reason, tiled_ ? "cannot decode a tile" : "cannot decode a strip");
  }
  unsigned char* rgb = planes_[0].data();
  const size_t n = size_t{width_} * count;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = raster_[i];
    rgb[3 * i] = static_cast<unsigned char>(TIFFGetR(v));
    rgb[3 * i + 1] = static_cast<unsigned char>(TIFFGetG(v));
    rgb[3 * i + 2] = static_cast<unsigned char>(TIFFGetB(v));
  }
  return true;
}

// The IPTC tag's (33723) bytes per value: libtiff takes it as LONG or as
// UNDEFINED, by its version.
int iptc_value_bytes(TIFF* tif) {
  const TIFFField* field = TIFFFieldWithTag(tif, TIFFTAG_RICHTIFFIPTC);
  return field ? TIFFDataWidth(TIFFFieldDataType(field)) : 0;
}

// The first page's profile (tag 34675), XMP (700), IPTC (33723),
// ImageDescription (270), Orientation (274) and resolution tags.
void TiffReader::keep_metadata() {
  uint32_t n = 0;
  void* data = nullptr;
  const int iptc_bytes = iptc_value_bytes(tif_);
  if (iptc_bytes > 0 && TIFFGetField(tif_, TIFFTAG_RICHTIFFIPTC, &n, &data) && data &&
      uint64_t{n} * iptc_bytes <= kMaxMetadataBlock) {
    metadata_.set_iptc_record(std::string(static_cast<const char*>(data), size_t{n} * iptc_bytes));
  }
  n = 0;
  data = nullptr;
  if (TIFFGetField(tif_, TIFFTAG_ICCPROFILE, &n, &data) && data && n <= kMaxMetadataBlock) {
    metadata_.set_icc(std::string(static_cast<const char*>(data), n));
  }
  n = 0;
  data = nullptr;
  if (TIFFGetField(tif_, TIFFTAG_XMLPACKET, &n, &data) && data && n <= kMaxMetadataBlock) {
    metadata_.set_xmp(std::string(static_cast<const char*>(data), n));
  }
  char* text = nullptr;
  // Within the bound of every block, which every writer's reader takes.
  if (TIFFGetField(tif_, TIFFTAG_IMAGEDESCRIPTION, &text) && text &&
      std::strlen(text) <= kMaxMetadataBlock) {
    metadata_.comment = text;
  }
  uint16_t orientation = 0;
  if (TIFFGetField(tif_, TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 &&
      orientation <= 8) {
    metadata_.orientation = orientation;
  }
  float x = 0, y = 0;
  uint16_t unit = RESUNIT_INCH;
  if (TIFFGetField(tif_, TIFFTAG_XRESOLUTION, &x) && TIFFGetField(tif_, TIFFTAG_YRESOLUTION, &y) &&
      std::isfinite(x) && std::isfinite(y) && x > 0 && y > 0) {
    TIFFGetFieldDefaulted(tif_, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (unit >= RESUNIT_NONE && unit <= RESUNIT_CENTIMETER) {
      static const ResolutionUnit kUnits[3] = {ResolutionUnit::kNone, ResolutionUnit::kInch,
                                               ResolutionUnit::kCentimetre};
      metadata_.resolution = {x, y, kUnits[unit - RESUNIT_NONE]};
    }
  }
}

bool TiffReader::load_block(uint32_t row, std::string* reason) {
  const uint32_t first = row / block_rows_ * block_rows_;
  const uint32_t count = std::min(block_rows_, height_ - first);
  src_.row = by_scanline_ ? row : first;
  if (rgba_) {
    if (!load_rgba_block(first, count, reason)) return false;
  } else if (by_scanline_) {
    if (TIFFReadScanline(tif_, planes_[0].data(), row, 0) < 0 || !src_.error.empty()) {
      return fail(reason, "cannot decode a scanline");
    }
  } else if (!tiled_) {
    for (int p = 0; p < planes_used_; ++p) {
      const uint32_t strip = TIFFComputeStrip(tif_, first, static_cast<uint16_t>(p));
      const tmsize_t want = static_cast<tmsize_t>(plane_row_bytes_ * count);
      if (TIFFReadEncodedStrip(tif_, strip, planes_[p].data(), want) != want ||
          !src_.error.empty()) {
        return fail(reason, "cannot decode a strip");
      }
    }
  } else {
    const size_t bits_per_pixel = size_t{bps_} * (planar_ == PLANARCONFIG_SEPARATE ? 1 : spp_);
    const size_t tile_row_bytes = (size_t{tile_w_} * bits_per_pixel + 7) / 8;
    for (int p = 0; p < planes_used_; ++p) {
      for (uint32_t x = 0, i = 0; x < width_; x += tile_w_, ++i) {
        if (TIFFReadTile(tif_, tile_.data(), x, first, 0, static_cast<uint16_t>(p)) < 0 ||
            !src_.error.empty()) {
          return fail(reason, "cannot decode a tile");
        }
        // Tile rows are whole bytes; the picture row is tiles side by side,
        // which for pixels under 8 bits is exact only when a tile row is a
        // whole number of bytes (tile widths are multiples of 16).
        for (uint32_t r = 0; r < count; ++r) {
          std::memcpy(planes_[p].data() + r * plane_row_bytes_ + i * tile_row_bytes,
                      tile_.data() + r * tile_row_bytes, tile_row_bytes);
        }
      }
    }
  }
  block_first_ = by_scanline_ ? row : first;
  block_count_ = by_scanline_ ? 1 : count;
  return true;
}

unsigned TiffReader::sample(const unsigned char* p, uint32_t i) const {
  switch (bps_) {
    case 16: {
      uint16_t v;
      std::memcpy(&v, p + 2 * size_t{i}, 2);
      return v;
    }
    case 8: return p[i];
    default: {
      const size_t bit = size_t{i} * bps_;
      const unsigned byte = p[bit / 8];
      return (byte >> (8 - bps_ - bit % 8)) & ((1u << bps_) - 1);
    }
  }
}

void TiffReader::convert(uint32_t row, unsigned char* dst) const {
  const size_t off = size_t{row - block_first_} * plane_row_bytes_;
  const unsigned maxval = (1u << bps_) - 1;
  if (rgba_) {
    std::memcpy(dst, planes_[0].data() + off, plane_row_bytes_);
    return;
  }
  auto to8 = [&](unsigned v) -> unsigned char {
    if (bps_ == 8) return static_cast<unsigned char>(v);
    if (bps_ == 16) return static_cast<unsigned char>((v + 128) / 257);
    return static_cast<unsigned char>((v * 255 + maxval / 2) / maxval);
  };
  const bool separate = planar_ == PLANARCONFIG_SEPARATE;
  // Sample c of pixel x: in plane c, or the c-th of the pixel's samples.
  const auto at = [&](uint32_t x, int c) {
    return separate ? sample(planes_[static_cast<size_t>(c)].data() + off, x)
                    : sample(planes_[0].data() + off, x * spp_ + static_cast<uint32_t>(c));
  };
  const int n = channels();
  if (photometric_ == PHOTOMETRIC_RGB && !separate && bps_ == 8 && spp_ == n && !associated_) {
    std::memcpy(dst, planes_[0].data() + off, size_t{width_} * n);
    return;
  }
  for (uint32_t x = 0; x < width_; ++x) {
    unsigned char* o = dst + size_t{x} * n;
    if (photometric_ == PHOTOMETRIC_RGB) {
      for (int c = 0; c < 3; ++c) o[c] = to8(at(x, c));
    } else if (photometric_ == PHOTOMETRIC_PALETTE) {
      const unsigned v = at(x, 0);
      for (int c = 0; c < 3; ++c) o[c] = palette_[c][v];
    } else {
      const unsigned v = at(x, 0);
      o[0] = to8(photometric_ == PHOTOMETRIC_MINISWHITE ? maxval - v : v);
    }
    if (alpha_ < 0) continue;
    const unsigned char a = to8(at(x, alpha_));
    o[n - 1] = a;
    // Premultiplied colours are given as they were before.
    if (associated_ && photometric_ != PHOTOMETRIC_PALETTE) {
      for (int c = 0; c < n - 1; ++c) {
        o[c] = a ? static_cast<unsigned char>(std::min(255u, (o[c] * 255u + a / 2u) / a)) : 0;
      }
    }
  }
}

bool TiffReader::read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                           std::string* reason) {
  if (count < 0 || uint64_t{next_row_} + static_cast<uint64_t>(count) > height_) {
    *reason = "TIFF: rows past the picture's end asked for";
    return false;
  }
  for (int i = 0; i < count; ++i, ++next_row_) {
    if (next_row_ >= block_first_ + block_count_ || next_row_ < block_first_ || block_count_ == 0) {
      if (!load_block(next_row_, reason)) return false;
    }
    convert(next_row_, dst + i * stride);
  }
  return true;
}

}  // namespace

bool is_tiff_signature(const unsigned char* b, size_t n) {
  if (n < 4) return false;
  // Classic TIFF (42) and BigTIFF (43), either byte order.
  return (b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
         (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43));
}

std::unique_ptr<FileReader> open_tiff_reader(std::unique_ptr<ByteInput> in,
                                             const ReadOptions& options, Failure* failure) {
  return open_file_reader<TiffReader>(std::move(in), options, failure);
}

namespace {

// ---- Writing.

constexpr size_t kStripBytes = size_t{256} << 10;  // raw RGB per strip, about
// zlib's level when none is asked for: on the horizontal differences of a
// photo, level 6 (libtiff's) costs five times the time of 4 for 3% less.
constexpr int kDefaultLevel = 4;

// What libtiff writes to: a descriptor it may seek in, the output's own or
// a temporary file's.
struct Sink {
  int fd = -1;
  bool spooled = false;  // fd is a temporary file, copied to the output at the end
  bool owned = false;    // fd is the output reopened for reading too: closed at the end
  off_t base = 0;  // where the file starts on fd (bytes before it are kept)
  toff_t at = 0;   // libtiff's position, from the file's start
  int error = 0;
  char message[256] = {};  // libtiff's last error
  bool no_memory = false;  // libtiff failed to allocate
};

// libtiff's errors are kept for the reason (the handler returning 1 tells
// libtiff not to print them), its warnings dropped. libtiff has no error
// codes: its failed allocations are told by their wording ("No space for
// strip arrays", "Out of memory"), and are the run's out of memory.
int on_tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<Sink*>(user);
  char text[200];
  std::vsnprintf(text, sizeof text, fmt, ap);
  if (std::strncmp(text, "No space for", 12) == 0 || std::strncmp(text, "Out of memory", 13) == 0) {
    s->no_memory = true;
  }
  std::snprintf(s->message, sizeof s->message, "%s%s%s", module ? module : "",
                module ? ": " : "", text);
  return 1;
}
int on_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff reads back what it wrote when it links a page's directory to the
// one before.
tmsize_t sink_read(thandle_t h, void* p, tmsize_t n) {
  auto* s = static_cast<Sink*>(h);
  ssize_t got;
  do {
    got = pread(s->fd, p, static_cast<size_t>(n), s->base + static_cast<off_t>(s->at));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  s->at += static_cast<toff_t>(got);
  return got;
}

tmsize_t sink_write(thandle_t h, void* p, tmsize_t n) {
  auto* s = static_cast<Sink*>(h);
  const auto* b = static_cast<const unsigned char*>(p);
  const size_t count = static_cast<size_t>(n);
  size_t done = 0;
  while (done < count) {
    const ssize_t w = pwrite(s->fd, b + done, count - done,
                             s->base + static_cast<off_t>(s->at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      s->error = w < 0 ? errno : EIO;
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  s->at += count;
  return n;
}

toff_t sink_size(thandle_t h) {
  auto* s = static_cast<Sink*>(h);
  struct stat st;
  return fstat(s->fd, &st) == 0 && st.st_size > s->base ? static_cast<toff_t>(st.st_size - s->base)
                                                         : 0;
}

toff_t sink_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Sink*>(h);
  const toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->at : sink_size(h);
  s->at = base + off;
  return s->at;
}

int sink_close(thandle_t) { return 0; }
int sink_map(thandle_t, void**, toff_t*) { return 0; }
void sink_unmap(thandle_t, void*, toff_t) {}

// An unnamed file for what cannot be written in place: in $TMPDIR (or
// /tmp), else in memory. -1 after *error.
int make_spool(int* error) {
  const char* dir = std::getenv("TMPDIR");
  const int fd = open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  const int memory = memfd_create("kelvoimg-tiff-output", MFD_CLOEXEC);
  if (memory < 0) *error = errno;
  return memory;
}

// The bytes a w x h file could take at most: every strip at zlib's bound
// for its data, the strips' offsets and counts (8 bytes each in BigTIFF),
// the metadata and the rest of the directory.
uint64_t worst_case_bytes(int width, int height, uint64_t metadata_bytes, int channels) {
  const uint64_t row = static_cast<uint64_t>(width) * channels;
  const uint64_t strip_rows = std::max<uint64_t>(1, kStripBytes / row);
  const uint64_t full = static_cast<uint64_t>(height) / strip_rows;
  const uint64_t rest = static_cast<uint64_t>(height) % strip_rows;
  auto bound = [](uint64_t n) { return uint64_t{compressBound(static_cast<uLong>(n))}; };
  const uint64_t strips = full + (rest ? 1 : 0);
  return full * bound(strip_rows * row) + (rest ? bound(rest * row) : 0) + strips * 16 +
         metadata_bytes + 4096;
}

struct Strip : RowPiece {
  std::vector<unsigned char> deflated;
  size_t size = 0;
};

class TiffWriter : public RowWriter {
 public:
  TiffWriter(int fd, int threads, int level, const Metadata& metadata, int channels)
      : fd_(fd),
        metadata_(metadata),
        channels_(channels),
        level_(level < 0 ? kDefaultLevel : level),
        rows_("TIFF", threads,
              {[this](Strip& s, int) { encode(s); },
               [this](Strip& s, std::string* reason) { return emit(s, reason); }, nullptr,
               nullptr}) {}

  ~TiffWriter() override {
    if (tiff_) TIFFCleanup(tiff_);
    if (sink_.spooled || sink_.owned) close(sink_.fd);
  }

  int channels() const override { return channels_; }
  bool holds_pictures() const override { return true; }
  // A page after the first: its channels and what it says of itself.
  bool set_picture(const PictureInfo& picture, std::string* reason) override {
    if (picture.channels < kGrey || picture.channels > kRgba) {
      *reason = "TIFF: rows of 1 to 4 channels only";
      return false;
    }
    channels_ = picture.channels;
    if (tiff_ && picture.metadata) page_metadata_ = *picture.metadata;
    return true;
  }

  bool begin(int width, int height, std::string* reason) override {
    if (width <= 0 || height <= 0) {
      *reason = "TIFF: cannot write: the picture is empty";
      return false;
    }
    row_ = static_cast<size_t>(width) * channels_;
    const int strip_rows = static_cast<int>(std::max<size_t>(1, kStripBytes / row_));
    strip_index_ = 0;
    if (tiff_) {
      // The page before is written; this one starts a new directory.
      if (pending_ && !TIFFWriteDirectory(tiff_)) return fail(reason);
      pending_ = false;
      ++pages_;
      if (!set_fields(width, height, strip_rows, page_metadata_)) return fail(reason);
      rows_.begin(height, row_, strip_rows);
      return true;
    }
    sink_.fd = fd_;
    struct stat st;
    // In place only in a regular file not opened for appending (where
    // every write goes to the end, whatever its offset), and open for
    // reading too: libtiff reads back a page's directory to link the next.
    // A file open for writing only is opened again for both.
    const int flags = fcntl(fd_, F_GETFL);
    bool in_place = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
                    !(flags & O_APPEND);
    if (in_place && (flags & O_ACCMODE) != O_RDWR) {
      const int both = ::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_RDWR | O_CLOEXEC);
      struct stat again;
      in_place = both >= 0 && fstat(both, &again) == 0 && again.st_ino == st.st_ino &&
                 again.st_dev == st.st_dev;
      if (in_place) {
        sink_.fd = both;
        sink_.owned = true;
      } else if (both >= 0) {
        ::close(both);
      }
    }
    if (in_place) {
      // The file starts where fd stands; what it held beyond that would
      // stay behind the new file's end: cut.
      const off_t at = lseek(fd_, 0, SEEK_CUR);
      sink_.base = at > 0 ? at : 0;
      in_place = ftruncate(sink_.fd, sink_.base) == 0;
    }
    if (!in_place && sink_.owned) {
      ::close(sink_.fd);
      sink_.owned = false;
    }
    if (!in_place) {
      sink_.base = 0;
      sink_.fd = make_spool(&sink_.error);
      if (sink_.fd < 0) {
        *reason = std::string("TIFF: cannot make a temporary file: ") + std::strerror(sink_.error);
        return false;
      }
      sink_.spooled = true;
    }
    const bool big = tiff_needs_bigtiff(width, height, metadata_.icc.size() + metadata_.xmp.size() +
                                                           metadata_.iptc.size() + metadata_.comment.size(),
                                                           channels_);
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, on_tiff_error, &sink_);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, on_tiff_warning, &sink_);
    tiff_ = TIFFClientOpenExt("output", big ? "w8" : "w", &sink_, sink_read, sink_write, sink_seek,
                              sink_close, sink_size, sink_map, sink_unmap, opts);
    TIFFOpenOptionsFree(opts);
    if (!tiff_) return fail(reason);
    if (!set_fields(width, height, strip_rows, metadata_)) return fail(reason);
    rows_.begin(height, row_, strip_rows);
    return true;
  }

  // The page's rows are all written; its directory goes at the next page's
  // begin or at finish, so that what the input kept behind its picture
  // data still has its place.
  bool end_picture(std::string* reason) override {
    if (!rows_.finish(reason)) return false;
    pending_ = true;
    return true;
  }

  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) override {
    return rows_.write_rows(src, stride, count, reason);
  }

  // The directory is written last: text the input kept behind its
  // picture data still has its place.
  void set_trailing_metadata(const Metadata& m) override {
    if (!tiff_ || pages_ > 1) return;
    if (metadata_.xmp.empty() && !m.xmp.empty()) {
      TIFFSetField(tiff_, TIFFTAG_XMLPACKET, static_cast<uint32_t>(m.xmp.size()), m.xmp.data());
    }
    if (metadata_.comment.empty() && !m.comment.empty() && m.comment[0] != '\0') {
      TIFFSetField(tiff_, TIFFTAG_IMAGEDESCRIPTION, m.comment.c_str());
    }
  }

  bool finish(std::string* reason) override {
    if (!pending_ && !end_picture(reason)) return false;
    if (!TIFFWriteDirectory(tiff_)) return fail(reason);
    TIFFFlush(tiff_);
    if (sink_.error) return fail(reason);
    return !sink_.spooled || copy_spool(reason);
  }

 private:
  // On a worker: the horizontal predictor (each sample less the one to its
  // left, modulo 256), then one zlib stream.
  void encode(Strip& s) {
    for (int r = 0; r < s.rows; ++r) {
      unsigned char* p = s.raw.data() + static_cast<size_t>(r) * row_;
      const size_t n = static_cast<size_t>(channels_);
      for (size_t i = row_ - 1; i >= n; --i) p[i] = static_cast<unsigned char>(p[i] - p[i - n]);
    }
    uLongf n = compressBound(static_cast<uLong>(s.raw.size()));
    s.deflated.resize(n);
    const int rc = compress2(s.deflated.data(), &n, s.raw.data(), static_cast<uLong>(s.raw.size()),
                             level_);
    // zlib's failed allocation is the run's out of memory, as any other.
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) s.error = "deflate failed";
    s.size = n;
  }

  bool emit(Strip& s, std::string* reason) {
    if (TIFFWriteRawStrip(tiff_, strip_index_++, s.deflated.data(),
                          static_cast<tmsize_t>(s.size)) < 0) {
      return fail(reason);
    }
    return true;
  }

  // A page's fields: its size and samples (grey or RGB, and unassociated
  // alpha), deflate with the predictor, and what m says of it.
  bool set_fields(int width, int height, int strip_rows, const Metadata& m) {
    const uint16_t alpha[1] = {EXTRASAMPLE_UNASSALPHA};
    const bool ok =
        TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width)) &&
        TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height)) &&
        TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, 8) &&
        TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, channels_) &&
        TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC,
                     is_grey(channels_) ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB) &&
        (!has_alpha(channels_) || TIFFSetField(tiff_, TIFFTAG_EXTRASAMPLES, 1, alpha)) &&
        TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
        TIFFSetField(tiff_, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
        TIFFSetField(tiff_, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
        TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(strip_rows)) &&
        (pages_ == 1 || TIFFSetField(tiff_, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE));
    return ok && set_metadata(m);
  }

  // The input's Orientation (upright where it said none), profile, XMP,
  // IPTC record, comment as ImageDescription and resolution.
  bool set_metadata(const Metadata& m) {
    const uint16_t orientation = m.orientation ? static_cast<uint16_t>(m.orientation) : ORIENTATION_TOPLEFT;
    bool ok = TIFFSetField(tiff_, TIFFTAG_ORIENTATION, orientation);
    // The record, padded to whole values (as ImageMagick writes it).
    std::string iptc = m.iptc_record();
    const int iptc_bytes = iptc_value_bytes(tiff_);
    if (!iptc.empty() && iptc_bytes > 0) {
      iptc.resize((iptc.size() + iptc_bytes - 1) / iptc_bytes * iptc_bytes, '\0');
      ok = ok && TIFFSetField(tiff_, TIFFTAG_RICHTIFFIPTC, static_cast<uint32_t>(iptc.size() / iptc_bytes),
                              iptc.data());
    }
    if (!m.icc.empty()) {
      ok = ok && TIFFSetField(tiff_, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(m.icc.size()), m.icc.data());
    }
    if (!m.xmp.empty()) {
      ok = ok && TIFFSetField(tiff_, TIFFTAG_XMLPACKET, static_cast<uint32_t>(m.xmp.size()), m.xmp.data());
    }
    // ASCII ends at its first NUL.
    if (!m.comment.empty() && m.comment[0] != '\0') {
      ok = ok && TIFFSetField(tiff_, TIFFTAG_IMAGEDESCRIPTION, m.comment.c_str());
    }
    const Resolution r = m.resolution.for_inch_or_centimetre();
    if (r.known()) {
      const uint16_t unit = r.unit == ResolutionUnit::kInch ? RESUNIT_INCH
                            : r.unit == ResolutionUnit::kCentimetre ? RESUNIT_CENTIMETER
                                                                    : RESUNIT_NONE;
      ok = ok && TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, static_cast<float>(r.x)) &&
           TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, static_cast<float>(r.y)) &&
           TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, unit);
    }
    return ok;
  }

  // The temporary file, whole, onto the output.
  bool copy_spool(std::string* reason) {
    ByteOutput out(fd_);
    std::vector<unsigned char> buf(size_t{1} << 20);
    for (off_t at = 0;;) {
      const ssize_t got = pread(sink_.fd, buf.data(), buf.size(), at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        *reason = std::string("TIFF: cannot read the temporary file: ") + std::strerror(errno);
        return false;
      }
      if (got == 0) break;
      if (!out.write(buf.data(), static_cast<size_t>(got))) break;
      at += got;
    }
    if (!out.flush()) {
      *reason = "TIFF: " + out.error_reason();
      return false;
    }
    return true;
  }

  bool fail(std::string* reason) {
    // The engine makes it the run's out of memory (every call of a writer
    // runs under its catch).
    if (sink_.no_memory) throw std::bad_alloc();
    if (sink_.error) {
      *reason = std::string("TIFF: cannot write: ") + std::strerror(sink_.error);
    } else {
      *reason = std::string("TIFF: cannot write: ") +
                (sink_.message[0] ? sink_.message : "libtiff failed");
    }
    return false;
  }

  int fd_;
  Metadata metadata_;
  Metadata page_metadata_;  // of the page being written, after the first
  int channels_;
  int pages_ = 1;          // begun
  bool pending_ = false;   // a page whose directory is still to write
  int level_;
  Sink sink_;
  TIFF* tiff_ = nullptr;
  size_t row_ = 0;
  uint32_t strip_index_ = 0;
  // Last: its threads stop before the members they use go.
  PieceRows<Strip> rows_;
};

}  // namespace

bool tiff_needs_bigtiff(int width, int height, uint64_t metadata_bytes, int channels) {
  return worst_case_bytes(width, height, metadata_bytes, channels) > UINT32_MAX;
}

std::unique_ptr<RowWriter> open_tiff_writer(int fd, const WriteOptions& options,
                                            std::string* reason) {
  if (options.compression < -1 || options.compression > 9) {
    *reason = "TIFF: the compression level must be 0 to 9";
    return nullptr;
  }
  if (options.channels < kGrey || options.channels > kRgba) {
    *reason = "TIFF: rows of 1 to 4 channels only";
    return nullptr;
  }
  return std::unique_ptr<RowWriter>(new TiffWriter(
      fd, threads_for(options.threads), options.compression,
      options.metadata, options.channels));
}

namespace {
// "LIBTIFF, Version 4.5.0" and copyright lines: the version's words.
std::string tiff_library_version() {
  const std::string text = TIFFGetVersion();
  const size_t at = text.find("Version ");
  if (at == std::string::npos) return text.substr(0, text.find('\n'));
  const size_t from = at + 8;
  return text.substr(from, text.find_first_of(" \n", from) - from);
}
}  // namespace

extern const FormatEntry kTiffFormat = {
    Format::kTiff, "tiff", "TIFF", nullptr, {".tif", ".tiff", nullptr},
    is_tiff_signature, open_tiff_reader, open_tiff_writer,
    kTakesCompression,
    kHoldsGrey | kHoldsAlpha | kHoldsPages | kHoldsFrames,
    kKeepsIcc | kKeepsXmp | kKeepsComment | kKeepsIptc | kKeepsResolution | kKeepsOrientation,
    false, "libtiff", tiff_library_version};

}  // namespace engine
}  // namespace kelvo
