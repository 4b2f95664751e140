// PNG input and output through libpng, with its errors turned into reasons.
#include "png_files.h"

#include <png.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "image_files.h"

namespace kelvo {
namespace cli {
namespace {

// Widest picture whose storage the library can hold: rows of w*3 bytes
// rounded up to 8 must fit INT_MAX.
constexpr png_uint_32 kMaxWidth = (INT_MAX - 7) / 3;
// Ancillary chunks (text, profiles) beyond this many bytes: a compressed one
// whose text would grow past it is dropped (libpng skips it); one that is this
// large in the file is refused, before libpng allocates its length (see
// on_warning). Real ones are far smaller.
constexpr png_alloc_size_t kMaxChunkBytes = 8u << 20;
// And at most this many of them are kept.
constexpr png_uint_32 kMaxCachedChunks = 1000;

// Shared by libpng's callbacks: the stream, and libpng's last error.
struct PngContext {
  std::FILE* file = nullptr;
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
  if (std::fread(out, 1, n, ctx->file) != n) {
    png_error(png, std::ferror(ctx->file) ? "cannot read the file" : "the file ends early");
  }
}

void write_bytes(png_structp png, png_bytep data, size_t n) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, n, ctx->file) != n) png_error(png, std::strerror(errno));
}

void flush_bytes(png_structp) {}

// The picture's size and how many passes its rows take.
struct PngGeometry {
  int width = 0;
  int height = 0;
  int passes = 1;
};

// The functions below that call libpng may be left by its longjmp: nothing
// in their frames has a destructor, and nothing set after setjmp is read
// after the jump.
bool read_header(png_structp png, png_infop info, PngGeometry* geometry, PngFacts* facts) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
  if (!storage_fits(w, h)) png_error(png, "image too large for its storage (above INT_MAX bytes)");
  if (facts) {
    facts->width = static_cast<int>(w);
    facts->height = static_cast<int>(h);
    facts->bit_depth = depth;
    facts->color_type = color;
    facts->interlaced = interlace != PNG_INTERLACE_NONE;
  }
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (depth == 16) png_set_scale_16(png);
  if (!(color & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
  png_set_strip_alpha(png);  // after palette expansion this drops tRNS too
  geometry->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 3) {
    png_error(png, "cannot expand to 8-bit RGB");
  }
  geometry->width = static_cast<int>(w);
  geometry->height = static_cast<int>(h);
  return true;
}

// The file's first row goes to the last storage row, as the library loads a
// Netpbm file. Interlaced passes read each row again into the same place.
bool read_rows(png_structp png, png_infop info, const PngGeometry& g, unsigned char* base) {
  if (setjmp(png_jmpbuf(png))) return false;
  const size_t row_bytes = static_cast<size_t>(g.width) * 3;
  for (int pass = 0; pass < g.passes; ++pass) {
    for (int r = 0; r < g.height; ++r) {
      png_read_row(png, base + static_cast<size_t>(g.height - 1 - r) * row_bytes, nullptr);
    }
  }
  png_read_end(png, info);
  return true;
}

bool encode(png_structp png, png_infop info, int w, int h, const unsigned char* top,
            std::ptrdiff_t stride) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int r = 0; r < h; ++r) png_write_row(png, top + r * stride);
  png_write_end(png, info);
  return true;
}

}  // namespace

bool is_png_signature(const unsigned char* bytes, size_t n) {
  return n >= 8 && png_sig_cmp(bytes, 0, 8) == 0;
}

bool read_png(std::FILE* f, KelvoImg* img, std::string* reason, PngFacts* facts) {
  PngContext ctx;
  ctx.file = f;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    *reason = "PNG: out of memory";
    return false;
  }
  png_set_read_fn(png, &ctx, read_bytes);
  png_set_user_limits(png, kMaxWidth, INT_MAX);
  png_set_chunk_malloc_max(png, kMaxChunkBytes);
  png_set_chunk_cache_max(png, kMaxCachedChunks);
  PngGeometry geometry;
  bool ok = read_header(png, info, &geometry, facts);
  if (ok && !open_storage(img, geometry.width, geometry.height, reason)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;  // the library's own reason
  }
  ok = ok && read_rows(png, info, geometry, storage(img));
  if (ok && facts) {
    png_textp text = nullptr;
    const int count = png_get_text(png, info, &text, nullptr);
    for (int i = 0; i < count; ++i) {
      facts->texts.push_back(std::string(text[i].key) + ": " +
                             std::string(text[i].text ? text[i].text : "", text[i].text_length));
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) *reason = std::string("PNG: ") + ctx.message;
  return ok;
}

bool write_png(const std::string& path, int w, int h, const unsigned char* top,
               std::ptrdiff_t stride, std::string* reason) {
  PngContext ctx;
  ctx.file = std::fopen(path.c_str(), "wb");
  if (!ctx.file) {
    *reason = std::string("cannot create: ") + std::strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = info != nullptr;
  if (ok) {
    png_set_write_fn(png, &ctx, write_bytes, flush_bytes);
    ok = encode(png, info, w, h, top, stride);
  } else {
    std::snprintf(ctx.message, sizeof ctx.message, "out of memory");
  }
  png_destroy_write_struct(&png, &info);
  // A failed close is a failed write: the data may not have reached the file.
  if (std::fclose(ctx.file) != 0 && ok) {
    ok = false;
    std::snprintf(ctx.message, sizeof ctx.message, "%s", std::strerror(errno));
  }
  if (!ok) *reason = std::string("PNG: cannot write: ") + ctx.message;
  return ok;
}

}  // namespace cli
}  // namespace kelvo
