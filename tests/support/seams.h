// Shared pieces of the white-box tests: a fixture that resets the layer call
// counters and planned allocation failures around each test, and the check
// that an image was re-opened to w x h at origin (0, 0) with the whole window.
#ifndef KELVOIMG_TESTS_SUPPORT_SEAMS_H
#define KELVOIMG_TESTS_SUPPORT_SEAMS_H

#include <gtest/gtest.h>
#include <kelvoimg.h>

#include "core/testing.h"

namespace kelvo_test {

class SeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvo::testing::layer_calls() = {};
    kelvo::testing::fail_allocations_from(0);
  }
  void TearDown() override { kelvo::testing::fail_allocations_from(0); }
  static const kelvo::testing::LayerCalls& calls() {
    return kelvo::testing::layer_calls();
  }
};

inline void expect_whole_image_at_origin(const KelvoImg& img, int w, int h) {
  EXPECT_EQ(w, img.Width());
  EXPECT_EQ(h, img.Height());
  EXPECT_EQ(0, img.OrigX());
  EXPECT_EQ(0, img.OrigY());
  EXPECT_EQ(0, img.MinX());
  EXPECT_EQ(w - 1, img.MaxX());
  EXPECT_EQ(0, img.MinY());
  EXPECT_EQ(h - 1, img.MaxY());
}

}  // namespace kelvo_test

#endif  // KELVOIMG_TESTS_SUPPORT_SEAMS_H
