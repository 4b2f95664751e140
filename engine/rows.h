// Pictures as streams of rows: what the band engine reads from and writes to.
// A reader gives 8-bit rows of its picture's channels (width * channels
// bytes: grey; grey, alpha; red, green, blue; red, green, blue, alpha) in
// file order, the picture's top row first; a writer takes rows of its own
// channels in the same order. Most readers and writers are RGB.
#ifndef KELVOIMG_ENGINE_ROWS_H
#define KELVOIMG_ENGINE_ROWS_H

#include <cstddef>
#include <string>

#include "failure.h"

namespace kelvo {
namespace engine {

// The channels of a pixel, one byte each, in this order within it: the
// count of bytes a pixel takes.
constexpr int kGrey = 1;       // grey
constexpr int kGreyAlpha = 2;  // grey, alpha
constexpr int kRgb = 3;        // red, green, blue
constexpr int kRgba = 4;       // red, green, blue, alpha (not premultiplied)
inline bool has_alpha(int channels) { return channels == kGreyAlpha || channels == kRgba; }
inline bool is_grey(int channels) { return channels == kGrey || channels == kGreyAlpha; }
// The channels of a picture with or without alpha.
inline int with_alpha(int channels, bool alpha) {
  return is_grey(channels) ? (alpha ? kGreyAlpha : kGrey) : (alpha ? kRgba : kRgb);
}

class RowReader {
 public:
  virtual ~RowReader() = default;
  // The picture's size, known once the reader has been made.
  virtual int width() const = 0;
  virtual int height() const = 0;
  // The channels of its rows (kGrey to kRgba), known with the size.
  virtual int channels() const { return kRgb; }
  // Reads the next count rows; row i goes to dst + i * stride (stride may be
  // negative, so that rows can be stored bottom up). A stream that ends before
  // its picture does, or a read error, is a failure. False after *reason.
  virtual bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                         std::string* reason) = 0;
  // How many threads (1 or more) the run reading the rows computes on: a
  // reader that decodes on threads of its own (a JPEG's restart intervals)
  // may use as many from its first read on. Told before the first read.
  virtual void use_threads(int /*threads*/) {}
  // A reader over memory can hand out any rows from any thread at once; the
  // engine then lets each worker fetch its own band, halo included.
  virtual bool random_access() const { return false; }
  virtual bool read_rows_at(int /*first*/, unsigned char* /*dst*/, std::ptrdiff_t /*stride*/,
                            int /*count*/, std::string* reason) {
    *reason = "this reader reads in order only";
    return false;
  }
  // A reader whose whole picture lies in memory as packed RGB rows (width * 3
  // bytes each; only an RGB reader) gives its top row, and the bytes from one row to the next in
  // *stride (negative for rows stored bottom up): the engine may then compute
  // straight from them instead of copying bands in. Null: rows only through
  // read_rows.
  virtual const unsigned char* rows_in_memory(std::ptrdiff_t* /*stride*/) const {
    return nullptr;
  }
  // The kind of the failure a call above just gave.
  virtual FailureKind failure_kind() const { return FailureKind::kDamaged; }
};

struct Metadata;

// One picture of a file that holds several (the pages of a TIFF, the frames
// of an animation, the pictures of a Netpbm stream), as a writer is told of
// it before its rows: its channels, and for a frame how long it shows.
struct PictureInfo {
  int channels = kRgb;
  int duration_ms = 0;  // a frame's time on screen; 0: a page or a lone picture
  // What the page says of itself (a TIFF page's own description), or null.
  const Metadata* metadata = nullptr;
};

class RowWriter {
 public:
  virtual ~RowWriter() = default;
  // The channels of the rows it takes (kGrey to kRgba): as the writer was
  // opened for (WriteOptions::channels), or as set_picture set them.
  virtual int channels() const { return kRgb; }
  // Called once before the first row of each picture.
  virtual bool begin(int width, int height, std::string* reason) = 0;
  // The next count rows, row i at src + i * stride. False after *reason.
  virtual bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                          std::string* reason) = 0;
  // After the last row of a picture, when more may follow: a writer that
  // holds several pictures (holds_pictures) then takes set_picture and begin
  // for the next. False after *reason.
  virtual bool end_picture(std::string* /*reason*/) { return true; }
  // Whether it takes more than one picture (pages, frames, a stream).
  virtual bool holds_pictures() const { return false; }
  // For a writer that holds pictures, before each picture's begin (the
  // first's too): what that picture is. False after *reason.
  virtual bool set_picture(const PictureInfo& /*picture*/, std::string* reason) {
    *reason = "this writer holds one picture";
    return false;
  }
  // After the last row of the last picture: everything flushed to the
  // output. False after *reason.
  virtual bool finish(std::string* reason) = 0;
  // What the input said of itself behind its picture data (text that a PNG
  // keeps after its image data), handed over after the last row, before
  // finish: a writer whose format still has a place for it writes what it
  // did not have at the start.
  virtual void set_trailing_metadata(const Metadata& /*metadata*/) {}
  // As RowReader::random_access: a writer into memory takes rows from any
  // worker, in any order, at once.
  virtual bool random_access() const { return false; }
  virtual bool write_rows_at(int /*first*/, const unsigned char* /*src*/,
                             std::ptrdiff_t /*stride*/, int /*count*/, std::string* reason) {
    *reason = "this writer writes in order only";
    return false;
  }
  // As RowReader::rows_in_memory: where the engine may write the picture's
  // rows itself, between begin and finish.
  virtual unsigned char* rows_in_memory(std::ptrdiff_t* /*stride*/) { return nullptr; }
  // The kind of the failure a call above just gave.
  virtual FailureKind failure_kind() const { return FailureKind::kIo; }
};

// Readers and writers over memory: rows at any place from any thread, and
// the rows asked for in order taken from after the last ones.
class RandomAccessRowReader : public RowReader {
 public:
  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override {
    if (!read_rows_at(next_, dst, stride, count, reason)) return false;
    next_ += count;
    return true;
  }
  bool random_access() const override { return true; }
  bool read_rows_at(int first, unsigned char* dst, std::ptrdiff_t stride, int count,
                    std::string* reason) override = 0;

 private:
  int next_ = 0;
};

class RandomAccessRowWriter : public RowWriter {
 public:
  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) override {
    if (!write_rows_at(next_, src, stride, count, reason)) return false;
    next_ += count;
    return true;
  }
  bool finish(std::string* /*reason*/) override { return true; }
  bool random_access() const override { return true; }
  bool write_rows_at(int first, const unsigned char* src, std::ptrdiff_t stride, int count,
                     std::string* reason) override = 0;

 private:
  int next_ = 0;
};

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_ENGINE_ROWS_H
