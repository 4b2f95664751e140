// 8-bit RGB TIFF through libtiff: strips, deflate with the horizontal
// predictor. The strips are differenced and compressed on worker threads
// (each strip is a zlib stream of its own, as TIFF's deflate is) and handed
// to libtiff whole and in order as raw strips; libtiff writes the header,
// the strips and the directory.
//
// libtiff must seek back to finish a file (the header points at the
// directory written last). A file is written in place, from where its
// descriptor stands; for a pipe, a device or a file open for appending the
// file is built in memory and written out at the end.
//
// libtiff's messages go to this file's own handlers, which keep the last
// error for the reason and print nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "byte_output.h"
#include "engine.h"
#include "ordered_jobs.h"
#include "writers.h"

namespace kelvo {
namespace engine {
namespace {

constexpr size_t kStripBytes = size_t{256} << 10;  // raw RGB per strip, about
// zlib's level when none is asked for: on the horizontal differences of a
// photo, level 6 (libtiff's) costs five times the time of 4 for 3% less.
constexpr int kDefaultLevel = 4;

// What libtiff writes to: a descriptor it may seek in, or memory.
struct Sink {
  int fd = -1;
  bool in_memory = false;
  std::vector<unsigned char> bytes;
  off_t base = 0;  // where the file starts on fd (bytes before it are kept)
  toff_t at = 0;   // libtiff's position, from the file's start
  int error = 0;
  char message[256] = {};  // libtiff's last error
};

// libtiff's errors are kept for the reason (the handler returning 1 tells
// libtiff not to print them), its warnings dropped.
int on_tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<Sink*>(user);
  char text[200];
  std::vsnprintf(text, sizeof text, fmt, ap);
  std::snprintf(s->message, sizeof s->message, "%s%s%s", module ? module : "",
                module ? ": " : "", text);
  return 1;
}
int on_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

tmsize_t sink_read(thandle_t, void*, tmsize_t) { return -1; }

tmsize_t sink_write(thandle_t h, void* p, tmsize_t n) {
  auto* s = static_cast<Sink*>(h);
  const auto* b = static_cast<const unsigned char*>(p);
  const size_t count = static_cast<size_t>(n);
  if (s->in_memory) {
    if (s->bytes.size() < s->at + count) s->bytes.resize(s->at + count);
    std::memcpy(s->bytes.data() + s->at, b, count);
    s->at += count;
    return n;
  }
  size_t done = 0;
  while (done < count) {
    const ssize_t w = pwrite(s->fd, b + done, count - done,
                             s->base + static_cast<off_t>(s->at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      s->error = w < 0 ? errno : EIO;
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  s->at += count;
  return n;
}

toff_t sink_size(thandle_t h) {
  auto* s = static_cast<Sink*>(h);
  if (s->in_memory) return s->bytes.size();
  struct stat st;
  return fstat(s->fd, &st) == 0 && st.st_size > s->base ? static_cast<toff_t>(st.st_size - s->base)
                                                         : 0;
}

toff_t sink_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Sink*>(h);
  const toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->at : sink_size(h);
  s->at = base + off;
  return s->at;
}

int sink_close(thandle_t) { return 0; }
int sink_map(thandle_t, void**, toff_t*) { return 0; }
void sink_unmap(thandle_t, void*, toff_t) {}

struct Strip : RowPiece {
  std::vector<unsigned char> deflated;
  size_t size = 0;
};

class TiffWriter : public RowWriter {
 public:
  TiffWriter(int fd, int threads, int level)
      : fd_(fd),
        level_(level < 0 ? kDefaultLevel : level),
        rows_("TIFF", threads,
              {[this](Strip& s, int) { encode(s); },
               [this](Strip& s, std::string* reason) { return emit(s, reason); }, nullptr,
               nullptr}) {}

  ~TiffWriter() override {
    if (tiff_) TIFFCleanup(tiff_);
  }

  bool begin(int width, int height, std::string* reason) override {
    if (width <= 0 || height <= 0) {
      *reason = "TIFF: cannot write: the picture is empty";
      return false;
    }
    row_ = static_cast<size_t>(width) * 3;
    const int strip_rows = static_cast<int>(std::max<size_t>(1, kStripBytes / row_));
    sink_.fd = fd_;
    struct stat st;
    // In place only in a regular file not opened for appending (where
    // every write goes to the end, whatever its offset).
    const int flags = fcntl(fd_, F_GETFL);
    sink_.in_memory = !(fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) || flags < 0 ||
                      (flags & O_APPEND);
    if (!sink_.in_memory) {
      // The file starts where fd stands; what it held beyond that would
      // stay behind the new file's end: cut.
      const off_t at = lseek(fd_, 0, SEEK_CUR);
      sink_.base = at > 0 ? at : 0;
      if (ftruncate(fd_, sink_.base) != 0) sink_.in_memory = true;
    }
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, on_tiff_error, &sink_);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, on_tiff_warning, &sink_);
    tiff_ = TIFFClientOpenExt("output", "w", &sink_, sink_read, sink_write, sink_seek, sink_close,
                              sink_size, sink_map, sink_unmap, opts);
    TIFFOpenOptionsFree(opts);
    if (!tiff_) return fail(reason);
    const bool ok = TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width)) &&
                    TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height)) &&
                    TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, 8) &&
                    TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, 3) &&
                    TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
                    TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                    TIFFSetField(tiff_, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
                    TIFFSetField(tiff_, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
                    TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(strip_rows)) &&
                    TIFFSetField(tiff_, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    if (!ok) return fail(reason);
    rows_.begin(height, row_, strip_rows);
    return true;
  }

  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) override {
    return rows_.write_rows(src, stride, count, reason);
  }

  bool finish(std::string* reason) override {
    if (!rows_.finish(reason)) return false;
    if (!TIFFWriteDirectory(tiff_)) return fail(reason);
    TIFFFlush(tiff_);
    if (sink_.error) return fail(reason);
    if (sink_.in_memory) {
      ByteOutput out(fd_);
      if (!out.write(sink_.bytes.data(), sink_.bytes.size()) || !out.flush()) {
        *reason = "TIFF: " + out.error_reason();
        return false;
      }
    }
    return true;
  }

 private:
  // On a worker: the horizontal predictor (each sample less the one to its
  // left, modulo 256), then one zlib stream.
  void encode(Strip& s) {
    for (int r = 0; r < s.rows; ++r) {
      unsigned char* p = s.raw.data() + static_cast<size_t>(r) * row_;
      for (size_t i = row_ - 1; i >= 3; --i) p[i] = static_cast<unsigned char>(p[i] - p[i - 3]);
    }
    uLongf n = compressBound(static_cast<uLong>(s.raw.size()));
    s.deflated.resize(n);
    const int rc = compress2(s.deflated.data(), &n, s.raw.data(), static_cast<uLong>(s.raw.size()),
                             level_);
    if (rc != Z_OK) s.error = rc == Z_MEM_ERROR ? "out of memory" : "deflate failed";
    s.size = n;
  }

  bool emit(Strip& s, std::string* reason) {
    if (TIFFWriteRawStrip(tiff_, strip_index_++, s.deflated.data(),
                          static_cast<tmsize_t>(s.size)) < 0) {
      return fail(reason);
    }
    return true;
  }

  bool fail(std::string* reason) {
    if (sink_.error) {
      *reason = std::string("TIFF: cannot write: ") + std::strerror(sink_.error);
    } else {
      *reason = std::string("TIFF: cannot write: ") +
                (sink_.message[0] ? sink_.message : "libtiff failed");
    }
    return false;
  }

  int fd_;
  int level_;
  Sink sink_;
  TIFF* tiff_ = nullptr;
  size_t row_ = 0;
  uint32_t strip_index_ = 0;
  // Last: its threads stop before the members they use go.
  PieceRows<Strip> rows_;
};

}  // namespace

std::unique_ptr<RowWriter> open_tiff_writer(int fd, const WriteOptions& options,
                                            std::string* reason) {
  if (options.compression < -1 || options.compression > 9) {
    *reason = "TIFF: the compression level must be 0 to 9";
    return nullptr;
  }
  return std::unique_ptr<RowWriter>(new TiffWriter(
      fd, options.threads > 0 ? options.threads : available_cores(), options.compression));
}

}  // namespace engine
}  // namespace kelvo
