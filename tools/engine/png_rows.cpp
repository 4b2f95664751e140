// PNG rows through libpng. Reading: any colour type and bit depth as 8-bit
// RGB (grey of 1, 2 and 4 bits expanded over the full range, 16-bit samples
// scaled with rounding, palettes expanded, alpha and transparency dropped),
// row by row; only an interlaced file is decoded whole first, within the
// library's storage limit. Ancillary chunks are bounded so that a small file
// cannot make libpng allocate much. Writing: 8-bit RGB, libpng's defaults.
//
// The functions that call libpng may be left by its longjmp: nothing in
// their frames has a destructor, and nothing set after setjmp is read after
// the jump.
#include <png.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "byte_output.h"
#include "format_parts.h"
#include "rules/storage_rule.h"

namespace kelvo {
namespace engine {
namespace {

// Widest picture whose rows the library's storage can hold.
constexpr png_uint_32 kMaxWidth = (INT_MAX - 7) / 3;
// Ancillary chunks (text, profiles) beyond this many bytes: a compressed one
// whose text would grow past it is dropped (libpng skips it); one that is
// this large in the file is refused, before libpng allocates its length (see
// on_warning). Real ones are far smaller.
constexpr png_alloc_size_t kMaxChunkBytes = 8u << 20;
// And at most this many of them are kept.
constexpr png_uint_32 kMaxCachedChunks = 1000;

struct PngContext {
  ByteInput* in = nullptr;
  ByteOutput* out = nullptr;
  char message[256] = {};
  // libpng refuses a header with "Invalid IHDR data" after saying why in a
  // warning; that warning is kept for the reason.
  char header_warning[128] = {};
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
  if (ctx->header_warning[0] && std::strstr(message, "IHDR")) {
    std::snprintf(ctx->message, sizeof ctx->message, "%s: %s", message, ctx->header_warning);
  } else {
    std::snprintf(ctx->message, sizeof ctx->message, "%s", message);
  }
  png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
  // libpng only warns about a chunk longer than the chunk limit and then
  // allocates and reads it whole: a 45-byte file that announces a 2 GiB text
  // chunk would cost 2 GiB. Made an error here, before the allocation.
  if (std::strstr(message, "chunk data is too large")) png_error(png, message);
  if (std::strstr(message, "IHDR")) {
    std::snprintf(ctx->header_warning, sizeof ctx->header_warning, "%s", message);
  }
}

void read_bytes(png_structp png, png_bytep out, size_t n) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  if (ctx->in->read(out, n) != n) {
    png_error(png, ctx->in->failed() ? "cannot read the file" : "the file ends early");
  }
}

void write_bytes(png_structp png, png_bytep data, size_t n) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  if (!ctx->out->write(data, n)) png_error(png, std::strerror(errno));
}

void flush_bytes(png_structp) {}

struct Geometry {
  int width = 0;
  int height = 0;
  int passes = 1;
};

bool read_header(png_structp png, png_infop info, Geometry* g, PngFacts* facts) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
  if (facts) {
    facts->width = static_cast<int>(w);
    facts->height = static_cast<int>(h);
    facts->bit_depth = depth;
    facts->color_type = color;
    facts->interlaced = interlace != PNG_INTERLACE_NONE;
  }
  // An interlaced picture is held whole: within the library's storage limit.
  if (interlace != PNG_INTERLACE_NONE && !kelvo::detail::storage_fits(w, h)) {
    png_error(png, "image too large for its storage (above INT_MAX bytes)");
  }
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (depth == 16) png_set_scale_16(png);
  if (!(color & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
  png_set_strip_alpha(png);  // after palette expansion this drops tRNS too
  g->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 3) {
    png_error(png, "cannot expand to 8-bit RGB");
  }
  g->width = static_cast<int>(w);
  g->height = static_cast<int>(h);
  return true;
}

bool read_some(png_structp png, unsigned char* dst, std::ptrdiff_t stride, int count) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int i = 0; i < count; ++i) png_read_row(png, dst + i * stride, nullptr);
  return true;
}

// Every pass of an interlaced file into rows (row r at rows + r * row_bytes).
bool read_all_passes(png_structp png, const Geometry& g, unsigned char* rows, size_t row_bytes) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < g.passes; ++pass) {
    for (int r = 0; r < g.height; ++r) png_read_row(png, rows + r * row_bytes, nullptr);
  }
  return true;
}

bool read_end(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, info);
  return true;
}

