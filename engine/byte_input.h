// A file, pipe or device read once, in order, through one buffer: the
// readers look at the first bytes to find the format, then take the rest.
#ifndef KELVOIMG_ENGINE_BYTE_INPUT_H
#define KELVOIMG_ENGINE_BYTE_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo {
namespace engine {

class ByteInput {
 public:
  // Reads fd, which it does not close.
  explicit ByteInput(int fd, size_t buffer_bytes = size_t{1} << 20);
  ByteInput(const ByteInput&) = delete;
  ByteInput& operator=(const ByteInput&) = delete;

  int fd() const { return fd_; }
  // Makes up to n bytes available without taking them (n may exceed the
  // buffer's size: it grows); *available gets how many there are, fewer than
  // n only at the end of the input or after a read error.
  const unsigned char* peek(size_t n, size_t* available);
  // Takes up to n bytes into dst; fewer only at the end or after an error.
  size_t read(void* dst, size_t n);
  // Takes count rows of n bytes, row i to first + i * stride: what is
  // buffered by copy, the rest straight from the system into the rows (one
  // call per up to 1024 rows). The rows taken whole; fewer only at the end
  // or after an error.
  int read_rows(unsigned char* first, std::ptrdiff_t stride, int count, size_t n);
  // Takes and drops up to n bytes; the count dropped.
  size_t skip(size_t n);
  // One byte, or -1 at the end or after an error.
  int get() {
    if (pos_ < end_) return buf_[pos_++];
    return get_slow();
  }
  // Bytes taken so far.
  uint64_t offset() const { return taken_before_ + pos_; }
  // Where the next byte to take lies in fd's file, when fd is a regular file
  // (which a reader may then also read ahead of itself with pread); -1 for
  // pipes and devices.
  int64_t file_position() const { return start_ < 0 ? -1 : start_ + static_cast<int64_t>(offset()); }
  // True after a read failed; errno_value() is its errno.
  bool failed() const { return error_ != 0; }
  int errno_value() const { return error_; }
  // "cannot read: " and the error's text.
  std::string error_reason() const;

 private:
  int get_slow();
  bool fill();  // more bytes behind end_; false at the end or on error

  int fd_;
  int64_t start_ = -1;  // fd's offset when this input was made; -1: not a regular file
  std::vector<unsigned char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t taken_before_ = 0;  // bytes dropped from the buffer's front
  bool eof_ = false;
  int error_ = 0;
};

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_ENGINE_BYTE_INPUT_H
