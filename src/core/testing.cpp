// The test seams' state; compiled only into the static test build.
#include "core/testing.h"

#ifdef KELVOIMG_TESTING
namespace kelvo {
namespace testing {
namespace {
int g_fail_countdown = 0;  // 0: no failure planned
bool g_failing = false;
}  // namespace

LayerCalls& layer_calls() {
  static LayerCalls calls;
  return calls;
}

void fail_allocations_from(int n) {
  g_fail_countdown = n;
  g_failing = false;
}
}  // namespace testing

namespace detail {
bool allocation_fails() {
  if (testing::g_failing) return true;
  if (testing::g_fail_countdown > 0 && --testing::g_fail_countdown == 0) {
    testing::g_failing = true;
    return true;
  }
  return false;
}

void count_layer_call(int testing::LayerCalls::*counter) {
  ++(testing::layer_calls().*counter);
}
}  // namespace detail
}  // namespace kelvo
#endif
