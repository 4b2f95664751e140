// Netpbm header lines, as the library reads them.
#include "netpbm_header.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kelvo {
namespace cli {
namespace {

constexpr size_t kMaxHeaderLine = 99;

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

}  // namespace

bool read_netpbm_header(std::FILE* f, NetpbmHeader* header, std::string* reason) {
  const std::string magic = content_line(f, &header->comments);
  if (magic.size() < 2 || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6')) {
    *reason = "not a PNG, PGM (P5) or PPM (P6) file";
    return false;
  }
  header->grey = magic[1] == '5';
  const std::string size = content_line(f, &header->comments);
  const char* p = size.c_str();
  if (!read_int(&p, &header->width) || !read_int(&p, &header->height)) {
    *reason = "the size line does not hold two numbers";
    return false;
  }
  header->maxval = without_line_end(content_line(f, &header->comments));
  return true;
}

}  // namespace cli
}  // namespace kelvo
