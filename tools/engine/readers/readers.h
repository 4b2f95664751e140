// Row readers of the compressed formats (JPEG, TIFF, WebP), each over the
// ByteInput that found its signature, each giving 8-bit RGB rows in file
// order. What every reader also knows of its file goes into FileFacts, for
// `kelvoimg info`.
#ifndef KELVOIMG_TOOLS_ENGINE_READERS_READERS_H
#define KELVOIMG_TOOLS_ENGINE_READERS_READERS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../byte_input.h"
#include "../rows.h"

namespace kelvo {
namespace engine {

// What a reader tells of its file beyond the size: the text after
// "format: " and further "key: value" lines, in the order shown.
struct FileFacts {
  std::string format;
  std::vector<std::pair<std::string, std::string>> lines;
};

class FileReader : public RowReader {
 public:
  virtual FileFacts facts() const = 0;
};

// Pictures that a format can only decode whole (progressive JPEG, WebP) are
// refused above this many pixels, before the decoder allocates them.
constexpr uint64_t kWholePictureDefaultLimit = uint64_t{1} << 28;
uint64_t whole_picture_pixel_limit();
// Lowers or restores the limit (the fuzzer keeps its memory small with it).
void set_whole_picture_pixel_limit(uint64_t pixels);

// TIFF files on pipes are copied into memory first, up to this many bytes.
constexpr uint64_t kTiffSpoolLimit = uint64_t{1} << 30;

// True when the first bytes (n of them, at least the few each needs) are
// the format's signature.
bool is_jpeg_signature(const unsigned char* bytes, size_t n);
bool is_tiff_signature(const unsigned char* bytes, size_t n);
bool is_webp_signature(const unsigned char* bytes, size_t n);
// Bytes that the signature tests above look at.
constexpr size_t kSignatureBytes = 12;

// Each takes the input at the file's first byte; null after *reason, which
// starts with the format's name ("JPEG: ...").
std::unique_ptr<FileReader> open_jpeg_reader(std::unique_ptr<ByteInput> in, std::string* reason);
std::unique_ptr<FileReader> open_tiff_reader(std::unique_ptr<ByteInput> in, std::string* reason);
std::unique_ptr<FileReader> open_webp_reader(std::unique_ptr<ByteInput> in, std::string* reason);

// Netpbm: P1 to P6 ("P", the digit, then white space or a comment).
bool is_netpbm_signature(const unsigned char* bytes, size_t n);

// A Netpbm header as read from the input's first bytes, which stay untaken.
struct NetpbmHeaderFacts {
  bool ok = false;
  std::string reason;  // when not ok
  int magic = 0;       // 1 to 6
  uint64_t width = 0, height = 0;
  unsigned maxval = 1;
  std::vector<std::string> comments;
  size_t header_bytes = 0;  // where the raster starts
};
NetpbmHeaderFacts parse_netpbm_header(ByteInput* in);

// Which reader takes a Netpbm (or any other) file: raw P5 and P6 with
// maximum value 255 whose header ILoad's rules take go to the engine's
// ILoad-rules reader, for ILoad's pixels; so does whatever no rule takes,
// for ILoad's reasons. P1 to P4, other maximum values, and standard headers
// that ILoad's line rules refuse go to the general reader below.
enum class NetpbmRoute { kIload, kGeneral };
// True when ILoad's header rules (lines of at most 99 bytes, "#" lines
// skipped, the magic line, a size line read as "%d %d", a maximum value not
// above 255) take the header: the checks of the engine's reader of those
// files, on the peeked bytes, none taken.
bool iload_takes_header(ByteInput* in);
NetpbmRoute choose_netpbm_reader(ByteInput* in);

// Any Netpbm file P1 to P6, maximum values 1 to 65535, scaled to 8 bits.
std::unique_ptr<FileReader> open_netpbm_reader_any(std::unique_ptr<ByteInput> in,
                                                   std::string* reason);

// The reader for the format whose signature starts the input, or null with
// *reason empty when none of the formats above matches.
std::unique_ptr<FileReader> open_compressed_reader(std::unique_ptr<ByteInput>* in,
                                                   std::string* reason);

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_TOOLS_ENGINE_READERS_READERS_H