class PngReader : public RowReader {
 public:
  PngReader(std::unique_ptr<ByteInput> in, PngFacts* facts) : in_(std::move(in)), facts_(facts) {
    ctx_.in = in_.get();
  }
  ~PngReader() override { png_destroy_read_struct(&png_, &info_, nullptr); }

  bool open(std::string* reason) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx_, on_error, on_warning);
    info_ = png_ ? png_create_info_struct(png_) : nullptr;
    if (!info_) {
      *reason = "PNG: out of memory";
      return false;
    }
    png_set_read_fn(png_, &ctx_, read_bytes);
    png_set_user_limits(png_, kMaxWidth, INT_MAX);
    png_set_chunk_malloc_max(png_, kMaxChunkBytes);
    png_set_chunk_cache_max(png_, kMaxCachedChunks);
    return check(read_header(png_, info_, &g_, facts_), reason);
  }

  int width() const override { return g_.width; }
  int height() const override { return g_.height; }

  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override {
    const size_t row = static_cast<size_t>(g_.width) * 3;
    if (g_.passes > 1) {
      if (whole_.empty()) {
        whole_.resize(row * static_cast<size_t>(g_.height));
        if (!check(read_all_passes(png_, g_, whole_.data(), row), reason)) return false;
      }
      for (int i = 0; i < count; ++i) {
        std::memcpy(dst + i * stride, whole_.data() + static_cast<size_t>(next_ + i) * row, row);
      }
    } else if (!check(read_some(png_, dst, stride, count), reason)) {
      return false;
    }
    next_ += count;
    // What follows the image data is read too: its chunks must be sound.
    if (next_ < g_.height) return true;
    if (!check(read_end(png_, info_), reason)) return false;
    if (facts_) {
      png_textp text = nullptr;
      const int n = png_get_text(png_, info_, &text, nullptr);
      for (int i = 0; i < n; ++i) {
        facts_->texts.push_back(std::string(text[i].key) + ": " +
                                std::string(text[i].text ? text[i].text : "", text[i].text_length));
      }
    }
    return true;
  }

 private:
  bool check(bool ok, std::string* reason) {
    if (!ok) *reason = std::string("PNG: ") + ctx_.message;
    return ok;
  }

  std::unique_ptr<ByteInput> in_;
  PngFacts* facts_;
  PngContext ctx_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  Geometry g_;
  int next_ = 0;
  std::vector<unsigned char> whole_;  // interlaced only
};

bool write_header(png_structp png, png_infop info, int w, int h) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  return true;
}

bool write_some(png_structp png, const unsigned char* src, std::ptrdiff_t stride, int count) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int i = 0; i < count; ++i) png_write_row(png, src + i * stride);
  return true;
}

bool write_end(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, info);
  return true;
}

class PngWriter : public RowWriter {
 public:
  explicit PngWriter(int fd) : out_(fd) { ctx_.out = &out_; }
  ~PngWriter() override { png_destroy_write_struct(&png_, &info_); }

  bool begin(int width, int height, std::string* reason) override {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx_, on_error, on_warning);
    info_ = png_ ? png_create_info_struct(png_) : nullptr;
    if (!info_) {
      *reason = "PNG: cannot write: out of memory";
      return false;
    }
    png_set_write_fn(png_, &ctx_, write_bytes, flush_bytes);
    return check(write_header(png_, info_, width, height), reason);
  }
  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) override {
    return check(write_some(png_, src, stride, count), reason);
  }
  bool finish(std::string* reason) override {
    if (!check(write_end(png_, info_), reason)) return false;
    if (!out_.flush()) {
      *reason = "PNG: " + out_.error_reason();
      return false;
    }
    return true;
  }

 private:
  bool check(bool ok, std::string* reason) {
    if (!ok) *reason = std::string("PNG: cannot write: ") + ctx_.message;
    return ok;
  }

  ByteOutput out_;
  PngContext ctx_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

}  // namespace

bool is_png_signature(const unsigned char* bytes, size_t n) {
  return n >= 8 && png_sig_cmp(bytes, 0, 8) == 0;
}

std::unique_ptr<RowReader> open_png_reader(std::unique_ptr<ByteInput> in, std::string* reason,
                                           PngFacts* facts) {
  std::unique_ptr<PngReader> reader(new PngReader(std::move(in), facts));
  if (!reader->open(reason)) return nullptr;
  return reader;
}

std::unique_ptr<RowWriter> open_png_writer(int fd, const WriteOptions&, std::string*) {
  return std::unique_ptr<RowWriter>(new PngWriter(fd));
}

}  // namespace engine
}  // namespace kelvo
