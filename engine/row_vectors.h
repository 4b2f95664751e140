// Rows of a picture as one readv/writev call's vectors, and the place a call
// that moved some bytes leaves: shared by the buffered input and output.
#ifndef KELVOIMG_ENGINE_ROW_VECTORS_H
#define KELVOIMG_ENGINE_ROW_VECTORS_H

#include <sys/uio.h>

#include <cstddef>

namespace kelvo {
namespace engine {

// Linux's IOV_MAX.
constexpr int kRowsPerCall = 1024;

// Rows of n bytes, row r at first + r * stride. Fills iov with rows row to
// count - 1 (at most kRowsPerCall), the first from byte `at` on; the count.
inline int row_vectors(iovec* iov, const unsigned char* first, std::ptrdiff_t stride, size_t n,
                       int row, int count, size_t at) {
  int k = 0;
  for (int r = row; r < count && k < kRowsPerCall; ++r, ++k) {
    const size_t skip = r == row ? at : 0;
    iov[k].iov_base = const_cast<unsigned char*>(first + r * stride) + skip;
    iov[k].iov_len = n - skip;
  }
  return k;
}

// After a call moved `moved` bytes from (row, at) on: the row not yet whole
// and the bytes of it already moved.
inline void advance_rows(size_t moved, size_t n, int* row, size_t* at) {
  const size_t total = *at + moved;
  *row += static_cast<int>(total / n);
  *at = total % n;
}

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_ENGINE_ROW_VECTORS_H
