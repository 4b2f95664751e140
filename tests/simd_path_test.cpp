// The instruction-set dispatch: what the CPU offers, and the test seam.
#include <gtest/gtest.h>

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

}  // namespace
