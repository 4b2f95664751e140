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
int g_staged_first = 0;  // the picture rows that g_rows holds (RGBA reads)
int g_staged_count = 0;

// The package's side: copies picture rows first .. first + count - 1 to dst
// + i * stride (width * channels bytes each), and result rows from src + i *
// stride into its result.
EM_JS(void, rows_in, (int first, int count, unsigned char* dst, int stride), {
  Module["kelvoimgRowsIn"](first, count, dst >>> 0, stride);
});
EM_JS(void, rows_out, (int first, int count, const unsigned char* src, int stride), {
  Module["kelvoimgRowsOut"](first, count, src >>> 0, stride);
});

bool rows_in_range(int first, int count, std::string* reason) {
  if (first >= 0 && count >= 0 && count <= g_height - first) return true;
  *reason = "rows outside the picture";
  return false;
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

// The engine's rows: RGB straight between the picture and the band images,
// RGBA through g_rows.
class Reader final : public kelvo::engine::RandomAccessRowReader {
 public:
  int width() const override { return g_width; }
  int height() const override { return g_height; }
  bool read_rows_at(int first, unsigned char* dst, std::ptrdiff_t stride, int count,
                    std::string* reason) override {
    if (!rows_in_range(first, count, reason)) return false;
    if (g_channels == 3) {
      rows_in(first, count, dst, static_cast<int>(stride));
      return true;
    }
    const size_t row = static_cast<size_t>(g_width) * 4;
    if (!g_rows.reserve(row * count)) {
      *reason = "out of memory for the band's rows";
      return false;
    }
    rows_in(first, count, g_rows.data, static_cast<int>(row));
    g_staged_first = first;
    g_staged_count = count;
    for (int i = 0; i < count; ++i) rgba_row_to_rgb(g_rows.data + i * row, dst + i * stride, g_width);
    return true;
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
    if (g_channels == 3) {
      rows_out(first, count, src, static_cast<int>(stride));
      return true;
    }
    // The alpha comes from the band's picture rows, read just before (the
    // engine reads, computes and writes one band after the other here);
    // rows not among them are read again.
    const size_t row = static_cast<size_t>(g_width) * 4;
    if (first < g_staged_first || first + count > g_staged_first + g_staged_count) {
      if (!g_rows.reserve(row * count)) {
        *reason = "out of memory for the band's rows";
        return false;
      }
      rows_in(first, count, g_rows.data, static_cast<int>(row));
      g_staged_first = first;
      g_staged_count = count;
    }
    unsigned char* rows = g_rows.data + static_cast<size_t>(first - g_staged_first) * row;
    for (int i = 0; i < count; ++i) {
      rgb_row_with_alpha(src + i * stride, rows + i * row, rows + i * row, g_width);
    }
    rows_out(first, count, rows, static_cast<int>(row));
    g_staged_count = 0;  // its colours are the result's now
    return true;
  }
};

// Runs op over the picture on this thread. Returns 0, or -1 with the reason
// as the report.
int run(const kelvo::engine::Operation& op) {
  if (g_width < 1) return -1;
  std::string reason;
  Reader in;
  Writer out;
  g_staged_count = 0;
  if (kelvo::engine::run(op, in, out, kelvo::engine::RunOptions(1), &reason)) return 0;
  g_report = kelvo::engine::one_line_report(reason);
  return -1;
}

}  // namespace

extern "C" {

// The picture of the calls that follow: width x height pixels of `channels`
// (3 or 4) bytes, whose rows the package gives as they are asked for.
EMSCRIPTEN_KEEPALIVE void kelvoimg_web_picture(int width, int height, int channels) {
  static const kelvo::detail::ScopedReportSink sink(&g_capture);  // the module's one thread
  g_capture.clear();
  g_report.clear();
  g_width = width;
  g_height = height;
  g_channels = channels == 4 ? 4 : 3;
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
