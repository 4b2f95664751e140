// The WebAssembly module's entry points for the JavaScript package: one
// picture at a time, which stays in JavaScript's memory, top row first as the
// browser holds it. The band engine runs the library call on bands of rows on
// this thread and asks the package, band by band, for each band's rows and
// gives it each band's result rows: the rows come straight into the band
// image (for RGBA through a band-sized buffer, turned into the library's RGB
// on the way), the file's top row in the last storage row, as the tool
// stores a picture, and go straight out of the band's result (RGBA with the
// picture's alpha). Each byte crosses into WebAssembly memory once and out
// once, while its band is in the cache, and the module needs memory for the
// bands only. The bytes are those of one call on the whole picture, as in
// the tool.
#include <emscripten/emscripten.h>
#include <kelvoimg.h>
#include <wasm_simd128.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/diagnostics.h"
#include "engine.h"
#include "reports.h"
#include "rules/operation_rules.h"

namespace {

// What the library reported during the last call, through the engine's sink
// (progress lines on standard output are dropped; nothing of it is printed),
// and the report of the last call that failed as one line: the library's, or
// the engine's reason.
kelvo::engine::ReportCapture g_capture(false);
std::string g_report;

// A buffer kept between calls, grown when a band needs more.
struct Buffer {
  unsigned char* data = nullptr;
  size_t capacity = 0;
  bool reserve(size_t bytes) {
    if (bytes <= capacity) return true;
    std::free(data);
    capacity = 0;
    data = static_cast<unsigned char*>(std::malloc(bytes));
    if (!data) return false;
    capacity = bytes;
    return true;
  }
};

Buffer g_rows;  // RGBA: the band's picture rows, then its result rows
int g_width = 0;
int g_height = 0;
int g_channels = 3;
// The picture's rows and the result's in this module's memory (top row
// first, rows packed), or null where the package holds them and copies rows
// in and out through rows_in and rows_out.
const unsigned char* g_in = nullptr;
unsigned char* g_out = nullptr;
// The alpha plane's pass: the picture's alpha as a grey picture (all three
// channels alpha), whose result's first channel becomes the result's alpha.
bool g_alpha_plane = false;
bool g_alpha_filtered = false;
int g_staged_first = 0;  // the picture rows that g_rows holds (RGBA reads)
int g_staged_count = 0;

// The package's side: copies picture rows first .. first + count - 1 to dst
// + i * stride (width * channels bytes each), result rows from src + i *
// stride into its result, and count rows of width alpha bytes from src into
// its result's alpha.
EM_JS(void, rows_in, (int first, int count, unsigned char* dst, int stride), {
  Module["kelvoimgRowsIn"](first, count, dst >>> 0, stride);
});
EM_JS(void, rows_out, (int first, int count, const unsigned char* src, int stride), {
  Module["kelvoimgRowsOut"](first, count, src >>> 0, stride);
});
EM_JS(void, alpha_out, (int first, int count, const unsigned char* src), {
  Module["kelvoimgAlphaOut"](first, count, src >>> 0);
});

bool rows_in_range(int first, int count, std::string* reason) {
  if (first >= 0 && count >= 0 && count <= g_height - first) return true;
  *reason = "rows outside the picture";
  return false;
}

size_t row_bytes() { return static_cast<size_t>(g_width) * g_channels; }

// The picture's rows first .. first + count - 1, packed: in place in this
// module's memory, or copied by the package into g_rows. Null when g_rows
// cannot grow.
const unsigned char* picture_rows(int first, int count) {
  if (g_in) return g_in + static_cast<size_t>(first) * row_bytes();
  if (!g_rows.reserve(row_bytes() * count)) return nullptr;
  rows_in(first, count, g_rows.data, static_cast<int>(row_bytes()));
  g_staged_first = first;
  g_staged_count = count;
  return g_rows.data;
}

// One row of w RGBA pixels into RGB: 16 pixels (64 bytes in, 48 out) a step
// with byte shuffles, the rest one by one.
void rgba_row_to_rgb(const unsigned char* in, unsigned char* out, int w) {
  int x = 0;
  for (; x + 16 <= w; x += 16, in += 64, out += 48) {
    const v128_t a0 = wasm_v128_load(in), a1 = wasm_v128_load(in + 16);
    const v128_t a2 = wasm_v128_load(in + 32), a3 = wasm_v128_load(in + 48);
    wasm_v128_store(out, wasm_i8x16_shuffle(a0, a1, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 16,
                                            17, 18, 20));
    wasm_v128_store(out + 16, wasm_i8x16_shuffle(a1, a2, 5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18,
                                                 20, 21, 22, 24, 25));
    wasm_v128_store(out + 32, wasm_i8x16_shuffle(a2, a3, 10, 12, 13, 14, 16, 17, 18, 20, 21, 22,
                                                 24, 25, 26, 28, 29, 30));
  }
  for (; x < w; ++x, in += 4, out += 3) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
  }
}

