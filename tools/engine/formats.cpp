// Formats by name and by content, and the readers and writers behind them.
#include "formats.h"

#include <strings.h>

#include <cstring>

#include "format_parts.h"

namespace kelvo {
namespace engine {

// The Netpbm reader gives this reason too, when the first line holds no known magic.
const char kUnknownFormat[] = "the file is not in PGM/PPM format";

namespace {

struct FormatName {
  Format format;
  const char* name;
};
// Read in both directions, by parse_format and format_name. kNone has no entry, so it comes out as
// "none".
const FormatName kNames[] = {{Format::kPpm, "ppm"},   {Format::kPng, "png"},
                             {Format::kJpeg, "jpeg"}, {Format::kTiff, "tiff"},
                             {Format::kWebp, "webp"}};

struct Extension {
  const char* ext;
  Format format;
};
const Extension kExtensions[] = {{".ppm", Format::kPpm},   {".png", Format::kPng},
                                 {".jpg", Format::kJpeg},  {".jpeg", Format::kJpeg},
                                 {".tif", Format::kTiff},  {".tiff", Format::kTiff},
                                 {".webp", Format::kWebp}};

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  // The name must be longer than the extension, which also keeps the pointer inside the string:
  // "a.PNG" matches, a bare ".png" does not.
  return s.size() > n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

}  // namespace

Format parse_format(const std::string& name) {
  for (const FormatName& f : kNames) {
    if (name == f.name) return f.format;
  }
  return Format::kNone;
}

Format format_from_name(const std::string& path) {
  for (const Extension& e : kExtensions) {
    if (ends_with(path, e.ext)) return e.format;
  }
  return Format::kNone;
}

const char* format_name(Format format) {
  for (const FormatName& f : kNames) {
    if (f.format == format) return f.name;
  }
  return "none";
}

std::unique_ptr<RowReader> open_reader(int fd, const std::string&, std::string* reason) {
  std::unique_ptr<ByteInput> in(new ByteInput(fd, size_t{256} << 10));
  size_t n = 0;
  // peek leaves the bytes in place, so the chosen reader still gets the file from its first byte.
  // An input shorter than 8 bytes is simply not PNG.
  const unsigned char* head = in->peek(8, &n);
  if (is_png_signature(head, n)) {
    return open_png_reader(std::move(in), reason);
  }
  // Asked before falling through to Netpbm, so that a failed read is reported as such and not as
  // an unknown format.
  if (in->failed()) {
    *reason = in->error_reason();
    return nullptr;
  }
  // Netpbm, and anything else: ILoad's rules tell a Netpbm file, and refuse
  // the rest with its reason.
  return open_netpbm_reader(std::move(in), reason);
}

std::unique_ptr<RowWriter> open_writer(int fd, const WriteOptions& options, std::string* reason) {
  switch (options.format) {
    case Format::kPpm:
      return open_ppm_writer(fd, reason);
    case Format::kPng:
      return open_png_writer(fd, options, reason);
    // Formats that can be named but have no writer here end up in this branch, such as "cannot
    // write jpeg files"; fd is left untouched.
    default:
      *reason = std::string("cannot write ") + format_name(options.format) + " files";
      return nullptr;
  }
}

}  // namespace engine
}  // namespace kelvo
