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

enum class Format { kNone, kPpm, kPng, kJpeg, kTiff, kWebp, kPgm };

// "ppm", "png", "jpeg", "tiff", "webp", "pgm"; kNone for any other.
Format parse_format(const std::string& name);
// By the name's extension, any case: .ppm .png .jpg .jpeg .tif .tiff .webp
// .pgm.
Format format_from_name(const std::string& path);
const char* format_name(Format format);
// Bytes that the signature tests look at.
constexpr size_t kSignatureBytes = 12;
// The format whose signature starts bytes (n of them; kSignatureBytes
// suffice): kPpm for every Netpbm kind, kNone for none.
Format format_of_content(const unsigned char* bytes, size_t n);
// The extension an output of format gets: ".ppm", ".png", ".jpg", ".tif",
// ".webp", ".pgm".
const char* format_extension(Format format);

// What an output of a format holds beside one RGB picture: grey pictures
// (PNG, JPEG, TIFF, PGM), alpha (PNG, TIFF, WebP), pages (TIFF; Netpbm as
// a stream of pictures one after another), the frames of an animation
// (WebP; TIFF and Netpbm as pages).
bool format_holds_grey(Format format);
bool format_holds_alpha(Format format);
bool format_holds_pages(Format format);
bool format_holds_frames(Format format);
// The channels an output of format gets for a picture of `channels`: grey
// stays grey where the format holds grey (PGM holds only grey), alpha is
// kept where it holds alpha.
int output_channels(Format format, int channels);

// What a reader tells of its file beyond the size, for `kelvoimg info`: the
// text after "format: " and further "key: value" lines, in the order shown.
// Known once every row has been read (some formats keep text after the
// pixels).
struct FileFacts {
  std::string format;
  std::vector<std::pair<std::string, std::string>> lines;
  // The raster's first bytes as the file stores them, for the formats whose
  // raster `info` shows so; when empty, `info` shows the first row as read.
  std::vector<unsigned char> raster;
};

// How a file holds more than one picture.
enum class Pictures {
  kOne,     // one picture
  kPages,   // pages, each of its own size and kind (a multi-page TIFF)
  kFrames,  // the frames of an animation, whole canvases of one size
  kStream,  // pictures one after another (Netpbm), their count known at the end
};

class FileReader : public RowReader {
 public:
  virtual FileFacts facts() const = 0;
  // What the file says of itself beside its pixels, known once the reader
  // has been made (blocks after the picture data are not waited for); of
  // the current picture, for a file of pages.
  virtual const Metadata& metadata() const { return metadata_; }

  // The pictures of a file: how it holds them, and how many (1 for kOne;
  // -1 for a stream, whose end only reading finds). The reader starts at
  // the first; width(), height(), channels(), metadata() and rows are
  // those of the current picture.
  virtual Pictures pictures() const { return Pictures::kOne; }
  virtual int picture_count() const { return 1; }
  // Moves to the next picture, whatever of the current one was not read
  // left unread. False at the end (*reason empty), or after *reason (a
  // stream cut inside the next picture's header, say).
  virtual bool next_picture(std::string* reason) {
    reason->clear();
    return false;
  }
  // The current frame's time on screen in milliseconds (0: not a frame),
  // and an animation's loop count (0: for ever).
  virtual int duration_ms() const { return 0; }
  virtual int loop_count() const { return 0; }

 protected:
  Metadata metadata_;
};

// A Reader made on in and opened (its open(reason) reads the header): null
// after *reason.
template <typename Reader>
std::unique_ptr<FileReader> open_file_reader(std::unique_ptr<ByteInput> in, std::string* reason) {
  std::unique_ptr<Reader> reader(new Reader(std::move(in)));
  if (!reader->open(reason)) return nullptr;
  return reader;
}

// A reader for the picture on fd (a file, a pipe or a device; read once, in
// order), its format found by its first bytes. name is what messages call
// the input. Null after *reason.
std::unique_ptr<FileReader> open_reader(int fd, const std::string& name, std::string* reason);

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
  // The channels of the rows the writer takes (kGrey to kRgba), which the
  // format must hold (output_channels gives them).
  int channels = kRgb;
  // An animation's loop count (0: for ever), for a writer of frames.
  int loop_count = 0;
};

