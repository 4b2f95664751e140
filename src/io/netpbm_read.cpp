// Netpbm reader: ILoad for binary grey maps (P5) and pixel maps (P6) with one
// byte per sample. The whole header is parsed and checked before the image is
// touched; the raster then goes straight into the storage.
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/diagnostics.h"
#include "core/testing.h"
#include "io/grey_rows.h"
#include "io/interrupted_calls.h"
#include "ipl/ipl.h"
#include "rules/netpbm_header.h"

namespace {

// Grey rows are read in chunks of about this many bytes (at least one row), so
// that the chunk stays in the cache between the read and the expansion.
constexpr size_t kGreyChunkBytes = size_t{128} << 10;

// Rows handed to one positional vector read; Linux takes up to 1024 (IOV_MAX).
// Emscripten's preadv reads every buffer from the call's offset, so there
// each call takes one row.
#ifdef __EMSCRIPTEN__
constexpr int kRowsPerRead = 1;
#else
constexpr int kRowsPerRead = 1024;
#endif

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

int next_file_byte(void* f) { return kelvo::detail::next_byte(static_cast<std::FILE*>(f)); }

// Where file row n goes: storage row height - 1 - n.
unsigned char* storage_row(unsigned char* data, size_t row_bytes, int height, int n) {
  return data + static_cast<size_t>(height - 1 - n) * row_bytes;
}

// Zero bytes for everything not delivered: file row n from byte `done` on,
// and every later file row (storage rows 0 .. height - 2 - n).
void zero_rest(unsigned char* data, size_t row_bytes, int height, int n, size_t done) {
  if (n >= height) return;
  std::memset(storage_row(data, row_bytes, height, n) + done, 0, row_bytes - done);
  std::memset(data, 0, static_cast<size_t>(height - 1 - n) * row_bytes);
}

// P6 rows of a regular file, read from byte offset `at` straight into their
// storage rows with positional vector reads, up to kRowsPerRead rows a call.
// Returns false when the file ended (or failed) early; the rest is then zero.
bool read_rgb_positional(int fd, off_t at, unsigned char* data, size_t row_bytes,
                         int height) {
  int n = 0;        // file row being filled
  size_t done = 0;  // bytes of it already there
  iovec iov[kRowsPerRead];
  while (n < height) {
    int count = 0;
    for (int r = n; r < height && count < kRowsPerRead; ++r, ++count) {
      const size_t skip = r == n ? done : 0;
      iov[count].iov_base = storage_row(data, row_bytes, height, r) + skip;
      iov[count].iov_len = row_bytes - skip;
    }
    const ssize_t got = kelvo::detail::positional_read(fd, iov, count, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    at += got;
    size_t left = static_cast<size_t>(got);
    while (left > 0) {
      const size_t take = left < row_bytes - done ? left : row_bytes - done;
      done += take;
      left -= take;
      if (done == row_bytes) {
        ++n;
        done = 0;
      }
    }
  }
  zero_rest(data, row_bytes, height, n, done);
  return n == height;
}

// P6 rows from the stream (a pipe or FIFO), one fread per row straight into
// its storage row. Returns false when the stream ended early; the rest is
// then zero.
bool read_rgb_stream(std::FILE* f, unsigned char* data, size_t row_bytes, int height) {
  for (int n = 0; n < height; ++n) {
    const size_t got = kelvo::detail::read_fully(f, storage_row(data, row_bytes, height, n), row_bytes);
    if (got < row_bytes) {
      zero_rest(data, row_bytes, height, n, got);
      return false;
    }
  }
  return true;
}

// P5 rows from the stream in chunks of whole rows through `grey` (room for
// chunk_rows rows), each row expanded into its storage row. Bytes that the
// stream does not deliver count as zero grey. Returns false when it ended
// early.
bool read_grey_stream(std::FILE* f, unsigned char* grey, int chunk_rows,
                      unsigned char* data, int width, int height) {
  const size_t row_bytes = static_cast<size_t>(width) * 3;
  // Large storage is written around the cache (at 2048 x 2048 the load then
  // takes 0.6 times as long).
  const bool around_cache = row_bytes * height >= kelvo::detail::kStreamStoreBytes;
  bool complete = true;
  for (int n = 0; n < height; n += chunk_rows) {
    const int rows = height - n < chunk_rows ? height - n : chunk_rows;
    const size_t want = static_cast<size_t>(rows) * width;
    const size_t got = complete ? kelvo::detail::read_fully(f, grey, want) : 0;
    if (got < want) {
      std::memset(grey + got, 0, want - got);
      complete = false;
    }
    for (int r = 0; r < rows; ++r) {
      kelvo::detail::expand_grey(grey + static_cast<size_t>(r) * width,
                                 storage_row(data, row_bytes, height, n + r), width,
                                 around_cache);
    }
  }
  if (around_cache) kelvo::detail::stream_fence();
  return complete;
}

// The buffer P5 rows are read through: *chunk_rows whole rows of w bytes,
// about kGreyChunkBytes (at least one row, at most h). Null when it cannot be
// had.
std::unique_ptr<unsigned char[]> grey_chunk(int w, int h, int* chunk_rows) {
  const size_t per_chunk = kGreyChunkBytes / static_cast<size_t>(w);
  *chunk_rows = per_chunk < 1                         ? 1
                : per_chunk > static_cast<size_t>(h) ? h
                                                     : static_cast<int>(per_chunk);
  if (kelvo::detail::allocation_fails()) return nullptr;
  return std::unique_ptr<unsigned char[]>(
      new (std::nothrow) unsigned char[static_cast<size_t>(*chunk_rows) * w]);
}

}  // namespace

using kelvo::detail::report;
using kelvo::detail::ReportStream;

int KelvoImg::ILoad(const char* path) {
  FilePtr file(path ? kelvo::detail::open_file(path, "rb") : nullptr);
  if (!file) {
    report(ReportStream::kErr, "KelvoImg::load cannot open file");
    return Ierror(path);
  }
  std::FILE* const f = file.get();
  kelvo::detail::NetpbmHeader header;
  kelvo::detail::read_netpbm_header(next_file_byte, f, &header);
  using kelvo::detail::NetpbmVerdict;
  if (header.verdict == NetpbmVerdict::kNoMagic) {
    return Ierror("the file is not in PGM/PPM format\n");
  }
  const int format = header.magic == 6 ? 1 : 2;
  report(ReportStream::kOut, "format = %d\n", format);

  if (header.verdict == NetpbmVerdict::kBadSize) return Ierror("Error in PGM/PPM Header!\n");
  const int w = header.width, h = header.height;
  report(ReportStream::kOut, "width = %d height = %d\n", w, h);

  int storage = 0;
  if (!kelvo::detail::storage_bytes(w, h, &storage)) return Ierror("ILoad: image too large");
  if (header.verdict == NetpbmVerdict::kMaxvalAbove255) {
    return Ierror("ILoad: maximum value above 255 is not supported");
  }

  // One report for a raster that cannot be complete: found here for a regular
  // file, whose length is known (nothing has changed yet), or after the read
  // for a pipe that ended early. Storage fits an int, so these sizes do too.
  const auto file_too_short = [this] {
    return Ierror("ILoad: the file is shorter than its header announces");
  };
  const size_t pixel_bytes = format == 1 ? 3 : 1;
  const long long raster = static_cast<long long>(w) * h * static_cast<long long>(pixel_bytes);
  struct stat st;
  const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  const off_t raster_at = regular ? ftello(f) : -1;
  const bool positional = regular && raster_at >= 0;
  if (positional && st.st_size - raster_at < raster) return file_too_short();

  std::unique_ptr<unsigned char[]> grey;
  int chunk_rows = 0;
  if (format == 2 && !(grey = grey_chunk(w, h, &chunk_rows))) {
    kelvo::detail::note_out_of_memory();
    return Ierror("KelvoImg:ILoad cannot allocate help for reading");
  }

  if (Iopen(w, h, 0, 0) != 0) return -1;

  const size_t row_bytes = static_cast<size_t>(w) * 3;
  const bool complete =
      format == 2  ? read_grey_stream(f, grey.get(), chunk_rows, data, w, h)
      : positional ? read_rgb_positional(fileno(f), raster_at, data, row_bytes, h)
                   : read_rgb_stream(f, data, row_bytes, h);
  if (!complete) return file_too_short();

  report(ReportStream::kOut, "widthStep = %d\n", iplImage->widthStep);
  report(ReportStream::kOut, "widthStep = %d\n", iplImage->widthStep);
  return 0;
}
