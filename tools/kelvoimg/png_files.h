// PNG input and output for the whole-picture commands (info, the demo),
// through the engine's PNG reader and writer. Pictures are kept the way the
// library keeps a loaded Netpbm file: the file's first row in the last
// storage row.
#ifndef KELVOIMG_TOOLS_PNG_FILES_H
#define KELVOIMG_TOOLS_PNG_FILES_H

#include <kelvoimg.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "formats.h"

namespace kelvo {
namespace cli {

using engine::is_png_signature;
using engine::PngFacts;

// Reads the PNG on f (at its start) into *img as 8-bit RGB, as the engine's
// PNG reader gives it. False after setting *reason; *img may then have been
// re-dimensioned.
bool read_png(std::FILE* f, KelvoImg* img, std::string* reason, PngFacts* facts = nullptr);

// Writes an 8-bit RGB PNG of w x h pixels; row r of the picture (0 at the
// top) starts at top + r * stride. False after setting *reason.
bool write_png(const std::string& path, int w, int h, const unsigned char* top,
               std::ptrdiff_t stride, std::string* reason);

}  // namespace cli
}  // namespace kelvo

#endif  // KELVOIMG_TOOLS_PNG_FILES_H
