// Netpbm header lines, as the library reads them.
#include "netpbm_header.h"

#include "formats.h"
#include "rules/netpbm_header.h"

namespace kelvo {
namespace cli {
namespace {

int next_file_byte(void* f) { return std::fgetc(static_cast<std::FILE*>(f)); }

// The next header line, by the library's rule. Its bytes are added to *bytes.
std::string header_line(std::FILE* f, std::string* bytes) {
  kelvo::detail::NetpbmLine line;
  const int n = kelvo::detail::read_netpbm_line(next_file_byte, f, line);
  bytes->append(line, static_cast<size_t>(n));
  return std::string(line, static_cast<size_t>(n));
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

// A decimal int as the library reads it; false when there is none.
bool read_int(const char** p, long long* out) {
  int v = 0;
  if (!kelvo::detail::netpbm_scan_int(*p, p, &v)) return false;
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
  if (kelvo::detail::netpbm_magic(magic.c_str()) == 0) {
    *reason = engine::kUnknownFormat;
    return false;
  }
  header->grey = kelvo::detail::netpbm_magic(magic.c_str()) == 5;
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
