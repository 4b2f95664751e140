// Netpbm writer: IWrite saves the image as a binary pixel map (P6) of its
// whole size, with the window's pixels shifted by the origin and zero bytes
// elsewhere. Every write and the close are checked.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "core/diagnostics.h"
#include "core/testing.h"
#include "io/interrupted_calls.h"
#include "ipl/ipl.h"
#include "rules/netpbm_header.h"

namespace {

// Straight to the descriptor, past the stream's buffer, so that a write that
// a signal interrupted is simply retried: nothing is held in the stream
// whose fate after the interruption would be unclear.
bool write_bytes(std::FILE* f, const unsigned char* bytes, size_t n) {
  return kelvo::detail::write_fully(fileno(f), bytes, n);
}

// Composed rows are written in chunks of about this many bytes (at least one
// row): large writes, and a buffer that stays in the cache.
constexpr size_t kWriteChunkBytes = size_t{256} << 10;

long long clamp(long long v, long long lo, long long hi) { return v < lo ? lo : v > hi ? hi : v; }

// Where the image's window lands in the file. File pixel (i, j) is caller
// (i, j): storage column i - origX, row j - origY, inside the window. The
// window in file coordinates, cut to the file, in 64 bits so that no origin
// can overflow the sums.
struct FileWindow {
  long long first_x, last_x, first_y, last_y;
  long long rows;  // window rows in the file
  // With origin x 0 and the window over every column, a file row is exactly
  // a storage row, and the window's rows lie one after another in the
  // storage: they go out in one write. Other rows are composed in the row
  // buffer, several at a time so that each write stays large.
  bool straight;
  bool holds(long long j) const { return j >= first_y && j <= last_y; }
};

FileWindow file_window(const KelvoImg& img) {
  FileWindow w;
  const long long ox = img.OrigX(), oy = img.OrigY();
  w.first_x = clamp(ox + img.MinX(), 0, img.Width());
  w.last_x = clamp(ox + img.MaxX(), -1, img.Width() - 1);
  w.first_y = clamp(oy + img.MinY(), 0, img.Height());
  w.last_y = clamp(oy + img.MaxY(), -1, img.Height() - 1);
  if (w.first_x > w.last_x) w.last_y = w.first_y - 1;  // no column: no window row
  w.rows = w.last_y >= w.first_y ? w.last_y - w.first_y + 1 : 0;
  w.straight = ox == 0 && img.MinX() == 0 && img.MaxX() == img.Width() - 1;
  return w;
}

// Writes the raster of img, whose storage starts at data, through the row
// buffer rows of chunk_rows rows. False when a write fails.
bool write_raster(std::FILE* f, const KelvoImg& img, const unsigned char* data,
                  const FileWindow& w, unsigned char* rows, long long chunk_rows) {
  const long long height = img.Height();
  const size_t row_bytes = static_cast<size_t>(img.Width()) * 3;
  const size_t at = static_cast<size_t>(w.first_x) * 3;                  // window in a file row
  const size_t from = static_cast<size_t>(w.first_x - img.OrigX()) * 3;  // and in a storage row
  const size_t n = w.rows > 0 ? static_cast<size_t>(w.last_x - w.first_x + 1) * 3 : 0;
  const auto storage_row = [&](long long j) {
    return data + static_cast<size_t>(j - img.OrigY()) * row_bytes;
  };
  bool ok = true;
  for (long long j = 0; ok && j < height;) {
    if (w.straight && w.holds(j)) {
      ok = write_bytes(f, storage_row(j), static_cast<size_t>(w.rows) * row_bytes);
      j += w.rows;
      continue;
    }
    long long k = 0;
    for (; k < chunk_rows && j < height && !(w.straight && w.holds(j)); ++k, ++j) {
      unsigned char* out = rows + static_cast<size_t>(k) * row_bytes;
      if (w.holds(j)) {
        std::memset(out, 0, at);
        std::memcpy(out + at, storage_row(j) + from, n);
        std::memset(out + at + n, 0, row_bytes - at - n);
      } else {
        std::memset(out, 0, row_bytes);
      }
    }
    ok = write_bytes(f, rows, static_cast<size_t>(k) * row_bytes);
  }
  return ok;
}

}  // namespace

int KelvoImg::IWrite(const char* path) {
  std::FILE* f = path ? kelvo::detail::open_file(path, "wb") : nullptr;
  if (!f) {
    kelvo::detail::report(kelvo::detail::ReportStream::kErr, "cannot open file%s\n",
                          path ? path : "");
    return -1;
  }

  char header[512];
  const int header_bytes = kelvo::detail::netpbm_write_header(header, width, height, std::time(nullptr));
  bool ok = write_bytes(f, reinterpret_cast<const unsigned char*>(header),
                        static_cast<size_t>(header_bytes));

  const FileWindow window = file_window(*this);
  const size_t row_bytes = static_cast<size_t>(width) * 3;
  const long long composed_rows = window.straight ? height - window.rows : height;
  long long chunk_rows = 0;
  std::unique_ptr<unsigned char[]> rows;
  if (ok && composed_rows > 0) {
    const long long fit = static_cast<long long>(kWriteChunkBytes / row_bytes);
    chunk_rows = fit < 1 ? 1 : fit < composed_rows ? fit : composed_rows;
    if (!kelvo::detail::allocation_fails()) {
      rows.reset(new (std::nothrow) unsigned char[static_cast<size_t>(chunk_rows) * row_bytes]);
    }
    if (!rows) {
      std::fclose(f);
      kelvo::detail::note_out_of_memory();
      return Ierror("IWrite: cannot allocate row buffer");
    }
  }
  ok = ok && write_raster(f, *this, data, window, rows.get(), chunk_rows);

  // A failed close is a failed write (a file system may report a lost write
  // only there), except one that a signal interrupted: the stream holds
  // nothing, and the descriptor is closed all the same.
  const bool closed = std::fclose(f) == 0 || errno == EINTR;
  if (!ok || !closed) {
    // fopen succeeded, so the path fits PATH_MAX.
    char message[PATH_MAX + 64];
    std::snprintf(message, sizeof message, "IWrite: cannot write file %s", path);
    return Ierror(message);
  }
  return 0;
}
