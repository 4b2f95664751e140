// The test seams' state; compiled only into the static test build.
#include "core/testing.h"

#include <vector>

#ifdef KELVOIMG_TESTING
namespace kelvo {
namespace testing {
namespace {
int g_fail_countdown = 0;  // 0: no failure planned
bool g_failing = false;
size_t g_read_limit = 0;  // 0: none
int g_positional_reads = 0;
}  // namespace

LayerCalls& layer_calls() {
  static LayerCalls calls;
  return calls;
}

void fail_allocations_from(int n) {
  g_fail_countdown = n;
  g_failing = false;
}

int limit_positional_reads(size_t n) {
  g_read_limit = n;
  const int made = g_positional_reads;
  g_positional_reads = 0;
  return made;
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

ssize_t positional_read(int fd, const iovec* iov, int count, off_t at) {
  ++testing::g_positional_reads;
  if (testing::g_read_limit == 0) return preadv(fd, iov, count, at);
  // The same buffers, the last one cut and those after it left out.
  std::vector<iovec> cut;
  size_t left = testing::g_read_limit;
  for (int i = 0; i < count && left > 0; ++i) {
    const size_t take = iov[i].iov_len < left ? iov[i].iov_len : left;
    cut.push_back({iov[i].iov_base, take});
    left -= take;
  }
  return preadv(fd, cut.data(), static_cast<int>(cut.size()), at);
}

void count_layer_call(int testing::LayerCalls::*counter) {
  ++(testing::layer_calls().*counter);
}
}  // namespace detail
}  // namespace kelvo
#endif
