// The WebAssembly module's entry points for the JavaScript package: one
// picture at a time, held in two images between calls so that pictures of
// the same size reuse their memory.
//
// The picture comes in top row first, as the browser and the tool's files
// hold it; the library stores it as ILoad stores a file, the top row in the
// last storage row, so that y counts from the bottom row. An RGB picture is
// put by the caller straight into the source image's rows (one copy per row);
// an RGBA picture goes into a buffer beside it, which the calls here turn
// into the source's rows and, after the call, fill with the result's colours
// while its alpha bytes stay as they came.
#include <emscripten/emscripten.h>
#include <kelvoimg.h>
#include <wasm_simd128.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/diagnostics.h"
#include "rules/operation_rules.h"

namespace {

KelvoImg g_src;
KelvoImg g_dst;
unsigned char* g_rgba = nullptr;  // the RGBA picture, top row first
size_t g_rgba_capacity = 0;
int g_width = 0;
int g_height = 0;
int g_channels = 3;

// What the library wrote on standard error during the last call (progress
// lines on standard output are dropped): nothing of it is printed.
class Report final : public kelvo::detail::ReportSink {
 public:
  void take(kelvo::detail::ReportStream stream, const char* text, size_t n) override {
    if (stream == kelvo::detail::ReportStream::kErr) text_.append(text, n);
  }
  void clear() { text_.clear(); }
  const char* text() const { return text_.c_str(); }

 private:
  std::string text_;
};

Report g_report;

unsigned char* storage_of(KelvoImg& img) { return reinterpret_cast<unsigned char*>(&img(0, 0)); }

size_t row_bytes() { return static_cast<size_t>(g_width) * 3; }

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

// One row of w RGB pixels over the colours of w RGBA pixels, their alpha
// kept: 16 pixels a step, the rest one by one.
void rgb_row_over_rgba(const unsigned char* in, unsigned char* out, int w) {
  const v128_t alpha = wasm_i32x4_splat(static_cast<int>(0xff000000u));
  int x = 0;
  for (; x + 16 <= w; x += 16, in += 48, out += 64) {
    const v128_t r0 = wasm_v128_load(in), r1 = wasm_v128_load(in + 16);
    const v128_t r2 = wasm_v128_load(in + 32);
    const v128_t p0 = wasm_i8x16_shuffle(r0, r0, 0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0);
    const v128_t p1 =
        wasm_i8x16_shuffle(r0, r1, 12, 13, 14, 0, 15, 16, 17, 0, 18, 19, 20, 0, 21, 22, 23, 0);
    const v128_t p2 = wasm_i8x16_shuffle(r1, r2, 8, 9, 10, 0, 11, 12, 13, 0, 14, 15, 16, 0, 17,
                                         18, 19, 0);
    const v128_t p3 = wasm_i8x16_shuffle(r2, r2, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0, 13, 14,
                                         15, 0);
    const v128_t* keep[4] = {&p0, &p1, &p2, &p3};
    for (int k = 0; k < 4; ++k) {
      unsigned char* o = out + 16 * k;
      wasm_v128_store(o, wasm_v128_bitselect(wasm_v128_load(o), *keep[k], alpha));
    }
  }
  for (; x < w; ++x, in += 3, out += 4) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
  }
}

// RGBA rows, top first, into the source image's RGB rows, bottom first.
void rgba_into_source() {
  unsigned char* storage = storage_of(g_src);
  for (int r = 0; r < g_height; ++r) {
    rgba_row_to_rgb(g_rgba + static_cast<size_t>(r) * g_width * 4,
                    storage + static_cast<size_t>(g_height - 1 - r) * row_bytes(), g_width);
  }
}

// The result's RGB rows, bottom first, over the colours of the RGBA rows.
void result_into_rgba() {
  const unsigned char* storage = storage_of(g_dst);
  for (int r = 0; r < g_height; ++r) {
    rgb_row_over_rgba(storage + static_cast<size_t>(g_height - 1 - r) * row_bytes(),
                      g_rgba + static_cast<size_t>(r) * g_width * 4, g_width);
  }
}

// The destination sized as the source; true when it holds storage. *fresh:
// new storage, all zero.
bool size_destination(bool* fresh = nullptr) {
  const bool resize = g_dst.Width() != g_width || g_dst.Height() != g_height;
  if (fresh) *fresh = resize;
  if (resize && g_dst.Iopen(g_width, g_height) != 0) return false;
  return g_dst.Width() == g_width;
}

