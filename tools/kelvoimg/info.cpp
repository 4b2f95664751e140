// `kelvoimg info`. Netpbm headers are read by the library's rules (lines of at
// most 99 bytes, "#" lines skipped before each of the three header lines), so
// what it shows is what ILoad will see; PNG files are decoded as the tool
// loads them.
#include "info.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "image_files.h"
#include "library_call.h"
#include "png_files.h"

namespace kelvo {
namespace cli {
namespace {

constexpr size_t kShownBytes = 16;
constexpr size_t kMaxHeaderLine = 99;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The next header line: up to and including a line feed, at most 99 bytes,
// cut short by the end of the file.
std::string header_line(std::FILE* f) {
  std::string line;
  int c;
  while (line.size() < kMaxHeaderLine && (c = std::fgetc(f)) != EOF) {
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  return line;
}

std::string without_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The next non-comment line; the comments passed are added to *comments.
std::string content_line(std::FILE* f, std::vector<std::string>* comments) {
  for (;;) {
    std::string line = header_line(f);
    if (line.empty() || line[0] != '#') return line;
    line = without_line_end(line.substr(1));
    if (!line.empty() && line[0] == ' ') line.erase(0, 1);
    comments->push_back(line);
  }
}

// A decimal int as "%d" reads it; false when there is none or it does not fit.
bool read_int(const char** p, long long* out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(*p, &end, 10);
  if (end == *p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *p = end;
  *out = v;
  return true;
}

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
  std::vector<std::string> comments;
  const std::string magic = content_line(f, &comments);
  if (magic.size() < 2 || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6')) {
    report_failure(path, "not a PNG, PGM (P5) or PPM (P6) file");
    return false;
  }
  const bool grey = magic[1] == '5';
  const std::string size = content_line(f, &comments);
  const char* p = size.c_str();
  long long w = 0, h = 0;
  if (!read_int(&p, &w) || !read_int(&p, &h)) {
    report_failure(path, "the size line does not hold two numbers");
    return false;
  }
  const std::string maxval = without_line_end(content_line(f, &comments));
  unsigned char raster[kShownBytes];
  const size_t got = std::fread(raster, 1, sizeof raster, f);
  std::printf("file: %s\n", path.c_str());
  std::printf("format: %s\n", grey ? "P5 (binary grey map)" : "P6 (binary pixel map)");
  std::printf("size: %lld x %lld\n", w, h);
  std::printf("maximum value: %s\n", maxval.c_str());
  for (const std::string& c : comments) std::printf("comment: %s\n", c.c_str());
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
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    report_failure(path, std::string("cannot open: ") + std::strerror(errno));
    return false;
  }
  unsigned char head[8];
  const size_t n = std::fread(head, 1, sizeof head, f.get());
  std::rewind(f.get());
  return is_png_signature(head, n) ? png_info(path, f.get()) : netpbm_info(path, f.get());
}

}  // namespace cli
}  // namespace kelvo
