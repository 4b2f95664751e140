// The instruction-set dispatch and the copy around the cache.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ipl/simd_path.h"

namespace {

using kelvo::detail::SimdPath;

TEST(SimdPath, BestPathIsAvailableAndForcingIsObeyed) {
  EXPECT_TRUE(kelvo::detail::simd_path_available(kelvo::detail::best_simd_path()));
  for (SimdPath p : {SimdPath::kScalar, SimdPath::kSse2, SimdPath::kAvx2, SimdPath::kAvx512}) {
    if (!kelvo::detail::simd_path_available(p)) continue;
    kelvo::detail::force_simd_path(p);
    EXPECT_EQ(p, kelvo::detail::best_simd_path());
  }
  kelvo::detail::undo_force_simd_path();
#if defined(__x86_64__)
  EXPECT_TRUE(kelvo::detail::simd_path_available(SimdPath::kSse2));
  // The compiler's own checks ask the system about the register state too.
  EXPECT_EQ(__builtin_cpu_supports("avx2") != 0,
            kelvo::detail::simd_path_available(SimdPath::kAvx2));
  EXPECT_EQ(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                __builtin_cpu_supports("avx512vl"),
            kelvo::detail::simd_path_available(SimdPath::kAvx512));
#endif
}

// Every alignment of the destination against the line, sizes around the
// line and many lines long: the bytes of memcpy, and none outside.
TEST(CopyAroundCache, SameBytesAsMemcpyAndNothingOutside) {
  std::mt19937 rng(5);
  std::vector<unsigned char> src(4096 + 256);
  for (unsigned char& b : src) b = static_cast<unsigned char>(rng());
  alignas(64) static unsigned char dst[4096 + 512];
  const size_t sizes[] = {0, 1, 15, 63, 64, 65, 127, 128, 129, 191, 200, 1000, 4096};
  for (size_t off = 0; off < 64; ++off) {
    for (size_t n : sizes) {
      for (size_t src_off : {size_t{0}, size_t{7}}) {
        SCOPED_TRACE(testing::Message() << "offset " << off << " size " << n << " src " << src_off);
        std::memset(dst, 0xA5, sizeof dst);
        kelvo::detail::copy_around_cache(dst + 64 + off, src.data() + src_off, n);
        kelvo::detail::stream_fence();
        EXPECT_EQ(0, std::memcmp(dst + 64 + off, src.data() + src_off, n));
        size_t outside = 0;
        for (size_t i = 0; i < sizeof dst; ++i) {
          if ((i < 64 + off || i >= 64 + off + n) && dst[i] != 0xA5) ++outside;
        }
        EXPECT_EQ(0u, outside);
      }
    }
  }
}

}  // namespace
