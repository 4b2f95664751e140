// The layer's fixed filters: checks, the row loop with replicated border rows,
// in-place filtering, the generic reference row filter and the choice of path.
#include <cstring>
#include <new>

#include "core/testing.h"
#include "ipl/filter_kernels.h"
#include "ipl/ipl.h"
#include "ipl/simd_path.h"

namespace kelvo {
namespace detail {

void filter_row_generic(const unsigned char* const* rows, unsigned char* out, int w,
                        int filter) {
  const KernelDesc& k = kKernels[filter];
  const int r = k.radius;
  for (int x = 0; x < w; ++x) {
    for (int c = 0; c < 3; ++c) {
      int sum = 0;
      for (int j = 0; j <= 2 * r; ++j) {
        for (int i = 0; i <= 2 * r; ++i) {
          int px = x + i - r;
          px = px < 0 ? 0 : px >= w ? w - 1 : px;
          sum += k.weights[j][i] * rows[j][static_cast<size_t>(px) * 3 + c];
        }
      }
      int v = k.divisor == 1 ? sum : (sum + k.divisor / 2) / k.divisor;
      v = v < 0 ? 0 : v > 255 ? 255 : v;
      out[static_cast<size_t>(x) * 3 + c] = static_cast<unsigned char>(v);
    }
  }
}

namespace {

FilterRowFn row_fn(FilterPath path) {
  switch (path) {
    case FilterPath::kGeneric:
      return filter_row_generic;
    case FilterPath::kScalar:
      return filter_row_scalar;
#ifdef KELVOIMG_HAVE_SSE2_FILTERS
    case FilterPath::kSse2:
      return filter_row_sse2;
#endif
#ifdef KELVOIMG_HAVE_AVX2_FILTERS
    case FilterPath::kAvx2:
      return filter_row_avx2;
#endif
#ifdef KELVOIMG_HAVE_AVX512_FILTERS
    case FilterPath::kAvx512:
      return filter_row_avx512;
#endif
    default:
      break;
  }
  return filter_row_scalar;
}

FilterPath best_path() {
  switch (best_simd_path()) {
    case SimdPath::kAvx512: return FilterPath::kAvx512;
    case SimdPath::kAvx2: return FilterPath::kAvx2;
    case SimdPath::kSse2: return FilterPath::kSse2;
    case SimdPath::kScalar: break;
  }
  return FilterPath::kScalar;
}

// rows[j] = row_at(y + j - r) for j = 0 .. 2r, the row number clamped into
// 0 .. h - 1: border rows are replicated by clamping the row pointers, so the
// row filters only see rows that exist.
template <typename RowAt>
void clamped_rows(const unsigned char** rows, int y, int r, int h, RowAt row_at) {
  for (int j = 0; j <= 2 * r; ++j) {
    const int k = y + j - r;
    rows[j] = row_at(k < 0 ? 0 : k >= h ? h - 1 : k);
  }
}

// Rows y0 .. y1 - 1 of the filtered image (see fixed_filter_rows), with fn.
void filter_row_range(const unsigned char* src, ptrdiff_t src_stride, unsigned char* dst,
                      ptrdiff_t dst_stride, int w, int h, int y0, int y1, int filter,
                      FilterRowFn fn) {
  const int r = kKernels[filter].radius;
  const bool up = src_stride >= 0;
  const unsigned char* rows[5];
  for (int n = 0; n < y1 - y0; ++n) {
    const int y = up ? y0 + n : y1 - 1 - n;
    clamped_rows(rows, y, r, h, [&](int k) { return src + k * src_stride; });
    fn(rows, dst + y * dst_stride, w, filter);
  }
}

// Filters h rows of w pixels, rows w*3 bytes apart.
//
// When src and dst are the same storage, output row y is made in a spare row
// and written back only after the source rows it needs are saved: rows
// y - r .. y - 1 are kept, as they were, in a ring of r rows, and the rows from
// y on are still untouched in the image. That is the result of filtering a
// copy, with r + 1 rows of extra memory instead of a whole image.
int filter_rows(const unsigned char* src, unsigned char* dst, int w, int h,
                int filter, FilterRowFn fn) {
  const int r = kKernels[filter].radius;
  const size_t stride = static_cast<size_t>(w) * 3;
  const bool in_place = src == dst;
  if (!in_place) {
    const ptrdiff_t step = static_cast<ptrdiff_t>(stride);
    filter_row_range(src, step, dst, step, w, h, 0, h, filter, fn);
    return kIplStatusOk;
  }
  unsigned char* const spare =
      allocation_fails() ? nullptr
                         : new (std::nothrow) unsigned char[stride * static_cast<size_t>(r + 1)];
  if (!spare) return kIplStatusNoMemory;
  unsigned char* const out_row = spare;
  unsigned char* const ring = spare + stride;
  const unsigned char* rows[5];
  for (int y = 0; y < h; ++y) {
    clamped_rows(rows, y, r, h, [&](int k) {
      return k < y ? ring + stride * static_cast<size_t>(k % r)
                   : src + stride * static_cast<size_t>(k);
    });
    unsigned char* const row = dst + stride * static_cast<size_t>(y);
    fn(rows, out_row, w, filter);
    std::memcpy(ring + stride * static_cast<size_t>(y % r), row, stride);
    std::memcpy(row, out_row, stride);
  }
  delete[] spare;
  return kIplStatusOk;
}

}  // namespace

bool filter_path_available(FilterPath path) {
  switch (path) {
    case FilterPath::kGeneric:
    case FilterPath::kScalar:
      return true;
#ifdef KELVOIMG_HAVE_SSE2_FILTERS
    case FilterPath::kSse2:
      return simd_path_available(SimdPath::kSse2);
#endif
#ifdef KELVOIMG_HAVE_AVX2_FILTERS
    case FilterPath::kAvx2:
      return simd_path_available(SimdPath::kAvx2);
#endif
#ifdef KELVOIMG_HAVE_AVX512_FILTERS
    case FilterPath::kAvx512:
      return simd_path_available(SimdPath::kAvx512);
#endif
    default:
      return false;
  }
}

void fixed_filter_rows(const unsigned char* src, ptrdiff_t src_stride, unsigned char* dst,
                       ptrdiff_t dst_stride, int w, int h, int y0, int y1, IplFilter filter) {
  filter_row_range(src, src_stride, dst, dst_stride, w, h, y0, y1, static_cast<int>(filter),
                   row_fn(best_path()));
}

int fixed_filter_on_path(const IplImage* src, IplImage* dst, IplFilter filter,
                         FilterPath path) {
  const int f = static_cast<int>(filter);
  if (f < 0 || f >= kFilterCount) return kIplStatusBadFilter;
  if (!src || !dst || !src->imageData || !dst->imageData ||
      src->width != dst->width || src->height != dst->height) {
    return kIplStatusBadImage;
  }
  // The rows walked (width*3 bytes each) must lie inside both storages.
  int bytes = 0;
  if (!storage_bytes(src->width, src->height, &bytes) || src->image_size < bytes ||
      dst->image_size < bytes) {
    return kIplStatusBadImage;
  }
  // A path the processor lacks would stop the program; the scalar one serves.
  if (!filter_path_available(path)) path = FilterPath::kScalar;
  return filter_rows(src->imageData, dst->imageData, src->width, src->height, f,
                     row_fn(path));
}

}  // namespace detail
}  // namespace kelvo

int iplFixedFilter(const IplImage* src, IplImage* dst, IplFilter filter) {
  kelvo::detail::count_layer_call(&kelvo::testing::LayerCalls::fixed_filter);
  return kelvo::detail::fixed_filter_on_path(src, dst, filter, kelvo::detail::best_path());
}
