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
// cut short by the end of the file. Its bytes are added to *bytes.
std::string header_line(std::FILE* f, std::string* bytes) {
  std::string line;
  int c;
  while (line.size() < kMaxHeaderLine && (c = std::fgetc(f)) != EOF) {
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  *bytes += line;
  return line;
}

std::string without_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The next non-comment line; the comments passed are added to the header.
// False when the header has grown past max_bytes.
bool content_line(std::FILE* f, NetpbmHeader* header, size_t max_bytes, std::string* line) {
  for (;;) {
    *line = header_line(f, &header->bytes);
    if (header->bytes.size() > max_bytes) return false;
    if (line->empty() || (*line)[0] != '#') return true;
    std::string comment = without_line_end(line->substr(1));
    if (!comment.empty() && comment[0] == ' ') comment.erase(0, 1);
    header->comments.push_back(comment);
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

bool read_netpbm_header(std::FILE* f, NetpbmHeader* header, std::string* reason,
                        size_t max_bytes) {
  const auto next = [&](std::string* line) {
    if (content_line(f, header, max_bytes, line)) return true;
    *reason = "the header is longer than " + std::to_string(max_bytes) + " bytes";
    return false;
  };
  std::string magic, size, maxval;
  if (!next(&magic)) return false;
  if (magic.size() < 2 || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6')) {
    *reason = "not a PNG, PGM (P5) or PPM (P6) file";
    return false;
  }
  header->grey = magic[1] == '5';
  if (!next(&size)) return false;
  const char* p = size.c_str();
  if (!read_int(&p, &header->width) || !read_int(&p, &header->height)) {
    *reason = "the size line does not hold two numbers";
    return false;
  }
  if (!next(&maxval)) return false;
  header->maxval = without_line_end(maxval);
  return true;
}

}  // namespace cli
}  // namespace kelvo
