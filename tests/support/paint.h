// Fills an image's storage from a function of the storage position.
#ifndef KELVOIMG_TESTS_SUPPORT_PAINT_H
#define KELVOIMG_TESTS_SUPPORT_PAINT_H

#include <kelvoimg.h>

#include <cstddef>

#include "support/probe.h"

namespace kelvo_test {

// Sets channel c at storage (col, row) to f(col, row, c). (Images are painted
// in place: a returned copy would lose its origin.)
template <typename F>
void paint(KelvoImg& img, F f) {
  unsigned char* d = KelvoImgTestProbe::data(img);
  const int w = img.Width(), h = img.Height();
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col)
      for (int c = 0; c < 3; ++c)
        d[(static_cast<size_t>(row) * w + col) * 3 + c] =
            static_cast<unsigned char>(f(col, row, c));
}

}  // namespace kelvo_test

#endif  // KELVOIMG_TESTS_SUPPORT_PAINT_H
