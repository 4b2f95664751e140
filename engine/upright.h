// A picture turned upright by its EXIF orientation (2 to 8): the rows of the
// picture as a viewer shows it, made from a reader's rows (of any channels)
// as the file stores them. The picture is held whole (a turn reads a row out of every stored
// row): in memory where it fits the memory limit, otherwise in an unlinked
// temporary file in $TMPDIR (default /tmp) that the system pages in and out.
#ifndef KELVOIMG_ENGINE_UPRIGHT_H
#define KELVOIMG_ENGINE_UPRIGHT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "rows.h"

namespace kelvo {
namespace engine {

class UprightReader : public RowReader {
 public:
  // in gives the stored rows; orientation is EXIF's (1 to 8; 1 and
  // anything else pass the rows through). A picture above memory_limit
  // bytes is held in the temporary file.
  UprightReader(RowReader& in, int orientation, uint64_t memory_limit);
  UprightReader(const UprightReader&) = delete;
  UprightReader& operator=(const UprightReader&) = delete;
  ~UprightReader() override;

  // Orientations 5 to 8 turn the picture on its side: width and height swap.
  int width() const override;
  int height() const override;
  int channels() const override { return in_.channels(); }
  void use_threads(int threads) override { in_.use_threads(threads); }
  // The input has gone on to its next picture, of the given orientation.
  void next_picture(int orientation);
  // The first call reads the whole stored picture; a failure of the input
  // (or of the temporary file) is the reason.
  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override;

 private:
  bool load(std::string* reason);
  void release();
  // The stored pixel that upright pixel (x, y) shows.
  const unsigned char* source(int x, int y) const;

  RowReader& in_;
  int orientation_;
  uint64_t memory_limit_;
  int next_ = 0;
  bool loaded_ = false;
  unsigned char* pixels_ = nullptr;  // the stored picture, rows of width * 3 bytes
  size_t bytes_ = 0;
  bool mapped_ = false;  // pixels_ is a mapping of the temporary file
};

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_ENGINE_UPRIGHT_H