// Zero bytes wherever CDeriv with these parameters writes nothing, as in a
// fresh destination: whole rows off the grid, and on the grid rows of a
// step of 1 in x the columns outside it (at other steps the whole row; the
// call then writes its points).
void zero_off_grid(int step_x, int step_y, syspoint from, syspoint to) {
  long long x0 = 0, cols = 0, y0 = 0, rows = 0;
  const bool grid =
      kelvo::detail::deriv_grid_axis(from.x, to.x, step_x, 0, g_width - 1, g_width, &x0, &cols) &&
      kelvo::detail::deriv_grid_axis(from.y, to.y, step_y, 0, g_height - 1, g_height, &y0, &rows);
  unsigned char* storage = storage_of(g_dst);
  const size_t row = row_bytes();
  for (long long y = 0; y < g_height; ++y) {
    unsigned char* p = storage + static_cast<size_t>(y) * row;
    const bool grid_row = grid && step_x == 1 && y >= y0 && y < y0 + rows * step_y &&
                          (y - y0) % step_y == 0;
    if (!grid_row) {
      std::memset(p, 0, row);
      continue;
    }
    const size_t a = static_cast<size_t>(x0) * 3, b = static_cast<size_t>(x0 + cols) * 3;
    std::memset(p, 0, a);
    std::memset(p + b, 0, row - b);
  }
}

int finish(int result) {
  if (result == 0 && g_channels == 4) result_into_rgba();
  return result;
}

}  // namespace

extern "C" {

// Makes room for a width x height picture of `channels` (3 or 4) bytes a
// pixel and returns where the caller puts it: for RGBA a buffer of
// width * height * 4 bytes, top row first; for RGB the source image's
// storage, whose rows (width * 3 bytes) run from the picture's bottom row up.
// Null when the memory cannot be had, after a report on standard error.
EMSCRIPTEN_KEEPALIVE unsigned char* kelvoimg_web_input(int width, int height, int channels) {
  static const kelvo::detail::ScopedReportSink sink(&g_report);  // the module's one thread
  g_report.clear();
  g_width = g_height = 0;
  if (width < 1 || height < 1 || (channels != 3 && channels != 4)) return nullptr;
  if (g_src.Width() != width || g_src.Height() != height) {
    if (g_src.Iopen(width, height) != 0 || g_src.Width() != width) return nullptr;
  }
  if (channels == 4) {
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    if (bytes > g_rgba_capacity) {
      std::free(g_rgba);
      g_rgba_capacity = 0;
      g_rgba = static_cast<unsigned char*>(std::malloc(bytes));
      if (!g_rgba) {
        kelvo::detail::report(kelvo::detail::ReportStream::kErr,
                              "cannot allocate memory for a %d x %d RGBA picture", width, height);
        return nullptr;
      }
      g_rgba_capacity = bytes;
    }
  }
  g_width = width;
  g_height = height;
  g_channels = channels;
  return channels == 4 ? g_rgba : storage_of(g_src);
}

// The library's report of the last call that failed.
EMSCRIPTEN_KEEPALIVE const char* kelvoimg_web_report() { return g_report.text(); }

// Where the last call's result lies: the RGBA buffer, or for RGB the
// destination's storage, bottom row first.
EMSCRIPTEN_KEEPALIVE unsigned char* kelvoimg_web_output() {
  return g_channels == 4 ? g_rgba : storage_of(g_dst);
}

// FixedFilter of the picture put in. Returns 0, or -1 after the library's
// report.
EMSCRIPTEN_KEEPALIVE int kelvoimg_web_filter(int filter) {
  if (g_width < 1) return -1;
  if (g_channels == 4) rgba_into_source();
  if (!size_destination()) return -1;
  return finish(g_dst.FixedFilter(g_src, static_cast<IplFilter>(filter)));
}

// CDeriv of the picture put in, into a destination of zero bytes off the
// grid (the call writes the grid points only). Returns 0, or -1 after the library's report.
EMSCRIPTEN_KEEPALIVE int kelvoimg_web_deriv(int kind, int step_x, int step_y, int from_x,
                                            int from_y, int to_x, int to_y, float scale) {
  if (g_width < 1) return -1;
  if (g_channels == 4) rgba_into_source();
  bool fresh = false;
  if (!size_destination(&fresh)) return -1;
  const syspoint from{from_x, from_y}, to{to_x, to_y};
  if (!fresh && step_x >= 1 && step_y >= 1) zero_off_grid(step_x, step_y, from, to);
  return finish(g_dst.CDeriv(g_src, static_cast<KelvoImgDeriv>(kind), step_x, step_y, from, to,
                             scale));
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
