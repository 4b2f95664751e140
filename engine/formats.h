// The table of picture formats: every format the engine reads and writes,
// found from the input's content and from the output's name or an explicit
// choice, and the reader and writer of each, one file per format under
// formats/ (png.cpp, jpeg.cpp, tiff.cpp, webp.cpp, netpbm.cpp). A reader gives
// 8-bit RGB rows in file order; a writer takes them so.
#ifndef KELVOIMG_ENGINE_FORMATS_H
#define KELVOIMG_ENGINE_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "byte_input.h"
#include "metadata.h"
#include "rows.h"

namespace kelvo {
namespace engine {

enum class Format { kNone, kPpm, kPng, kJpeg, kTiff, kWebp };

// "ppm", "png", "jpeg", "tiff", "webp"; kNone for any other.
Format parse_format(const std::string& name);
// By the name's extension, any case: .ppm .png .jpg .jpeg .tif .tiff .webp.
Format format_from_name(const std::string& path);
const char* format_name(Format format);
// Bytes that the signature tests look at.
constexpr size_t kSignatureBytes = 12;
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
  // What the input said of itself, put where the output's format keeps it.
  Metadata metadata;
  // Drop what Metadata::strip drops (the tool applies it to metadata).
  bool strip = false;
};

// A writer of options.format onto fd, which it does not close. Null after
// *reason.
std::unique_ptr<RowWriter> open_writer(int fd, const WriteOptions& options, std::string* reason);

// The reason for input that no reader takes.
extern const char kUnknownFormat[];

// What a reader tells of its file beyond the size, for `kelvoimg info`: the
// text after "format: " and further "key: value" lines, in the order shown.
struct FileFacts {
  std::string format;
  std::vector<std::pair<std::string, std::string>> lines;
};

class FileReader : public RowReader {
 public:
  virtual FileFacts facts() const = 0;
  // What the file says of itself beside its pixels, known once the reader
  // has been made (blocks after the picture data are not waited for).
  virtual const Metadata& metadata() const { return metadata_; }

 protected:
  Metadata metadata_;
};

// Pictures that a format can only decode whole (progressive JPEG, WebP) are
// refused above this many pixels, before the decoder allocates them.
constexpr uint64_t kWholePictureDefaultLimit = uint64_t{1} << 28;
uint64_t whole_picture_pixel_limit();
// Lowers or restores the limit (the fuzzer keeps its memory small with it).
void set_whole_picture_pixel_limit(uint64_t pixels);

// TIFF files on pipes are copied into memory first, up to this many bytes.
constexpr uint64_t kTiffSpoolLimit = uint64_t{1} << 30;

// ---- The formats, one file each. Each reader takes the input at the file's
// first byte and is null after *reason, which starts with the format's name
// ("JPEG: ..."); each writer writes 8-bit RGB rows onto fd, which it does not
// close, and fails with a reason that starts with the format's name, never
// printed. Signature tests take the first bytes (n of them, at least the few
// each needs).

// PNG (formats/png.cpp).
// What a PNG file says of itself, for `info`.
struct PngFacts {
  int width = 0;
  int height = 0;
  int bit_depth = 0;
  int color_type = 0;
  bool interlaced = false;
  std::vector<std::string> texts;  // "key: text" of each text chunk, known after the last row
  // What Metadata::facts gives of the blocks before the picture data.
  std::vector<std::pair<std::string, std::string>> metadata_lines;
};
bool is_png_signature(const unsigned char* bytes, size_t n);
// Any colour type and depth, as 8-bit RGB. With facts, the file's own
// description is kept there (width to interlacing at once, the texts once
// the last row has been read).
std::unique_ptr<FileReader> open_png_reader(std::unique_ptr<ByteInput> in, std::string* reason,
                                            PngFacts* facts = nullptr);
// 8-bit RGB PNG through libpng, its default compression, on one thread.
std::unique_ptr<RowWriter> open_png_writer(int fd, const WriteOptions& options,
                                           std::string* reason);
// Deflate compressed on options.threads threads (0: every core the process
// may use) at options.compression (zlib's level; -1: the default).
std::unique_ptr<RowWriter> open_parallel_png_writer(int fd, const WriteOptions& options,
                                                    std::string* reason);

// JPEG (formats/jpeg.cpp).
bool is_jpeg_signature(const unsigned char* bytes, size_t n);
std::unique_ptr<FileReader> open_jpeg_reader(std::unique_ptr<ByteInput> in, std::string* reason);
// Baseline JPEG at options.quality (1 to 100; 4:2:0 below 90, 4:4:4 from
// 90), its strips encoded on options.threads threads.
std::unique_ptr<RowWriter> open_jpeg_writer(int fd, const WriteOptions& options,
                                            std::string* reason);

// TIFF (formats/tiff.cpp).
bool is_tiff_signature(const unsigned char* bytes, size_t n);
std::unique_ptr<FileReader> open_tiff_reader(std::unique_ptr<ByteInput> in, std::string* reason);
// Deflate strips compressed on options.threads threads at
// options.compression (-1: zlib's default).
std::unique_ptr<RowWriter> open_tiff_writer(int fd, const WriteOptions& options,
                                            std::string* reason);

// WebP (formats/webp.cpp).
bool is_webp_signature(const unsigned char* bytes, size_t n);
std::unique_ptr<FileReader> open_webp_reader(std::unique_ptr<ByteInput> in, std::string* reason);
// Lossy at options.quality, or options.lossless.
std::unique_ptr<RowWriter> open_webp_writer(int fd, const WriteOptions& options,
                                            std::string* reason);

// Netpbm (formats/netpbm.cpp): P1 to P6 ("P", the digit, then white space
// or a comment).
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
// maximum value 255 whose header ILoad's rules take go to the ILoad-rules
// reader, for ILoad's pixels; so does whatever no rule takes, for ILoad's
// reasons. P1 to P4, other maximum values, and standard headers that ILoad's
// line rules refuse go to the general reader.
enum class NetpbmRoute { kIload, kGeneral };
// True when ILoad's header rules (lines of at most 99 bytes, "#" lines
// skipped, the magic line, a size line read as "%d %d", a maximum value not
// above 255) take the header: the checks of the ILoad-rules reader, on the
// peeked bytes, none taken.
bool iload_takes_header(ByteInput* in);
NetpbmRoute choose_netpbm_reader(ByteInput* in);
// Binary grey and pixel maps (P5, P6) by ILoad's header rules and pixels.
std::unique_ptr<RowReader> open_netpbm_reader(std::unique_ptr<ByteInput> in, std::string* reason);
// Any Netpbm file P1 to P6, maximum values 1 to 65535, scaled to 8 bits.
std::unique_ptr<FileReader> open_netpbm_reader_any(std::unique_ptr<ByteInput> in,
                                                   std::string* reason);
// P6 with IWrite's header.
std::unique_ptr<RowWriter> open_ppm_writer(int fd, std::string* reason);

// The reader for the JPEG, TIFF or WebP file whose signature starts the
// input, or null with *reason empty when none of them matches.
std::unique_ptr<FileReader> open_compressed_reader(std::unique_ptr<ByteInput>* in,
                                                   std::string* reason);

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_ENGINE_FORMATS_H
