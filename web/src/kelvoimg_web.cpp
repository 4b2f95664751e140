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

// RGBA rows, top first, into the source image's RGB rows, bottom first.
void rgba_into_source() {
  unsigned char* storage = storage_of(g_src);
  for (int r = 0; r < g_height; ++r) {
    const unsigned char* in = g_rgba + static_cast<size_t>(r) * g_width * 4;
    unsigned char* out = storage + static_cast<size_t>(g_height - 1 - r) * row_bytes();
    for (int x = 0; x < g_width; ++x, in += 4, out += 3) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
    }
  }
}

// The result's RGB rows, bottom first, over the colours of the RGBA rows.
void result_into_rgba() {
  const unsigned char* storage = storage_of(g_dst);
  for (int r = 0; r < g_height; ++r) {
    const unsigned char* in = storage + static_cast<size_t>(g_height - 1 - r) * row_bytes();
    unsigned char* out = g_rgba + static_cast<size_t>(r) * g_width * 4;
    for (int x = 0; x < g_width; ++x, in += 3, out += 4) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
    }
  }
}

// The destination sized as the source; true when it holds storage.
bool size_destination() {
  if (g_dst.Width() != g_width || g_dst.Height() != g_height) {
    if (g_dst.Iopen(g_width, g_height) != 0) return false;
  }
  return g_dst.Width() == g_width;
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

// CDeriv of the picture put in, into a destination of zero bytes (the call
// writes the grid points only). Returns 0, or -1 after the library's report.
EMSCRIPTEN_KEEPALIVE int kelvoimg_web_deriv(int kind, int step_x, int step_y, int from_x,
                                            int from_y, int to_x, int to_y, float scale) {
  if (g_width < 1) return -1;
  if (g_channels == 4) rgba_into_source();
  if (!size_destination()) return -1;
  std::memset(storage_of(g_dst), 0, row_bytes() * g_height);
  return finish(g_dst.CDeriv(g_src, static_cast<KelvoImgDeriv>(kind), step_x, step_y,
                             syspoint{from_x, from_y}, syspoint{to_x, to_y}, scale));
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
