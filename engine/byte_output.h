// A file, pipe or device written once, in order: small writes gathered in a
// buffer, large ones and row lists passed straight to the system.
#ifndef KELVOIMG_ENGINE_BYTE_OUTPUT_H
#define KELVOIMG_ENGINE_BYTE_OUTPUT_H

#include <cstddef>
#include <string>
#include <vector>

namespace kelvo {
namespace engine {

class ByteOutput {
 public:
  // Writes to fd, which it does not close.
  explicit ByteOutput(int fd, size_t buffer_bytes = size_t{1} << 20);
  ByteOutput(const ByteOutput&) = delete;
  ByteOutput& operator=(const ByteOutput&) = delete;

  // False once a write has failed (and from then on).
  bool write(const void* p, size_t n);
  // count rows of n bytes, row i at first + i * stride, in one system call
  // per up to 1024 rows when nothing is buffered.
  bool write_rows(const unsigned char* first, std::ptrdiff_t stride, int count, size_t n);
  // Everything buffered handed to the system.
  bool flush();
  bool failed() const { return error_ != 0; }
  // "cannot write: " and the error's text.
  std::string error_reason() const;

 private:
  bool write_through(const void* p, size_t n);

  int fd_;
  std::vector<unsigned char> buf_;
  size_t used_ = 0;
  int error_ = 0;
};

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_ENGINE_BYTE_OUTPUT_H
