// PNG input and output through libpng. Pictures are kept the way the library
// keeps a loaded Netpbm file: the file's first row in the last storage row.
#ifndef KELVOIMG_TOOLS_PNG_FILES_H
#define KELVOIMG_TOOLS_PNG_FILES_H

#include <kelvoimg.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace kelvo {
namespace cli {

// True when the first bytes are PNG's 8-byte signature.
bool is_png_signature(const unsigned char* bytes, size_t n);

// What a PNG file says of itself, for `info`.
struct PngFacts {
  int width = 0;
  int height = 0;
  int bit_depth = 0;
  int color_type = 0;
  bool interlaced = false;
  std::vector<std::string> texts;  // "key: text" of each text chunk
};

// Reads the PNG on f (at its start) into *img as 8-bit RGB: grey of 1, 2 and 4
// bits expanded over the full range, 16-bit samples scaled with rounding,
// palettes expanded, alpha and transparency dropped, interlacing undone.
// Pictures whose storage the library would refuse (above INT_MAX bytes) are
// refused from the header, before anything is allocated; ancillary chunks
// above 8 MiB are dropped. False after setting *reason; *img may then have
// been re-dimensioned.
bool read_png(std::FILE* f, KelvoImg* img, std::string* reason, PngFacts* facts = nullptr);

// Writes an 8-bit RGB PNG of w x h pixels; row r of the picture (0 at the
// top) starts at top + r * stride. False after setting *reason.
bool write_png(const std::string& path, int w, int h, const unsigned char* top,
               std::ptrdiff_t stride, std::string* reason);

}  // namespace cli
}  // namespace kelvo

#endif  // KELVOIMG_TOOLS_PNG_FILES_H
