// The fixed filters' kernels: one table of correlation weights that the
// generic path applies as written, and the shapes that the fast paths use,
// checked against that table when the library is compiled.
#ifndef KELVOIMG_SRC_IPL_FILTER_KERNELS_H
#define KELVOIMG_SRC_IPL_FILTER_KERNELS_H

#include <kelvoimg.h>

#include <cstddef>

namespace kelvo {
namespace detail {

constexpr int kFilterCount = 11;  // IplFilter values 0..10

// out(x, y) = sum over j, i of weights[j][i] * P(x + i - radius, y + j - radius),
// a neighbour outside the storage replaced by the nearest stored pixel; row 0
// of the weights is the smaller storage row. Divisor 1: the sum clamped to
// 0..255; otherwise (sum + divisor / 2) / divisor, the sum never negative.
struct KernelDesc {
  int radius;  // 1 (3x3) or 2 (5x5): only weights[0..2r][0..2r] count
  int divisor;
  int weights[5][5];
};

// Indexed by the IplFilter value.
inline constexpr KernelDesc kKernels[kFilterCount] = {
    {1, 1, {{-1, 0, 1}, {-1, 0, 1}, {-1, 0, 1}}},      // iplPrewittVert3x3
    {1, 1, {{-1, -1, -1}, {0, 0, 0}, {1, 1, 1}}},      // iplPrewittHorz3x3
    {1, 1, {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}}},      // iplSobelVert3x3
    {1, 1, {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}}},      // iplSobelHorz3x3
    {1, 1, {{-1, -1, -1}, {-1, 8, -1}, {-1, -1, -1}}},  // iplLaplace3x3
    {2, 1, {{-1, -1, -1, -1, -1},
            {-1, -1, -1, -1, -1},
            {-1, -1, 24, -1, -1},
            {-1, -1, -1, -1, -1},
            {-1, -1, -1, -1, -1}}},                     // iplLaplace5x5
    {1, 16, {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}}},         // iplGauss3x3
    {2, 256, {{1, 4, 6, 4, 1},
              {4, 16, 24, 16, 4},
              {6, 24, 36, 24, 6},
              {4, 16, 24, 16, 4},
              {1, 4, 6, 4, 1}}},                        // iplGauss5x5
    {1, 1, {{-1, -1, -1}, {-1, 9, -1}, {-1, -1, -1}}},  // iplHighPass3x3
    {2, 1, {{-1, -1, -1, -1, -1},
            {-1, -1, -1, -1, -1},
            {-1, -1, 25, -1, -1},
            {-1, -1, -1, -1, -1},
            {-1, -1, -1, -1, -1}}},                     // iplHighPass5x5
    {1, 1, {{0, -1, 0}, {-1, 5, -1}, {0, -1, 0}}},      // iplSharpen3x3
};

// How a fast path computes a kernel: first a vertical pass V = sum over j of
// vert[j] * row j, then along the row:
//   kSeparable:      sum over i of horz[i] * V(x + i - r), so w[j][i] = vert[j] * horz[i]
//   kCentreMinusBox: centre * P(x, y) - sum over i of V(x + i - r) (vert, horz all 1)
//   kCross:          V(x) + sum over i of horz[i] * P(x + i - r, y), so the
//                    centre column carries vert and the centre row horz
// shift: log2 of the divisor (0 for divisor 1).
enum class FormKind { kSeparable, kCentreMinusBox, kCross };
struct KernelForm {
  FormKind kind;
  int radius;
  int shift;
  int centre;
  int vert[5];
  int horz[5];
};

inline constexpr KernelForm kForms[kFilterCount] = {
    {FormKind::kSeparable, 1, 0, 0, {1, 1, 1}, {-1, 0, 1}},
    {FormKind::kSeparable, 1, 0, 0, {-1, 0, 1}, {1, 1, 1}},
    {FormKind::kSeparable, 1, 0, 0, {1, 2, 1}, {-1, 0, 1}},
    {FormKind::kSeparable, 1, 0, 0, {-1, 0, 1}, {1, 2, 1}},
    {FormKind::kCentreMinusBox, 1, 0, 9, {1, 1, 1}, {1, 1, 1}},
    {FormKind::kCentreMinusBox, 2, 0, 25, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}},
    {FormKind::kSeparable, 1, 4, 0, {1, 2, 1}, {1, 2, 1}},
    {FormKind::kSeparable, 2, 8, 0, {1, 4, 6, 4, 1}, {1, 4, 6, 4, 1}},
    {FormKind::kCentreMinusBox, 1, 0, 10, {1, 1, 1}, {1, 1, 1}},
    {FormKind::kCentreMinusBox, 2, 0, 26, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}},
    {FormKind::kCross, 1, 0, 0, {-1, 5, -1}, {-1, 0, -1}},
};

