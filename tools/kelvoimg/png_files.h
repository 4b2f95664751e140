// PNG output for the demo, through the engine's PNG writer.
#ifndef KELVOIMG_TOOLS_PNG_FILES_H
#define KELVOIMG_TOOLS_PNG_FILES_H

#include <kelvoimg.h>

#include <cstddef>
#include <string>

#include "formats.h"

namespace kelvo {
namespace cli {

// Writes an 8-bit RGB PNG of w x h pixels; row r of the picture (0 at the
// top) starts at top + r * stride. False after setting *reason.
bool write_png(const std::string& path, int w, int h, const unsigned char* top,
               std::ptrdiff_t stride, std::string* reason);

}  // namespace cli
}  // namespace kelvo

#endif  // KELVOIMG_TOOLS_PNG_FILES_H
