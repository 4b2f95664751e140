// `kelvoimg info`. Netpbm headers are read by the library's rules, PNG files
// decoded as the tool loads them.
#include "info.h"

#include <cstdio>
#include <cstring>

#include "image_files.h"
#include "library_call.h"
#include "netpbm_header.h"
#include "png_files.h"

namespace kelvo {
namespace cli {
namespace {

constexpr size_t kShownBytes = 16;

std::string hex_bytes(const unsigned char* bytes, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%s%02x", i ? " " : "", bytes[i]);
    s += buf;
  }
  return s;
}

const char* png_colour(int color_type) {
  switch (color_type) {
    case 0: return "grey";
    case 2: return "RGB";
    case 3: return "palette";
    case 4: return "grey and alpha";
    case 6: return "RGB and alpha";
    default: return "unknown colour type";
  }
}

bool netpbm_info(const std::string& path, std::FILE* f) {
  NetpbmHeader header;
  std::string reason;
  if (!read_netpbm_header(f, &header, &reason)) {
    report_failure(path, reason);
    return false;
  }
  unsigned char raster[kShownBytes];
  const size_t got = std::fread(raster, 1, sizeof raster, f);
  std::printf("file: %s\n", path.c_str());
  std::printf("format: %s\n", header.grey ? "P5 (binary grey map)" : "P6 (binary pixel map)");
  std::printf("size: %lld x %lld\n", header.width, header.height);
  std::printf("maximum value: %s\n", header.maxval.c_str());
  for (const std::string& c : header.comments) std::printf("comment: %s\n", c.c_str());
  std::printf("raster: %s\n", got ? hex_bytes(raster, got).c_str() : "(none)");
  return true;
}

bool png_info(const std::string& path, std::FILE* f) {
  PngFacts facts;
  KelvoImg img;
  std::string reason;
  if (!read_png(f, &img, &reason, &facts)) {
    report_failure(path, reason);
    return false;
  }
  std::printf("file: %s\n", path.c_str());
  std::printf("format: PNG, %d-bit %s%s\n", facts.bit_depth, png_colour(facts.color_type),
              facts.interlaced ? ", interlaced" : "");
  std::printf("size: %d x %d\n", facts.width, facts.height);
  std::printf("maximum value: %d\n", facts.color_type == 3 ? 255 : (1 << facts.bit_depth) - 1);
  for (std::string c : facts.texts) {
    for (char& ch : c) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    std::printf("comment: %s\n", c.c_str());
  }
  // The first row as the tool reads it: 8-bit RGB, the file's first row.
  const size_t row = static_cast<size_t>(img.Width()) * 3;
  const unsigned char* top = storage(&img) + (img.Height() - 1) * row;
  std::printf("raster: %s\n", hex_bytes(top, row < kShownBytes ? row : kShownBytes).c_str());
  return true;
}

}  // namespace

bool run_info(const std::string& path) {
  InputFile in;
  std::string reason;
  if (!in.open(path, &reason)) {
    report_failure(path, reason);
    return false;
  }
  return in.is_png() ? png_info(path, in.get()) : netpbm_info(path, in.get());
}

}  // namespace cli
}  // namespace kelvo
