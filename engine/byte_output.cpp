#include "byte_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "row_vectors.h"

namespace kelvo {
namespace engine {

namespace {

// A pipe's buffer, where the system lets it grow so far: with Linux's 64 KiB
// every 64 KiB written wakes the reader, and 768 MiB of rows took 0.7 to 0.8
// s through `cat` against 0.24 to 0.27 s with 1 MiB.
constexpr int kPipeBytes = 1 << 20;

void widen_pipe(int fd) {
#ifdef F_SETPIPE_SZ
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int now = fcntl(fd, F_GETPIPE_SZ);
  if (now >= 0 && now < kPipeBytes) (void)fcntl(fd, F_SETPIPE_SZ, kPipeBytes);  // best effort
#else
  (void)fd;
#endif
}

}  // namespace

ByteOutput::ByteOutput(int fd, size_t buffer_bytes) : fd_(fd), buf_(std::max<size_t>(buffer_bytes, 4096)) {
  widen_pipe(fd);
}

bool ByteOutput::write_through(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  while (n > 0 && !error_) {
    const ssize_t done = ::write(fd_, b, n);
    if (done < 0 && errno == EINTR) continue;
    // A result of 0 counts as EIO, as trying again might loop without end.
    if (done <= 0) {
      error_ = done < 0 ? errno : EIO;
      break;
    }
    b += done;
    n -= static_cast<size_t>(done);
  }
  return !error_;
}

bool ByteOutput::flush() {
  if (error_) return false;
  const size_t n = used_;
  used_ = 0;
  return write_through(buf_.data(), n);
}

bool ByteOutput::write(const void* p, size_t n) {
  if (error_) return false;
  // True here means only buffered: a failure may show at a later call, and the last bytes need a
  // closing flush(), as no destructor does it.
  if (used_ + n <= buf_.size()) {
    std::memcpy(buf_.data() + used_, p, n);
    used_ += n;
    return true;
  }
  if (!flush()) return false;
  if (n >= buf_.size() / 2) return write_through(p, n);
  std::memcpy(buf_.data(), p, n);
  used_ = n;
  return true;
}

bool ByteOutput::write_rows(const unsigned char* first, std::ptrdiff_t stride, int count,
                            size_t n) {
  if (error_) return false;
  if (static_cast<std::ptrdiff_t>(n) == stride) return write(first, n * static_cast<size_t>(count));
  if (n * static_cast<size_t>(count) < buf_.size() / 2) {
    for (int i = 0; i < count; ++i) {
      if (!write(first + i * stride, n)) return false;
    }
    return true;
  }
  if (!flush()) return false;
  iovec iov[kRowsPerCall];
  int row = 0;     // first row not yet written whole
  size_t at = 0;   // bytes of it already written
  while (row < count) {
    const int k = row_vectors(iov, first, stride, n, row, count, at);
    const ssize_t done = ::writev(fd_, iov, k);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      error_ = done < 0 ? errno : EIO;
      return false;
    }
    // A call may stop inside a row: 15000 bytes taken of 6000-byte rows leave row at 2 and at at
    // 3000, where the next list begins.
    advance_rows(static_cast<size_t>(done), n, &row, &at);
  }
  return true;
}

std::string ByteOutput::error_reason() const {
  return std::string("cannot write: ") + std::strerror(error_ ? error_ : EIO);
}

}  // namespace engine
}  // namespace kelvo