// One row of w RGB pixels with the alpha bytes of w RGBA pixels into w RGBA
// pixels: 16 pixels a step, the rest one by one.
void rgb_row_with_alpha(const unsigned char* rgb, const unsigned char* alpha_from,
                        unsigned char* out, int w) {
  const v128_t alpha = wasm_i32x4_splat(static_cast<int>(0xff000000u));
  int x = 0;
  for (; x + 16 <= w; x += 16, rgb += 48, alpha_from += 64, out += 64) {
    const v128_t r0 = wasm_v128_load(rgb), r1 = wasm_v128_load(rgb + 16);
    const v128_t r2 = wasm_v128_load(rgb + 32);
    const v128_t p[4] = {
        wasm_i8x16_shuffle(r0, r0, 0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0),
        wasm_i8x16_shuffle(r0, r1, 12, 13, 14, 0, 15, 16, 17, 0, 18, 19, 20, 0, 21, 22, 23, 0),
        wasm_i8x16_shuffle(r1, r2, 8, 9, 10, 0, 11, 12, 13, 0, 14, 15, 16, 0, 17, 18, 19, 0),
        wasm_i8x16_shuffle(r2, r2, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0, 13, 14, 15, 0)};
    for (int k = 0; k < 4; ++k) {
      wasm_v128_store(out + 16 * k,
                      wasm_v128_bitselect(wasm_v128_load(alpha_from + 16 * k), p[k], alpha));
    }
  }
  for (; x < w; ++x, rgb += 3, alpha_from += 4, out += 4) {
    out[0] = rgb[0];
    out[1] = rgb[1];
    out[2] = rgb[2];
    out[3] = alpha_from[3];
  }
}

// One row of w RGBA pixels' alpha bytes as w grey RGB pixels.
void alpha_row_to_grey(const unsigned char* in, unsigned char* out, int w) {
  for (int x = 0; x < w; ++x, in += 4, out += 3) out[0] = out[1] = out[2] = in[3];
}

// The engine's rows: RGB straight between the picture and the band images
// (in place when both are in this module's memory), RGBA turned into RGB on
// the way.
class Reader final : public kelvo::engine::RandomAccessRowReader {
 public:
  int width() const override { return g_width; }
  int height() const override { return g_height; }
  bool read_rows_at(int first, unsigned char* dst, std::ptrdiff_t stride, int count,
                    std::string* reason) override {
    if (!rows_in_range(first, count, reason)) return false;
    if (g_channels == 3) {
      if (!g_in) {
        rows_in(first, count, dst, static_cast<int>(stride));
        return true;
      }
      for (int i = 0; i < count; ++i) {
        std::memcpy(dst + i * stride, g_in + (static_cast<size_t>(first) + i) * row_bytes(),
                    row_bytes());
      }
      return true;
    }
    const unsigned char* rows = picture_rows(first, count);
    if (!rows) {
      *reason = "out of memory for the band's rows";
      return false;
    }
    const size_t row = row_bytes();
    for (int i = 0; i < count; ++i) {
      (g_alpha_plane ? alpha_row_to_grey : rgba_row_to_rgb)(rows + i * row, dst + i * stride,
                                                            g_width);
    }
    return true;
  }
  const unsigned char* rows_in_memory(std::ptrdiff_t* stride) const override {
    if (g_channels != 3 || !g_in) return nullptr;
    *stride = static_cast<std::ptrdiff_t>(row_bytes());
    return g_in;
  }
};

