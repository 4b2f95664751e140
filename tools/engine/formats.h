// Picture files as row readers and writers: the input's format is found from
// its content, the output's from its name or an explicit choice.
#ifndef KELVOIMG_TOOLS_ENGINE_FORMATS_H
#define KELVOIMG_TOOLS_ENGINE_FORMATS_H

#include <memory>
#include <string>

#include "rows.h"

namespace kelvo {
namespace engine {

enum class Format { kNone, kPpm, kPng, kJpeg, kTiff, kWebp };

// "ppm", "png", "jpeg", "tiff", "webp"; kNone for any other.
Format parse_format(const std::string& name);
// By the name's extension, any case: .ppm .png .jpg .jpeg .tif .tiff .webp.
Format format_from_name(const std::string& path);
const char* format_name(Format format);
// The format whose signature starts bytes (n of them; kSignatureBytes
// suffice): kPpm for every Netpbm kind, kNone for none.
Format format_of_content(const unsigned char* bytes, size_t n);
// The extension an output of format gets: ".ppm", ".png", ".jpg", ".tif",
// ".webp".
const char* format_extension(Format format);

// A reader for the picture on fd (a file, a pipe or a device; read once, in
// order), its format found by its first bytes. name is what messages call
// the input. Null after *reason.
std::unique_ptr<RowReader> open_reader(int fd, const std::string& name, std::string* reason);

struct WriteOptions {
  Format format = Format::kPpm;
  int threads = 1;        // what an encoder may use of its own (PNG's parallel deflate)
  int quality = 90;       // JPEG, lossy WebP: 1 to 100
  int compression = -1;   // PNG: zlib level 0 to 9; -1: the default
  bool lossless = false;  // WebP
};

// A writer of options.format onto fd, which it does not close. Null after
// *reason.
std::unique_ptr<RowWriter> open_writer(int fd, const WriteOptions& options, std::string* reason);

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_TOOLS_ENGINE_FORMATS_H
