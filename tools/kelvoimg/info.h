// `kelvoimg info`: what a picture file says of itself.
#ifndef KELVOIMG_TOOLS_INFO_H
#define KELVOIMG_TOOLS_INFO_H

#include <string>

#include "formats.h"

namespace kelvo {
namespace cli {

// Prints the format, size, maximum value, comment lines and the first bytes
// of the raster of a Netpbm (P5, P6) or PNG file on standard output. False
// after reporting a failure line. The picture is read as read says.
bool run_info(const std::string& path, const engine::ReadOptions& read);

}  // namespace cli
}  // namespace kelvo

#endif  // KELVOIMG_TOOLS_INFO_H
