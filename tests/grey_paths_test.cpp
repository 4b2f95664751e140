// The grey-row expansion's SSE2 path, plain and streaming, against the
// scalar reference at every width around its 16-byte blocks and at every
// alignment of the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

#include "io/grey_rows.h"

namespace {

TEST(GreyRowsSse2, MatchesTheReferenceAtEveryWidthAndAlignment) {
  std::mt19937 rng(21);
  std::vector<unsigned char> grey(300);
  for (unsigned char& g : grey) g = static_cast<unsigned char>(rng());
  for (size_t n = 0; n <= grey.size(); n += n < 70 ? 1 : 23) {
    for (size_t shift = 0; shift < 16; ++shift) {
      SCOPED_TRACE(testing::Message() << "n " << n << " shift " << shift);
      std::vector<unsigned char> want(n * 3 + 40, 0xAB);
      kelvo::detail::expand_grey_scalar(grey.data(), want.data() + shift, n);
      std::vector<unsigned char> got(want.size(), 0xAB);
      kelvo::detail::expand_grey_sse2(grey.data(), got.data() + shift, n);
      EXPECT_EQ(want, got);
      // 16-byte aligned storage, so that shift is the output's alignment.
      alignas(16) static unsigned char streamed[300 * 3 + 40];
      std::fill(std::begin(streamed), std::end(streamed), 0xAB);
      kelvo::detail::expand_grey_sse2_stream(grey.data(), streamed + shift, n);
      kelvo::detail::stream_fence();
      EXPECT_TRUE(std::equal(want.begin(), want.end(), streamed));
    }
  }
}

}  // namespace
