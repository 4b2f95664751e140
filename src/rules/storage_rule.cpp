/*
 * Builds each check on max_storage_rows, so the byte product is formed only once it is known to
 * fit.
 */
#include "rules/storage_rule.h"

#include <climits>

namespace kelvo {
namespace detail {

long long max_storage_rows(long long w) {
  if (w < 1 || w > (INT_MAX - 7) / 3) return 0;
  // Width 5 needs 15 bytes, rounded to 16.
  const long long step = (w * 3 + 7) & ~7LL;
  return INT_MAX / step;
}

bool storage_fits(long long w, long long h) { return h >= 1 && h <= max_storage_rows(w); }

bool storage_bytes(int w, int h, int* out) {
  if (!storage_fits(w, h)) return false;
  *out = static_cast<int>(((static_cast<long long>(w) * 3 + 7) & ~7LL) * h);
  return true;
}

}  // namespace detail
}  // namespace kelvo
