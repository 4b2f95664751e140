// The readers and writers behind open_reader and open_writer, one pair of
// functions per format. Internal to the engine.
#ifndef KELVOIMG_TOOLS_ENGINE_FORMAT_PARTS_H
#define KELVOIMG_TOOLS_ENGINE_FORMAT_PARTS_H

#include <memory>
#include <string>
#include <vector>

#include "byte_input.h"
#include "formats.h"
#include "rows.h"

namespace kelvo {
namespace engine {

// The reason for input that no reader takes.
extern const char kUnknownFormat[];

// Binary grey and pixel maps (P5, P6) by ILoad's header rules and pixels.
std::unique_ptr<RowReader> open_netpbm_reader(std::unique_ptr<ByteInput> in, std::string* reason);
// P6 with IWrite's header.
std::unique_ptr<RowWriter> open_ppm_writer(int fd, std::string* reason);

// What a PNG file says of itself, for `info`.
struct PngFacts {
  int width = 0;
  int height = 0;
  int bit_depth = 0;
  int color_type = 0;
  bool interlaced = false;
  std::vector<std::string> texts;  // "key: text" of each text chunk, known after the last row
};

// True when the first n bytes hold PNG's 8-byte signature.
bool is_png_signature(const unsigned char* bytes, size_t n);

// PNG through libpng: any colour type and depth, as 8-bit RGB. With facts,
// the file's own description is kept there (width to interlacing at once,
// the texts once the last row has been read).
std::unique_ptr<RowReader> open_png_reader(std::unique_ptr<ByteInput> in, std::string* reason,
                                           PngFacts* facts = nullptr);
// 8-bit RGB PNG through libpng, its default compression.
std::unique_ptr<RowWriter> open_png_writer(int fd, const WriteOptions& options,
                                           std::string* reason);

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_TOOLS_ENGINE_FORMAT_PARTS_H
