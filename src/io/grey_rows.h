// Grey-to-RGB row expansion for the Netpbm reader: a scalar reference, an
// SSE2 and an AVX2 path, chosen by the CPU's best instruction set.
// Internal; the tests call each path.
#ifndef KELVOIMG_SRC_IO_GREY_ROWS_H
#define KELVOIMG_SRC_IO_GREY_ROWS_H

#include <cstddef>

#include "ipl/simd_path.h"

namespace kelvo {
namespace detail {

// rgb[3i] = rgb[3i+1] = rgb[3i+2] = grey[i] for i < n. The buffers do not
// overlap.
void expand_grey_scalar(const unsigned char* grey, unsigned char* rgb, size_t n);

// The same bytes as expand_grey_scalar; call only when grey_avx2_available().
// The _stream variant writes around the cache (for storage far larger than
// the cache; the bytes are then not cached for the next reader); call
// stream_fence() after the last row, before others may read the bytes.
void expand_grey_avx2(const unsigned char* grey, unsigned char* rgb, size_t n);
void expand_grey_avx2_stream(const unsigned char* grey, unsigned char* rgb, size_t n);
bool grey_avx2_available();

// The same bytes with SSE2 (every x86-64 CPU; elsewhere the scalar loop).
void expand_grey_sse2(const unsigned char* grey, unsigned char* rgb, size_t n);
void expand_grey_sse2_stream(const unsigned char* grey, unsigned char* rgb, size_t n);

// The fastest path this CPU has; stream asks for stores around the cache.
void expand_grey(const unsigned char* grey, unsigned char* rgb, size_t n, bool stream);

}  // namespace detail
}  // namespace kelvo

#endif  // KELVOIMG_SRC_IO_GREY_ROWS_H