// A writer of options.format onto fd, which it does not close. Null after
// *reason.
std::unique_ptr<RowWriter> open_writer(int fd, const WriteOptions& options, std::string* reason);

// The reason for input that no reader takes.
extern const char kUnknownFormat[];

// The most memory that decoding one picture may take, in bytes: the buffers
// of a picture that its format decodes whole (a progressive or other
// multi-scan JPEG's coefficients, an interlaced PNG, a WebP) and a decoder's
// own row buffers (libpng's). Each reader works the amount out from the
// file's header and refuses the picture before anything is allocated.
constexpr uint64_t kDefaultMemoryLimit = uint64_t{1} << 30;
uint64_t memory_limit();
// Sets the limit for every reader opened after (the tool's --memory-limit).
void set_memory_limit(uint64_t bytes);
// Whether decoding that takes bytes is within the limit; when not,
// *reason, which starts with format ("JPEG", ...), says by how much.
bool within_memory_limit(const char* format, uint64_t bytes, std::string* reason);

// TIFF files on pipes are copied into memory first, up to this many bytes.
constexpr uint64_t kTiffSpoolLimit = uint64_t{1} << 30;

// ---- The formats, one file each. Each reader takes the input at the file's
// first byte and is null after *reason, which starts with the format's name
// ("JPEG: ..."); each writer writes 8-bit RGB rows onto fd, which it does not
// close, and fails with a reason that starts with the format's name, never
// printed. Signature tests take the first bytes (n of them, at least the few
// each needs).

// PNG (formats/png.cpp).
bool is_png_signature(const unsigned char* bytes, size_t n);
// Any colour type and depth, as 8-bit RGB.
std::unique_ptr<FileReader> open_png_reader(std::unique_ptr<ByteInput> in, std::string* reason);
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
// options.compression (-1: zlib's default); BigTIFF where
// tiff_needs_bigtiff.
std::unique_ptr<RowWriter> open_tiff_writer(int fd, const WriteOptions& options,
                                            std::string* reason);
// Whether a width x height TIFF of `channels` with metadata_bytes of
// profile, XMP and comment could pass classic TIFF's 4 GiB (its 32-bit
// offsets): every strip at zlib's bound for its data, with the directory.
// (The first page decides for a file of pages.)
bool tiff_needs_bigtiff(int width, int height, uint64_t metadata_bytes, int channels = kRgb);

// WebP (formats/webp.cpp).
bool is_webp_signature(const unsigned char* bytes, size_t n);
std::unique_ptr<FileReader> open_webp_reader(std::unique_ptr<ByteInput> in, std::string* reason);
// Lossy at options.quality, or options.lossless.
std::unique_ptr<RowWriter> open_webp_writer(int fd, const WriteOptions& options,
                                            std::string* reason);

// Netpbm (formats/netpbm.cpp): P1 to P6 ("P", the digit, then white space
// or a comment).
bool is_netpbm_signature(const unsigned char* bytes, size_t n);

// Any Netpbm file P1 to P6: raw P5 and P6 by ILoad's header rules where
// they apply, every other by the Netpbm grammar, maximum values 1 to 65535
// scaled to 8 bits. Input that no rule takes fails with ILoad's reasons.
std::unique_ptr<FileReader> open_netpbm_reader(std::unique_ptr<ByteInput> in, std::string* reason);
// P6 with IWrite's header.
std::unique_ptr<RowWriter> open_ppm_writer(int fd, std::string* reason);
// Netpbm pictures one after another (holds_pictures): P6 with IWrite's
// header for options.format kPpm (grey rows as three equal channels), P5 with
// the same header for kPgm (grey rows).
std::unique_ptr<RowWriter> open_netpbm_writer(int fd, const WriteOptions& options,
                                              std::string* reason);

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_ENGINE_FORMATS_H
