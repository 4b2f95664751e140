/*
 * Unread bytes lie in buf_ from pos_ to end_, and fill() is the one place that adds to them.
 * peek(), get_slow() and small reads go through it, while large reads and spaced-out rows empty
 * the buffer first and then have the system write into the caller's memory. Both ways keep
 * taken_before_ + pos_ equal to the bytes taken, on which offset() and file_position() rest. End
 * of input and errors are sticky: once either is set, no more is read from fd_.
 */
#include "byte_input.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "row_vectors.h"

namespace kelvo {
namespace engine {

ByteInput::ByteInput(int fd, size_t buffer_bytes) : fd_(fd), buf_(std::max<size_t>(buffer_bytes, 4096)) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) start_ = lseek(fd, 0, SEEK_CUR);
}

bool ByteInput::fill() {
  if (eof_ || error_) return false;
  // Each branch leaves room behind end_: a read() of zero bytes would return 0 and pass for the
  // end of the input.
  if (pos_ == end_) {
    taken_before_ += pos_;
    pos_ = end_ = 0;
  } else if (end_ == buf_.size()) {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      taken_before_ += pos_;
      end_ -= pos_;
      pos_ = 0;
    } else {
      // A peek of 10000 bytes into a full 4096-byte buffer doubles it twice, to 16384. Pointers
      // from earlier peeks go stale here, as they do after the memmove.
      buf_.resize(buf_.size() * 2);
    }
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    error_ = errno;
    return false;
  }
}

const unsigned char* ByteInput::peek(size_t n, size_t* available) {
  while (end_ - pos_ < n && fill()) {
  }
  *available = std::min(n, end_ - pos_);
  return buf_.data() + pos_;
}

size_t ByteInput::read(void* dst, size_t n) {
  auto* out = static_cast<unsigned char*>(dst);
  size_t done = 0;
  const size_t buffered = std::min(n, end_ - pos_);
  std::memcpy(out, buf_.data() + pos_, buffered);
  pos_ += buffered;
  done += buffered;
  // Large reads go straight to dst, past the buffer.
  while (done < n && !eof_ && !error_) {
    if (n - done < buf_.size() / 2) {
      if (!fill()) break;
      const size_t k = std::min(n - done, end_ - pos_);
      std::memcpy(out + done, buf_.data() + pos_, k);
      pos_ += k;
      done += k;
      continue;
    }
    // The buffer is empty here, so these bytes are next in order and count straight into
    // taken_before_.
    const ssize_t got = ::read(fd_, out + done, n - done);
    if (got > 0) {
      done += static_cast<size_t>(got);
      taken_before_ += static_cast<uint64_t>(got);
    } else if (got == 0) {
      eof_ = true;
    } else if (errno != EINTR) {
      error_ = errno;
    }
  }
  return done;
}

int ByteInput::read_rows(unsigned char* first, std::ptrdiff_t stride, int count, size_t n) {
  int row = 0;    // first row not yet whole
  size_t at = 0;  // bytes of it already there
  // Small rows, or rows in one run: the buffered path serves them as well.
  if (static_cast<std::ptrdiff_t>(n) == stride || n < 4096) {
    for (; row < count; ++row) {
      if (read(first + row * stride, n) != n) return row;
    }
    return count;
  }
  // With n = 5000 and 12000 bytes buffered, two rows become whole and at = 2000, where readv goes
  // on in the third.
  while (row < count && pos_ < end_) {
    const size_t k = std::min(n - at, end_ - pos_);
    std::memcpy(first + row * stride + at, buf_.data() + pos_, k);
    pos_ += k;
    at += k;
    if (at == n) {
      ++row;
      at = 0;
    }
  }
  iovec iov[kRowsPerCall];
  while (row < count && !eof_ && !error_) {
    const int k = row_vectors(iov, first, stride, n, row, count, at);
    const ssize_t got = ::readv(fd_, iov, k);
    if (got > 0) {
      taken_before_ += static_cast<uint64_t>(got);
      advance_rows(static_cast<size_t>(got), n, &row, &at);
    } else if (got == 0) {
      eof_ = true;
    } else if (errno != EINTR) {
      error_ = errno;
    }
  }
  return row;
}

size_t ByteInput::skip(size_t n) {
  size_t done = 0;
  unsigned char scratch[1 << 14];
  while (done < n) {
    const size_t got = read(scratch, std::min(n - done, sizeof scratch));
    if (got == 0) break;
    done += got;
  }
  return done;
}

int ByteInput::get_slow() {
  if (!fill()) return -1;
  // A fill() that succeeded added at least one byte.
  return buf_[pos_++];
}

std::string ByteInput::error_reason() const {
  return std::string("cannot read: ") + std::strerror(error_ ? error_ : EIO);
}

}  // namespace engine
}  // namespace kelvo
