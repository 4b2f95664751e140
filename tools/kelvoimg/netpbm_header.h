// The header of a binary Netpbm file, read by the library's own rules, so
// that what the tool sees is what ILoad will see.
#ifndef KELVOIMG_TOOLS_NETPBM_HEADER_H
#define KELVOIMG_TOOLS_NETPBM_HEADER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kelvo {
namespace cli {

struct NetpbmHeader {
  bool grey = false;  // P5; else P6
  long long width = 0;
  long long height = 0;
  std::string maxval;                 // the maximum-value line, without its line end
  std::vector<std::string> comments;  // without "#", one blank after it, and line ends
  std::string bytes;                  // every byte read from the file, in order
};

// Reads the three header lines from f (lines of at most 99 bytes, "#" lines
// skipped before each), leaving f at the raster. False after setting *reason,
// also when the header runs past max_bytes (comment lines without end).
bool read_netpbm_header(std::FILE* f, NetpbmHeader* header, std::string* reason,
                        size_t max_bytes = SIZE_MAX);

}  // namespace cli
}  // namespace kelvo

#endif  // KELVOIMG_TOOLS_NETPBM_HEADER_H
