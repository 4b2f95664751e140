// Pictures as streams of rows: what the band engine reads from and writes to.
// A reader gives 8-bit RGB rows (width * 3 bytes, red, green, blue) in file
// order, the picture's top row first; a writer takes them in the same order.
#ifndef KELVOIMG_ENGINE_ROWS_H
#define KELVOIMG_ENGINE_ROWS_H

#include <cstddef>
#include <string>

namespace kelvo {
namespace engine {

class RowReader {
 public:
  virtual ~RowReader() = default;
  // The picture's size, known once the reader has been made.
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Reads the next count rows; row i goes to dst + i * stride (stride may be
  // negative, so that rows can be stored bottom up). A stream that ends before
  // its picture does, or a read error, is a failure. False after *reason.
  virtual bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                         std::string* reason) = 0;
  // A reader over memory can hand out any rows from any thread at once; the
  // engine then lets each worker fetch its own band, halo included.
  virtual bool random_access() const { return false; }
  virtual bool read_rows_at(int /*first*/, unsigned char* /*dst*/, std::ptrdiff_t /*stride*/,
                            int /*count*/, std::string* reason) {
    *reason = "this reader reads in order only";
    return false;
  }
  // A reader whose whole picture lies in memory as packed RGB rows (width * 3
  // bytes each) gives its top row, and the bytes from one row to the next in
  // *stride (negative for rows stored bottom up): the engine may then compute
  // straight from them instead of copying bands in. Null: rows only through
  // read_rows.
  virtual const unsigned char* rows_in_memory(std::ptrdiff_t* /*stride*/) const {
    return nullptr;
  }
};

struct Metadata;

class RowWriter {
 public:
  virtual ~RowWriter() = default;
  // Called once before the first row.
  virtual bool begin(int width, int height, std::string* reason) = 0;
  // The next count rows, row i at src + i * stride. False after *reason.
  virtual bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                          std::string* reason) = 0;
  // After the last row: everything flushed to the output. False after *reason.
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