constexpr int form_weight(const KernelForm& f, int j, int i) {
  const int r = f.radius;
  switch (f.kind) {
    case FormKind::kSeparable:
      return f.vert[j] * f.horz[i];
    case FormKind::kCentreMinusBox:
      return (j == r && i == r ? f.centre : 0) - f.vert[j] * f.horz[i];
    case FormKind::kCross:
      return (i == r ? f.vert[j] : 0) + (j == r ? f.horz[i] : 0);
  }
  return 0;
}

constexpr bool form_matches(const KernelForm& f, const KernelDesc& k) {
  if (f.radius != k.radius || (1 << f.shift) != k.divisor) return false;
  for (int j = 0; j <= 2 * k.radius; ++j) {
    for (int i = 0; i <= 2 * k.radius; ++i) {
      if (form_weight(f, j, i) != k.weights[j][i]) return false;
    }
  }
  return true;
}

constexpr bool all_forms_match() {
  for (int n = 0; n < kFilterCount; ++n) {
    if (!form_matches(kForms[n], kKernels[n])) return false;
  }
  return true;
}
static_assert(all_forms_match(), "a fast-path form differs from its kernel");

// Filters one output row of w pixels. rows[j] is storage row y + j - r,
// already clamped into the image (2r + 1 pointers); out receives w*3 bytes.
using FilterRowFn = void (*)(const unsigned char* const* rows, unsigned char* out,
                             int w, int filter);

// Applies kKernels as written, pixel by pixel: the reference.
void filter_row_generic(const unsigned char* const* rows, unsigned char* out, int w,
                        int filter);
// The fast paths' algorithm in plain C++, one lane at a time.
void filter_row_scalar(const unsigned char* const* rows, unsigned char* out, int w,
                       int filter);
// SSE2 on x86, and in WebAssembly built with SIMD, whose 128-bit vectors the
// SSE2 intrinsics compile to; AVX2 on x86 only.
#if defined(__x86_64__) || defined(__i386__) || defined(__wasm_simd128__)
#define KELVOIMG_HAVE_SSE2_FILTERS 1
void filter_row_sse2(const unsigned char* const* rows, unsigned char* out, int w,
                     int filter);
#endif
#if defined(__x86_64__) || defined(__i386__)
#define KELVOIMG_HAVE_AVX2_FILTERS 1
void filter_row_avx2(const unsigned char* const* rows, unsigned char* out, int w,
                     int filter);
#endif
#if defined(__x86_64__)
#define KELVOIMG_HAVE_AVX512_FILTERS 1
void filter_row_avx512(const unsigned char* const* rows, unsigned char* out, int w,
                       int filter);
#endif

// The ways the layer can filter; iplFixedFilter takes the fastest one the
// processor has, chosen once.
enum class FilterPath { kGeneric, kScalar, kSse2, kAvx2, kAvx512 };
bool filter_path_available(FilterPath path);
// Rows y0 .. y1 - 1 (0 <= y0 <= y1 <= h) of what iplFixedFilter makes of an
// image of h rows of w pixels, on the same path, for callers whose rows lie
// in memory of their own: row y of the source at src + y * src_stride, of the
// result at dst + y * dst_stride (a stride may be negative; the two do not
// overlap). Rows are walked toward higher source addresses, as the row
// filters' prefetch expects.
void fixed_filter_rows(const unsigned char* src, ptrdiff_t src_stride, unsigned char* dst,
                       ptrdiff_t dst_stride, int w, int h, int y0, int y1, IplFilter filter);
// iplFixedFilter on a given path (the scalar one when the processor lacks
// it), without counting a layer call; tests use it to compare the paths.
int fixed_filter_on_path(const IplImage* src, IplImage* dst, IplFilter filter,
                         FilterPath path);

}  // namespace detail
}  // namespace kelvo

#endif  // KELVOIMG_SRC_IPL_FILTER_KERNELS_H
