// Formats by name and by content, and the readers and writers behind them.
#include "formats.h"

#include <strings.h>

#include <atomic>
#include <cstring>


namespace kelvo {
namespace engine {

// Names every format the readers take, as a user needs to know what to give.
const char kUnknownFormat[] = "not a PNG, JPEG, TIFF, WebP or Netpbm (P1 to P6) file";

namespace {

struct FormatName {
  Format format;
  const char* name;
};
const FormatName kNames[] = {{Format::kPpm, "ppm"},   {Format::kPng, "png"},
                             {Format::kJpeg, "jpeg"}, {Format::kTiff, "tiff"},
                             {Format::kWebp, "webp"},  {Format::kPgm, "pgm"}};

struct Extension {
  const char* ext;
  Format format;
};
const Extension kExtensions[] = {{".ppm", Format::kPpm},   {".png", Format::kPng},
                                 {".jpg", Format::kJpeg},  {".jpeg", Format::kJpeg},
                                 {".tif", Format::kTiff},  {".tiff", Format::kTiff},
                                 {".webp", Format::kWebp}, {".pgm", Format::kPgm}};

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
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

Format format_of_content(const unsigned char* bytes, size_t n) {
  if (is_png_signature(bytes, n)) return Format::kPng;
  if (is_jpeg_signature(bytes, n)) return Format::kJpeg;
  if (is_tiff_signature(bytes, n)) return Format::kTiff;
  if (is_webp_signature(bytes, n)) return Format::kWebp;
  if (is_netpbm_signature(bytes, n)) return Format::kPpm;
  return Format::kNone;
}

const char* format_extension(Format format) {
  for (const Extension& e : kExtensions) {
    if (e.format == format) return e.ext;
  }
  return "";
}

bool format_holds_grey(Format format) {
  return format == Format::kPng || format == Format::kJpeg || format == Format::kTiff ||
         format == Format::kPgm;
}

bool format_holds_alpha(Format format) {
  return format == Format::kPng || format == Format::kTiff || format == Format::kWebp;
}

bool format_holds_pages(Format format) {
  return format == Format::kTiff || format == Format::kPpm || format == Format::kPgm;
}

bool format_holds_frames(Format format) {
  return format_holds_pages(format) || format == Format::kWebp;
}

int output_channels(Format format, int channels) {
  const bool grey = format == Format::kPgm || (is_grey(channels) && format_holds_grey(format));
  return with_alpha(grey ? kGrey : kRgb, has_alpha(channels) && format_holds_alpha(format));
}

std::unique_ptr<FileReader> open_reader(int fd, const std::string&, std::string* reason) {
  std::unique_ptr<ByteInput> in(new ByteInput(fd, size_t{256} << 10));
  size_t n = 0;
  const unsigned char* head = in->peek(kSignatureBytes, &n);
  // A read error (a folder, an I/O error) is told as such, not as content
  // of no known format.
  if (in->failed() && !is_png_signature(head, n)) {
    *reason = in->error_reason();
    return nullptr;
  }
  switch (format_of_content(head, n)) {
    case Format::kPng:
      return open_png_reader(std::move(in), reason);
    case Format::kJpeg:
      return open_jpeg_reader(std::move(in), reason);
    case Format::kTiff:
      return open_tiff_reader(std::move(in), reason);
    case Format::kWebp:
      return open_webp_reader(std::move(in), reason);
    default:
      // Netpbm, and anything else, for the reasons ILoad gives.
      return open_netpbm_reader(std::move(in), reason);
  }
}

std::unique_ptr<RowWriter> open_writer(int fd, const WriteOptions& options, std::string* reason) {
  switch (options.format) {
    case Format::kPpm:
    case Format::kPgm:
      return open_netpbm_writer(fd, options, reason);
    case Format::kPng:
      return open_parallel_png_writer(fd, options, reason);
    case Format::kJpeg:
      return open_jpeg_writer(fd, options, reason);
    case Format::kTiff:
      return open_tiff_writer(fd, options, reason);
    case Format::kWebp:
      return open_webp_writer(fd, options, reason);
    default:
      *reason = std::string("cannot write ") + format_name(options.format) + " files";
      return nullptr;
  }
}

namespace {

std::atomic<uint64_t> g_memory_limit{kDefaultMemoryLimit};

}  // namespace

uint64_t memory_limit() { return g_memory_limit.load(std::memory_order_relaxed); }

void set_memory_limit(uint64_t bytes) { g_memory_limit.store(bytes, std::memory_order_relaxed); }

bool within_memory_limit(const char* format, uint64_t bytes, std::string* reason) {
  const uint64_t limit = memory_limit();
  if (bytes <= limit) return true;
  *reason = std::string(format) + ": decoding the picture takes " + std::to_string(bytes) +
            " bytes, above the memory limit of " + std::to_string(limit) +
            " bytes (--memory-limit raises it)";
  return false;
}

}  // namespace engine
}  // namespace kelvo
