/*
 * Copies bytes with SSE2, using streaming stores for destinations that should bypass the caches.
 * Both copies first move a few bytes plainly until the streamed destination is aligned, then go on
 * in 64-byte blocks; copy_two leaves the streamed remainder to stream_copy. No state is kept
 * between calls, but the caller must end a run with finish_streaming before other threads read the
 * result.
 */
#include "copy_rows.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace kelvo {
namespace engine {
namespace {

inline __m128i load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Bytes before dst is 16-byte aligned (streaming stores need it), at most n.
size_t head_bytes(const unsigned char* dst, size_t n) {
  // An address ending in 5 needs 11 bytes; an aligned one gives 16 % 16, so 0.
  const size_t head = (16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16;
  return head < n ? head : n;
}

}  // namespace

void stream_copy(unsigned char* d, const unsigned char* s, size_t n) {
  const size_t head = head_bytes(d, n);
  std::memcpy(d, s, head);
  d += head;
  s += head;
  n -= head;
  for (; n >= 64; n -= 64, d += 64, s += 64) {
    const __m128i a = load(s), b = load(s + 16), c = load(s + 32), e = load(s + 48);
    // This store faults on an address that is not 16-byte aligned; the sources may lie anywhere,
    // as load takes them unaligned.
    _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
  }
  for (; n >= 16; n -= 16, d += 16, s += 16) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(d), load(s));
  }
  std::memcpy(d, s, n);
}

void copy_two(unsigned char* in_dst, const unsigned char* in_src, unsigned char* out_dst,
              const unsigned char* out_src, size_t n, bool stream) {
  if (!stream) {
    std::memcpy(in_dst, in_src, n);
    std::memcpy(out_dst, out_src, n);
    return;
  }
  // Only out_dst is aligned; in_dst gets unaligned stores.
  const size_t head = head_bytes(out_dst, n);
  std::memcpy(in_dst, in_src, head);
  std::memcpy(out_dst, out_src, head);
  size_t i = head;
  for (; i + 64 <= n; i += 64) {
    const __m128i a = load(in_src + i), b = load(in_src + i + 16), c = load(in_src + i + 32),
                  e = load(in_src + i + 48);
    const __m128i f = load(out_src + i), g = load(out_src + i + 16), h = load(out_src + i + 32),
                  k = load(out_src + i + 48);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(in_dst + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(in_dst + i + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(in_dst + i + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(in_dst + i + 48), e);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out_dst + i), f);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out_dst + i + 16), g);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out_dst + i + 32), h);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out_dst + i + 48), k);
  }
  std::memcpy(in_dst + i, in_src + i, n - i);
  // out_dst + i is still aligned here, so up to 63 bytes go as 16-byte blocks and a tail.
  stream_copy(out_dst + i, out_src + i, n - i);
}

// Streaming stores are weakly ordered: without the fence, another thread told that the rows are
// ready could still see old bytes.
void finish_streaming() { _mm_sfence(); }

}  // namespace engine
}  // namespace kelvo
