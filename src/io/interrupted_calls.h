// The Netpbm reader's and writer's system calls, retried when a signal
// interrupted them (EINTR): a program whose signal handlers were installed
// without SA_RESTART (Python installs its own so) otherwise sees a file that
// cannot be opened, or one that ends early, where the call was only cut
// short. Internal.
#ifndef KELVOIMG_SRC_IO_INTERRUPTED_CALLS_H
#define KELVOIMG_SRC_IO_INTERRUPTED_CALLS_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace kelvo {
namespace detail {

// fopen, again while a signal interrupts it (a FIFO's open waits for the
// other end).
inline std::FILE* open_file(const char* path, const char* mode) {
  std::FILE* f;
  do {
    f = std::fopen(path, mode);
  } while (!f && errno == EINTR);
  return f;
}

// True when the stream's last call failed only because a signal came; the
// error is cleared so that the stream can go on. The stream keeps its place:
// an interrupted read took no bytes.
inline bool interrupted(std::FILE* f) {
  if (!std::ferror(f) || errno != EINTR) return false;
  std::clearerr(f);
  return true;
}

// getc, going on after a signal: a byte, or EOF at the end or on an error.
inline int next_byte(std::FILE* f) {
  int c;
  while ((c = std::getc(f)) == EOF && interrupted(f)) {
  }
  return c;
}

// fread of n bytes, going on after a signal: fewer only at the end or on an
// error.
inline size_t read_fully(std::FILE* f, void* dst, size_t n) {
  size_t got = 0;
  do {
    got += std::fread(static_cast<unsigned char*>(dst) + got, 1, n - got, f);
  } while (got < n && interrupted(f));
  return got;
}

// write of all n bytes to the descriptor, going on after a signal and after
// a short write. False on an error.
inline bool write_fully(int fd, const unsigned char* bytes, size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(fd, bytes, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

}  // namespace detail
}  // namespace kelvo

#endif  // KELVOIMG_SRC_IO_INTERRUPTED_CALLS_H
