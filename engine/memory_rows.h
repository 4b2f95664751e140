// Row readers and writers over pictures in memory, for callers that hold the
// whole picture (tests, language bindings). Both are random access and give
// their rows in place, so the engine's workers compute from the one picture
// into the other at once.
#ifndef KELVOIMG_ENGINE_MEMORY_ROWS_H
#define KELVOIMG_ENGINE_MEMORY_ROWS_H

#include <cstring>

#include "rows.h"

namespace kelvo {
namespace engine {

// Picture row r (0 at the top) starts at top + r * stride; width * channels
// bytes.
class MemoryRowReader : public RandomAccessRowReader {
 public:
  MemoryRowReader(const unsigned char* top, std::ptrdiff_t stride, int width, int height,
                  int channels = kRgb)
      : top_(top), stride_(stride), width_(width), height_(height), channels_(channels) {}
  int width() const override { return width_; }
  int height() const override { return height_; }
  int channels() const override { return channels_; }
  bool read_rows_at(int first, unsigned char* dst, std::ptrdiff_t stride, int count,
                    std::string* reason) override {
    if (first < 0 || count < 0 || count > height_ - first) {
      *reason = "rows outside the picture";
      return false;
    }
    for (int i = 0; i < count; ++i) {
      std::memcpy(dst + i * stride, top_ + (static_cast<std::ptrdiff_t>(first) + i) * stride_,
                  static_cast<size_t>(width_) * channels_);
    }
    return true;
  }
  const unsigned char* rows_in_memory(std::ptrdiff_t* stride) const override {
    if (channels_ != kRgb) return nullptr;
    *stride = stride_;
    return top_;
  }

 private:
  const unsigned char* top_;
  std::ptrdiff_t stride_;
  int width_;
  int height_;
  int channels_;
};

class MemoryRowWriter : public RandomAccessRowWriter {
 public:
  MemoryRowWriter(unsigned char* top, std::ptrdiff_t stride, int width, int height,
                  int channels = kRgb)
      : top_(top), stride_(stride), width_(width), height_(height), channels_(channels) {}
  int channels() const override { return channels_; }
  bool begin(int width, int height, std::string* reason) override {
    if (width != width_ || height != height_) {
      *reason = "the picture's size differs from the buffer's";
      return false;
    }
    return true;
  }
  bool write_rows_at(int first, const unsigned char* src, std::ptrdiff_t stride, int count,
                     std::string* reason) override {
    if (first < 0 || count < 0 || count > height_ - first) {
      *reason = "rows outside the picture";
      return false;
    }
    for (int i = 0; i < count; ++i) {
      std::memcpy(top_ + (static_cast<std::ptrdiff_t>(first) + i) * stride_, src + i * stride,
                  static_cast<size_t>(width_) * channels_);
    }
    return true;
  }
  unsigned char* rows_in_memory(std::ptrdiff_t* stride) override {
    if (channels_ != kRgb) return nullptr;
    *stride = stride_;
    return top_;
  }

 private:
  unsigned char* top_;
  std::ptrdiff_t stride_;
  int width_;
  int height_;
  int channels_;
};

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_ENGINE_MEMORY_ROWS_H