class Writer final : public kelvo::engine::RandomAccessRowWriter {
 public:
  bool begin(int width, int height, std::string* reason) override {
    if (width == g_width && height == g_height) return true;
    *reason = "the picture's size differs from the buffer's";
    return false;
  }
  bool write_rows_at(int first, const unsigned char* src, std::ptrdiff_t stride, int count,
                     std::string* reason) override {
    if (!rows_in_range(first, count, reason)) return false;
    const size_t row = row_bytes();
    if (g_channels == 3) {
      if (!g_out) {
        rows_out(first, count, src, static_cast<int>(stride));
        return true;
      }
      for (int i = 0; i < count; ++i) {
        std::memcpy(g_out + (static_cast<size_t>(first) + i) * row, src + i * stride, row);
      }
      return true;
    }
    if (g_alpha_plane) return write_alpha(first, src, stride, count, reason);
    // The alpha comes from the band's picture rows, read just before (the
    // engine reads, computes and writes one band after the other here);
    // rows not among them are read again.
    const unsigned char* alpha;
    if (g_in) {
      alpha = g_in + static_cast<size_t>(first) * row;
    } else if (first >= g_staged_first && first + count <= g_staged_first + g_staged_count) {
      alpha = g_rows.data + static_cast<size_t>(first - g_staged_first) * row;
    } else {
      alpha = picture_rows(first, count);
    }
    // Straight into the result, or into g_rows (over the alpha rows there)
    // for the package to copy out.
    unsigned char* rows = g_out ? g_out + static_cast<size_t>(first) * row
                          : g_in ? (g_rows.reserve(row * count) ? g_rows.data : nullptr)
                                 : const_cast<unsigned char*>(alpha);
    if (!alpha || !rows) {
      *reason = "out of memory for the band's rows";
      return false;
    }
    for (int i = 0; i < count; ++i) {
      rgb_row_with_alpha(src + i * stride, alpha + i * row, rows + i * row, g_width);
    }
    if (!g_out) rows_out(first, count, rows, static_cast<int>(row));
    g_staged_count = 0;  // its colours are the result's now
    return true;
  }

  unsigned char* rows_in_memory(std::ptrdiff_t* stride) override {
    if (g_channels != 3 || !g_out) return nullptr;
    *stride = static_cast<std::ptrdiff_t>(row_bytes());
    return g_out;
  }

 private:
  // The alpha plane's result rows (grey RGB) into the result's alpha bytes.
  bool write_alpha(int first, const unsigned char* src, std::ptrdiff_t stride, int count,
                   std::string* reason) {
    const size_t w = static_cast<size_t>(g_width);
    if (g_out) {
      for (int i = 0; i < count; ++i) {
        unsigned char* to = g_out + (static_cast<size_t>(first) + i) * w * 4 + 3;
        const unsigned char* from = src + i * stride;
        for (size_t x = 0; x < w; ++x) to[4 * x] = from[3 * x];
      }
      return true;
    }
    if (!g_alpha.reserve(w * count)) {
      *reason = "out of memory for the band's rows";
      return false;
    }
    for (int i = 0; i < count; ++i) {
      const unsigned char* from = src + i * stride;
      for (size_t x = 0; x < w; ++x) g_alpha.data[i * w + x] = from[3 * x];
    }
    alpha_out(first, count, g_alpha.data);
    return true;
  }

  static Buffer g_alpha;  // the alpha bytes of a band's result rows
};

Buffer Writer::g_alpha;

