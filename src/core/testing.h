// Seams for white-box tests: counts of layer calls and allocations made to
// fail. They exist only in builds with KELVOIMG_TESTING (the static library
// that the tests link); the shipped library compiles them away.
#ifndef KELVOIMG_SRC_CORE_TESTING_H
#define KELVOIMG_SRC_CORE_TESTING_H

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace kelvo {
namespace testing {

struct LayerCalls {
  int create_header = 0;
  int allocate = 0;
  int clone = 0;
  int deallocate = 0;
  int fixed_filter = 0;
};

#ifdef KELVOIMG_TESTING
LayerCalls& layer_calls();
// The n-th allocation from now (1 = the next) and every later one fails,
// until reset with n = 0.
void fail_allocations_from(int n);
// Each positional read from now on hands over at most n bytes, as a read
// that the system cut short would (0: no limit). Returns the number of
// positional reads made since the last call.
int limit_positional_reads(size_t n);
#endif

}  // namespace testing

namespace detail {
#ifdef KELVOIMG_TESTING
// True when the test seam says this allocation is to fail.
bool allocation_fails();
void count_layer_call(int testing::LayerCalls::*counter);
// preadv, cut to the planned limit.
ssize_t positional_read(int fd, const iovec* iov, int count, off_t at);
#else
inline bool allocation_fails() { return false; }
inline void count_layer_call(int testing::LayerCalls::*) {}
inline ssize_t positional_read(int fd, const iovec* iov, int count, off_t at) {
  return preadv(fd, iov, count, at);
}
#endif
}  // namespace detail
}  // namespace kelvo

#endif  // KELVOIMG_SRC_CORE_TESTING_H
