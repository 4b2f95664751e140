/*
 * Decides which derivative kinds, steps, filters and coordinates are accepted, and works out grid
 * points along one axis. The refusal functions return null or a constant report text and keep no
 * state. filter_reach indexes the kernel table unchecked, so filter_refusal has to take the value
 * first.
 */
#include "rules/operation_rules.h"

#include <algorithm>

#include "ipl/filter_kernels.h"

namespace kelvo {
namespace detail {

// Every filter has its name, and the names follow the order of the values.
constexpr bool names_in_value_order() {
  for (int i = 0; i < kFilterNameCount; ++i) {
    if (kFilterNames[i].filter != i) return false;
  }
  // Kinds need only rise strictly, so gaps between their values pass; a filter's value must equal
  // its index.
  for (int i = 1; i < kDerivKindCount; ++i) {
    if (kDerivKindNames[i].kind <= kDerivKindNames[i - 1].kind) return false;
  }
  return true;
}
static_assert(kFilterNameCount == kFilterCount, "a filter without a name");
static_assert(names_in_value_order(), "names out of the order of their values");

const char* deriv_refusal(int kind, int step_x, int step_y) {
  switch (kind) {
    case DerivDx:
    case DerivDy:
    case DerivMagSqr:
    case DerivMag:
    case DerivLap: break;
    default: return " IDeriv: unknown type of derivative/or not yet implemented";
  }
  if (step_x < 1 || step_y < 1) return "CDeriv: stepX and stepY must be at least 1";
  return nullptr;
}

const char* filter_refusal(int filter) {
  if (filter >= 0 && filter < kFilterCount) return nullptr;
  return "FixedFilter: unknown filter";
}

int filter_reach(IplFilter filter) { return kKernels[filter].radius; }

// Rounds the distance up to whole steps: anchor 2, step 3, lo 6 gives (4 + 2) / 3 = 2 steps, so 8.
// With lo below anchor the result could fall before anchor.
long long grid_at_or_after(long long anchor, long long step, long long lo) {
  return anchor + step * ((lo - anchor + step - 1) / step);
}

bool deriv_grid_axis(long long anchor, long long last, long long step, long long window_first,
                     long long window_last, long long size, long long* first,
                     long long* count) {
  // Including anchor here meets grid_at_or_after's precondition. With anchor 0, last 9, step 4,
  // window 0 to 9 and size 10, the range is 1 to 8, so first is 4 and count 2. On false, neither
  // output is written.
  const long long lo = std::max<long long>({anchor, window_first + 1, 0});
  const long long hi = std::min<long long>({last, window_last - 1, size - 1});
  if (lo > hi) return false;
  const long long start = grid_at_or_after(anchor, step, lo);
  if (start > hi) return false;
  *first = start;
  *count = (hi - start) / step + 1;
  return true;
}

ImageBox box_of(const KelvoImg& img) {
  return {img.Width(), img.Height(), img.MinX(), img.MaxX(),
          img.MinY(),  img.MaxY(),   img.OrigX(), img.OrigY()};
}

// In 64 bits, so that an origin near the int limits cannot overflow the sums.
const char* point_refusal(const ImageBox& b, int x, int y, bool storage_test) {
  const long long first_x = static_cast<long long>(b.orig_x) + b.min_x;
  const long long last_x = static_cast<long long>(b.orig_x) + b.max_x;
  const long long first_y = static_cast<long long>(b.orig_y) + b.min_y;
  const long long last_y = static_cast<long long>(b.orig_y) + b.max_y;
  if (x < first_x || x > last_x || y < first_y || y > last_y) {
    return "IcheckValid: out of the box....";
  }
  if (!storage_test) return nullptr;
  // The window may reach beyond the storage, so passing the first test does not prove that the
  // pixel exists.
  const long long column = static_cast<long long>(x) - b.orig_x;
  const long long row = static_cast<long long>(y) - b.orig_y;
  if (column >= 0 && column < b.width && row >= 0 && row < b.height) return nullptr;
  return "IcheckAll: don't do that: range error";
}

}  // namespace detail
}  // namespace kelvo
