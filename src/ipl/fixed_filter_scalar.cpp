// The fixed filters' fast-path algorithm in plain C++, one lane at a time: the
// path for processors without vectors and for rows narrower than a vector step.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "ipl/filter_kernels.h"

#define KELVOIMG_FILTER_TARGET

namespace kelvo {
namespace detail {
namespace {

struct Isa {
  static constexpr size_t kLanes = 1;
  using V = int;
  using Cell = int;
  static V zero() { return 0; }
  static V set1(int n) { return n; }
  static V load_u8(const unsigned char* p) { return *p; }
  static V load(const Cell* p) { return *p; }
  static void store(Cell* p, V v) { *p = v; }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V mul(V a, int n) { return a * n; }
  template <int k>
  static V shl(V a) {
    return a * (1 << k);  // a may be negative: no shift of a negative value
  }
  template <int k>
  static V shr(V a) {
    return a >> k;  // only applied to sums that are never negative
  }
  static unsigned char clamp(V v) {
    return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  static void pack_store(unsigned char* p, V lo, V hi) {
    p[0] = clamp(lo);
    p[1] = clamp(hi);
  }
};

#include "ipl/fixed_filter_rows.h"

}  // namespace

void filter_row_scalar(const unsigned char* const* rows, unsigned char* out, int w,
                       int filter) {
  filter_row_isa(rows, out, w, filter);
}

}  // namespace detail
}  // namespace kelvo
