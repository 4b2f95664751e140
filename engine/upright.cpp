/*
 * Serves a picture's rows in upright order by holding the stored picture whole and mapping each
 * output pixel back to its stored one. Orientation 1 bypasses all this and hands requests straight
 * to the input. Otherwise the first read_rows fills the buffer through load, and later calls copy
 * on from the row where the last one stopped. Moving to another picture drops the buffer, so the
 * next read loads afresh.
 */
#include "upright.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>


namespace kelvo {
namespace engine {

UprightReader::UprightReader(RowReader& in, int orientation, uint64_t memory_limit)
    : in_(in),
      orientation_(orientation >= 2 && orientation <= 8 ? orientation : 1),
      memory_limit_(memory_limit) {}

UprightReader::~UprightReader() { release(); }

// Leaves the state that makes read_rows load again from row 0. Repeated calls are harmless, since
// delete[] accepts null; a mapping needs bytes_ still at its mapped length.
void UprightReader::release() {
  if (mapped_) {
    munmap(pixels_, bytes_);
  } else {
    delete[] pixels_;
  }
  pixels_ = nullptr;
  mapped_ = false;
  loaded_ = false;
  next_ = 0;
}

void UprightReader::next_picture(int orientation) {
  release();
  orientation_ = orientation >= 2 && orientation <= 8 ? orientation : 1;
}

int UprightReader::width() const { return orientation_ >= 5 ? in_.height() : in_.width(); }
int UprightReader::height() const { return orientation_ >= 5 ? in_.width() : in_.height(); }

bool UprightReader::load(std::string* reason) {
  const int w = in_.width(), h = in_.height();
  // Widened before multiplying: 40000 x 30000 pixels of 3 channels are 3,600,000,000 bytes, more
  // than a 32-bit int holds.
  const size_t row = static_cast<size_t>(w) * static_cast<size_t>(in_.channels());
  bytes_ = row * static_cast<size_t>(h);
  if (bytes_ <= memory_limit_) pixels_ = new (std::nothrow) unsigned char[bytes_];
  if (!pixels_) {
    // Past the limit (or out of memory): a temporary file holds it.
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/kelvoimg-upright-XXXXXX";
    const int fd = mkstemp(&path[0]);
    if (fd < 0) {
      *reason = std::string("cannot make a temporary file to turn the picture: ") + std::strerror(errno);
      return false;
    }
    // mkstemp has put the real name into path. With the name gone, the file lasts only as long as
    // its descriptor or mapping.
    unlink(path.c_str());
    void* map = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(bytes_)) == 0) {
      map = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    // Saved first because close may change errno; the mapping outlives the descriptor.
    const int error = errno;
    close(fd);
    if (map == MAP_FAILED) {
      *reason = std::string("cannot make a temporary file to turn the picture: ") + std::strerror(error);
      return false;
    }
    pixels_ = static_cast<unsigned char*>(map);
    mapped_ = true;
  }
  // In blocks of rows, as the input likes them.
  for (int y = 0; y < h;) {
    // A height of 150 is read as 64, 64 and 22 rows.
    const int n = h - y < 64 ? h - y : 64;
    if (!in_.read_rows(pixels_ + static_cast<size_t>(y) * row, static_cast<std::ptrdiff_t>(row), n, reason)) {
      return false;
    }
    y += n;
  }
  return true;
}

const unsigned char* UprightReader::source(int x, int y) const {
  const int w = in_.width(), h = in_.height();
  int sx = x, sy = y;
  switch (orientation_) {
    case 2: sx = w - 1 - x; break;                  // mirrored left to right
    case 3: sx = w - 1 - x; sy = h - 1 - y; break;  // turned half way
    case 4: sy = h - 1 - y; break;                  // mirrored top to bottom
    case 5: sx = y; sy = x; break;                  // transposed
    // With a stored 3 x 2 picture, upright (0, 0) takes stored (0, 1), the bottom left pixel, at
    // pixel index 1 * 3 + 0 = 3.
    case 6: sx = y; sy = h - 1 - x; break;          // to be turned 90 degrees clockwise
    case 7: sx = w - 1 - y; sy = h - 1 - x; break;  // transversed
    case 8: sx = w - 1 - y; sy = x; break;          // to be turned 90 degrees anticlockwise
    default: break;
  }
  return pixels_ + (static_cast<size_t>(sy) * static_cast<size_t>(w) + static_cast<size_t>(sx)) *
                       static_cast<size_t>(in_.channels());
}

bool UprightReader::read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                              std::string* reason) {
  if (orientation_ == 1) return in_.read_rows(dst, stride, count, reason);
  // Subtracting from the height, rather than adding count to next_, keeps a huge count from
  // overflowing.
  if (count < 0 || count > height() - next_) {
    *reason = "rows past the picture's end asked for";
    return false;
  }
  if (!loaded_) {
    if (!load(reason)) return false;
    loaded_ = true;
  }
  const int w = width();
  const size_t pixel = static_cast<size_t>(in_.channels());
  for (int i = 0; i < count; ++i) {
    unsigned char* out = dst + i * stride;
    const int y = next_ + i;
    // Orientation 4 reverses only the row order, so each row is contiguous in storage and one copy
    // does.
    if (orientation_ == 4) {
      std::memcpy(out, source(0, y), static_cast<size_t>(w) * pixel);  // a whole stored row
      continue;
    }
    for (int x = 0; x < w; ++x) std::memcpy(out + pixel * static_cast<size_t>(x), source(x, y), pixel);
  }
  next_ += count;
  return true;
}

}  // namespace engine
}  // namespace kelvo