// Runs op over the picture on this thread. Returns 0, or -1 with the reason
// as the report.
int run(const kelvo::engine::Operation& op) {
  if (g_width < 1) return -1;
  std::string reason;
  Reader in;
  Writer out;
  g_staged_count = 0;
  g_alpha_plane = false;
  if (!kelvo::engine::run(op, in, out, kelvo::engine::RunOptions(1), &reason)) {
    g_report = kelvo::engine::one_line_report(reason);
    return -1;
  }
  if (g_channels == 4 && g_alpha_filtered) {
    g_staged_count = 0;
    g_alpha_plane = true;
    const bool done = kelvo::engine::run(op, in, out, kelvo::engine::RunOptions(1), &reason);
    g_alpha_plane = false;
    if (!done) {
      g_report = kelvo::engine::one_line_report(reason);
      return -1;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

// The picture of the calls that follow: width x height pixels of `channels`
// (3 or 4) bytes, rows packed, top row first. `in` and `out` are the
// picture's and the result's rows in this module's memory (apart from each
// other), or null where the package gives the rows as they are asked for
// and takes the result's. With alpha_filtered, an RGBA result's alpha is
// the operation on the alpha plane as a grey picture; else the picture's.
EMSCRIPTEN_KEEPALIVE void kelvoimg_web_picture(int width, int height, int channels,
                                               const unsigned char* in, unsigned char* out,
                                               int alpha_filtered) {
  static const kelvo::detail::ScopedReportSink sink(&g_capture);  // the module's one thread
  g_capture.clear();
  g_report.clear();
  g_width = width;
  g_height = height;
  g_channels = channels == 4 ? 4 : 3;
  g_in = in;
  g_out = out;
  g_alpha_filtered = alpha_filtered != 0;
}

// The library's report, or the engine's reason, of the last call that failed.
EMSCRIPTEN_KEEPALIVE const char* kelvoimg_web_report() {
  if (g_report.empty()) g_report = g_capture.report();
  return g_report.c_str();
}

// FixedFilter of the picture. Returns 0, or -1 after a report.
EMSCRIPTEN_KEEPALIVE int kelvoimg_web_filter(int filter) {
  kelvo::engine::Operation op;
  op.filter = static_cast<IplFilter>(filter);
  return run(op);
}

// CDeriv of the picture over the rectangle from..to, as the tool runs
// it: zero off the grid. Returns 0, or -1 after a report.
EMSCRIPTEN_KEEPALIVE int kelvoimg_web_deriv(int kind, int step_x, int step_y, int from_x,
                                            int from_y, int to_x, int to_y, float scale) {
  kelvo::engine::Operation op;
  op.is_deriv = true;
  op.kind = static_cast<KelvoImgDeriv>(kind);
  op.step_x = step_x;
  op.step_y = step_y;
  op.scale = scale;
  op.has_from = op.has_to = true;
  op.from = syspoint{from_x, from_y};
  op.to = syspoint{to_x, to_y};
  return run(op);
}

// The names the tool takes, from the library's one table: filter i (0..) and
// derivative kind i, with their library values; null past the last.
EMSCRIPTEN_KEEPALIVE const char* kelvoimg_web_filter_name(int i, int* value) {
  if (i < 0 || i >= static_cast<int>(sizeof kelvo::detail::kFilterNames /
                                     sizeof kelvo::detail::kFilterNames[0])) {
    return nullptr;
  }
  *value = kelvo::detail::kFilterNames[i].filter;
  return kelvo::detail::kFilterNames[i].name;
}

EMSCRIPTEN_KEEPALIVE const char* kelvoimg_web_deriv_name(int i, int* value) {
  if (i < 0 || i >= static_cast<int>(sizeof kelvo::detail::kDerivKindNames /
                                     sizeof kelvo::detail::kDerivKindNames[0])) {
    return nullptr;
  }
  *value = kelvo::detail::kDerivKindNames[i].kind;
  return kelvo::detail::kDerivKindNames[i].name;
}

}  // extern "C"
