// The Netpbm header as the library reads and writes it, shared by ILoad and
// IWrite and by the tool's streaming reader and writer, so that both accept
// the same files and write the same bytes.
#ifndef KELVOIMG_SRC_RULES_NETPBM_HEADER_H
#define KELVOIMG_SRC_RULES_NETPBM_HEADER_H

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace kelvo {
namespace detail {

// A header line holds at most 99 bytes; line buffers add the ending zero.
constexpr int kNetpbmLineBytes = 99;
using NetpbmLine = char[kNetpbmLineBytes + 1];

// Where header bytes come from: the next byte, or -1 at the end.
using NextByte = int (*)(void* source);

// One physical header line: the bytes up to and including a line feed, or
// the next 99 bytes, or what is left before the end (possibly nothing).
// Always zero-terminated; returns its length.
int read_netpbm_line(NextByte next, void* source, NetpbmLine& line);

// 5 for "P5", 6 for "P6" at the start of the magic line; 0 otherwise.
int netpbm_magic(const char* line);

// An int as "%d" reads it (white space, a sign, digits), *end after it; a
// number outside the int range is no number. False when there is none.
bool netpbm_scan_int(const char* s, const char** end, int* out);

// The size line, as sscanf(line, "%d %d", &width, &height) fills it: a number
// that is missing (or does not fit an int) leaves its value at -1, and the
// height is looked for only after a width.
void netpbm_size(const char* line, int* width, int* height);

// True when the maximum-value line holds a number above 255, however large.
// A line without a number, and numbers up to 255 (negative ones too), pass.
bool netpbm_maxval_above_255(const char* line);

// How far ILoad's header rules take a header: the first line they refuse,
// or kTaken when they take all three.
enum class NetpbmVerdict { kTaken, kNoMagic, kBadSize, kMaxvalAbove255 };

// A header as ILoad's rules read it.
struct NetpbmHeader {
  NetpbmVerdict verdict = NetpbmVerdict::kNoMagic;
  int magic = 0;                 // 5 or 6 once the magic line is taken
  int width = -1, height = -1;   // once the size line is read
  NetpbmLine maxval_line = {};   // the maximum-value line, once read
  std::vector<std::string> comments;  // with comments asked for: each "#" line without
                                      // "#", one blank after it, and its line end
  size_t bytes = 0;              // bytes read, the raster's offset when taken
};

// Reads the magic, size and maximum-value lines from next, "#" lines skipped
// before each, up to the first line the rules refuse; the end of the input
// reads as empty lines. Comment texts are kept only with keep_comments.
void read_netpbm_header(NextByte next, void* source, NetpbmHeader* header,
                        bool keep_comments = false);

// The header IWrite gives a width x height P6 file written at time `when`:
// "P6", the credit, the version, the size and time comment, the size and
// "255" lines. Returns its length; out needs room for 512 bytes.
int netpbm_write_header(char* out, int width, int height, std::time_t when);

}  // namespace detail
}  // namespace kelvo

#endif  // KELVOIMG_SRC_RULES_NETPBM_HEADER_H
