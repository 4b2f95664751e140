// The table of picture formats: every format the engine reads and writes is
// one entry (a FormatEntry), defined in the format's own file under formats/
// and listed once in formats.cpp. The entry gives the format's names and
// extensions, its signature test, its reader and writer, the write options
// it takes, what its files can hold and the codec library it uses; finding a
// format by content or by name, opening readers and writers, the refusal of
// unknown input and the tool's help all read the table. A reader gives
// 8-bit RGB rows in file order; a writer takes them so.
#ifndef KELVOIMG_ENGINE_FORMATS_H
#define KELVOIMG_ENGINE_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "byte_input.h"
#include "failure.h"
#include "metadata.h"
#include "rows.h"

namespace kelvo {
namespace engine {

// A format, as options and callers name it; each has one entry in the table.
enum class Format { kNone, kPpm, kPng, kJpeg, kTiff, kWebp, kPgm, kHeic, kAvif, kJxl, kGif };

// What decoding one picture may take by default, in bytes (ReadOptions).
constexpr uint64_t kDefaultMemoryLimit = uint64_t{1} << 30;

// How one call reads a picture: given to open_reader and kept by the reader
// it makes, so that readers on several threads may each have their own.
struct ReadOptions {
  // The most memory that decoding the picture may take, in bytes: the
  // buffers of a picture that its format decodes whole (a progressive or
  // other multi-scan JPEG's coefficients, an interlaced PNG, a WebP), a
  // TIFF's tiles and a decoder's own row buffers (libpng's). Each reader
  // works the amount out from the file's header and refuses the picture
  // before anything is allocated.
  uint64_t memory_limit = kDefaultMemoryLimit;
  // How the caller's user raises the limit, named in the refusal
  // ("... bytes (--memory-limit raises it)"); empty: nothing named.
  std::string memory_limit_option;
  // Readers of files of several pictures (pages, frames, a stream) start
  // at the first; FileReader::next_picture moves on.
};

// Whether decoding that takes bytes is within options' limit; when not,
// *reason, which starts with format ("JPEG", ...), says by how much.
bool within_memory_limit(const ReadOptions& options, const char* format, uint64_t bytes,
                         std::string* reason);

// An animation's loop count as `kelvoimg info` shows it: the number, with
// "(for ever)" after a 0.
std::string loop_count_text(uint64_t loop_count);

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
  // The options the reader was opened with.
  const ReadOptions& read_options() const { return read_options_; }
  void set_read_options(const ReadOptions& options) { read_options_ = options; }
  // The kind of the failure that opening or reading just gave: kDamaged
  // unless the reader said otherwise.
  FailureKind failure_kind() const override { return failure_kind_; }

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
  // Whether decoding that takes bytes is within the reader's memory limit;
  // a refusal is of kind kMemoryLimit.
  bool within_memory_limit(const char* format, uint64_t bytes, std::string* reason) {
    if (engine::within_memory_limit(read_options_, format, bytes, reason)) return true;
    failure_kind_ = FailureKind::kMemoryLimit;
    return false;
  }
  Metadata metadata_;
  FailureKind failure_kind_ = FailureKind::kDamaged;

 private:
  ReadOptions read_options_;
};

// A Reader made on in with options and opened (its open(reason) reads the
// header): null after *failure, its kind the reader's.
template <typename Reader>
std::unique_ptr<FileReader> open_file_reader(std::unique_ptr<ByteInput> in,
                                             const ReadOptions& options, Failure* failure) {
  std::unique_ptr<Reader> reader(new Reader(std::move(in)));
  reader->set_read_options(options);
  if (!reader->open(&failure->reason)) {
    failure->kind = reader->failure_kind();
    return nullptr;
  }
  return reader;
}

struct WriteOptions {
  Format format = Format::kPpm;
  int threads = 1;        // what an encoder may use of its own (PNG's parallel deflate)
  int quality = 90;       // JPEG, lossy WebP: 1 to 100
  int compression = -1;   // PNG, TIFF: zlib level 0 to 9; -1: level 4
  bool lossless = false;  // WebP
  // What the input said of itself, put where the output's format keeps it
  // (the caller strips it first where it is to be stripped).
  Metadata metadata;
  // Told, one line each, of the blocks of metadata that pass what the
  // output's format holds in their place (one JPEG marker) and so are not
  // written (the tool shows them under -v). Unset: nothing is told.
  std::function<void(const std::string&)> note;
  // The channels of the rows the writer takes (kGrey to kRgba), which the
  // format must hold (output_channels gives them).
  int channels = kRgb;
  // An animation's loop count (0: for ever), for a writer of frames.
  int loop_count = 0;
};

// What files of a format can hold beyond one 8-bit RGB picture
// (FormatEntry::holds), as its writer writes them.
enum FormatHolds : unsigned {
  kHoldsGrey = 1u << 0,
  kHoldsAlpha = 1u << 1,
  kHoldsPages = 1u << 2,   // several pictures, one after another
  kHoldsFrames = 1u << 3,  // an animation (or, with pages, its frames as pages)
  kHoldsOnlyGrey = 1u << 4,  // grey and nothing else (PGM)
};

// Whether outputs of format hold what (FormatHolds, every bit of it).
bool format_holds(Format format, unsigned what);
// The channels an output of format gets for a picture of `channels`: grey
// stays grey where the format holds grey (and RGB becomes grey where it
// holds only grey), alpha is kept where it holds alpha.
int output_channels(Format format, int channels);

// The blocks of what a file says of itself that the format's reader takes
// and its writer writes (FormatEntry::keeps).
enum MetadataBlocks : unsigned {
  kKeepsIcc = 1u << 0,
  kKeepsExif = 1u << 1,
  kKeepsXmp = 1u << 2,
  kKeepsComment = 1u << 3,
  kKeepsIptc = 1u << 4,
  kKeepsResolution = 1u << 5,
  kKeepsOrientation = 1u << 6,
};

// The write options a format's writer reads (FormatEntry::write_options);
// the others are ignored by it.
enum WriteOptionSet : unsigned {
  kTakesQuality = 1u << 0,      // WriteOptions::quality
  kTakesCompression = 1u << 1,  // WriteOptions::compression
  kTakesLossless = 1u << 2,     // WriteOptions::lossless
};

using SignatureTest = bool (*)(const unsigned char* bytes, size_t n);
// Takes the input at the file's first byte; null after *failure, whose
// reason starts with the format's title ("JPEG: ...").
using ReaderFactory = std::unique_ptr<FileReader> (*)(std::unique_ptr<ByteInput> in,
                                                       const ReadOptions& options,
                                                       Failure* failure);
// Writes 8-bit rows of options.channels onto fd, which it does not close;
// fails with a reason that starts with the format's title, never printed.
// Null after *reason.
using WriterFactory = std::unique_ptr<RowWriter> (*)(int fd, const WriteOptions& options,
                                                      std::string* reason);

// One format: one entry, defined in formats/NAME.cpp.
struct FormatEntry {
  Format format;
  const char* name;   // "jpeg": --format's value, in lower case
  const char* title;  // "JPEG": how messages and help name it
  // How the refusal of unknown input names it ("Netpbm (P1 to P6)"); null:
  // the title.
  const char* kind;
  // Its extensions, any case when matched; the first is what outputs get.
  // Null after the last.
  const char* extensions[4];
  // Whether the first bytes (n of them; kSignatureBytes suffice) are of the
  // format. Signature tests look only at what they need.
  SignatureTest is_signature;
  ReaderFactory open_reader;  // null: not read
  WriterFactory open_writer;  // null: not written
  unsigned write_options;     // WriteOptionSet
  unsigned holds;             // FormatHolds
  unsigned keeps;             // MetadataBlocks
  // The reader for input of no known signature: tried last and named last
  // (one entry, Netpbm's, whose reader gives ILoad's reasons).
  bool fallback;
  // The codec library the reader and writer use, and its version as the
  // running process has it loaded; null when the format is this library's
  // own code.
  const char* library;
  std::string (*library_version)();
};

// Every format, each once, in the order help lists them.
const std::vector<const FormatEntry*>& format_table();
// The entry of format; null for kNone.
const FormatEntry* format_entry(Format format);

// The format whose name is name ("ppm", "pgm", "png", "jpeg", "tiff",
// "webp", ...), or one of whose extensions it is without the dot ("jpg",
// "tif", "heif"); kNone for any other.
Format parse_format(const std::string& name);
// By the name's extension, any case: any extension of any entry (.ppm
// .pgm .png .jpg .jpeg .tif .tiff .webp .heic .heif .avif .jxl .gif).
Format format_from_name(const std::string& path);
// The format's name; "none" for kNone.
const char* format_name(Format format);
// Bytes that the signature tests look at.
constexpr size_t kSignatureBytes = 12;
// The format whose signature starts bytes (n of them; kSignatureBytes
// suffice): kPgm for Netpbm grey and bit maps, kPpm for the other Netpbm
// kinds, kNone for none.
Format format_of_content(const unsigned char* bytes, size_t n);
// The extension an output of format gets, its entry's first: ".ppm",
// ".png", ".jpg", ".tif" and so on.
const char* format_extension(Format format);

// The reason for input that no reader takes: "not a PNG, JPEG, TIFF, WebP,
// HEIF, AVIF, JPEG XL, GIF or Netpbm (P1 to P6) file", every format read
// named.
const std::string& unknown_format_reason();

// Lists of the table for help and messages, in the table's order. The
// formats read by their titles, the fallback last ("PNG, JPEG, TIFF, WebP,
// ..., Netpbm"), joined by separator and, before the last, by last.
std::string read_titles(const char* separator, const char* last);
// The formats written by their names ("ppm pgm png jpeg tiff ..."), joined
// by separator and, before the last, by last.
std::string written_names(const char* separator, const char* last);
// Every written format's extensions (".ppm .png .jpg .jpeg ..."), so.
std::string written_extensions(const char* separator, const char* last);
// The titles of the formats whose writers take every option of options
// (WriteOptionSet): "JPEG and WebP".
std::string titles_taking(unsigned options);

// A reader for the picture on fd (a file, a pipe or a device; read once, in
// order), its format found by its first bytes, reading as options says.
// Null after *failure (kIo: the input could not be read; kNotThisFormat: no
// reader takes it; kMemoryLimit, kOutOfMemory, kDamaged).
std::unique_ptr<FileReader> open_reader(int fd, const ReadOptions& options, Failure* failure);
// The same, null after *reason.
std::unique_ptr<FileReader> open_reader(int fd, const ReadOptions& options, std::string* reason);

// A writer of options.format onto fd, which it does not close. Null after
// *reason.
std::unique_ptr<RowWriter> open_writer(int fd, const WriteOptions& options, std::string* reason);

// ---- What one format's file offers beside its entry.

// Whether a width x height TIFF of `channels` with metadata_bytes of
// profile, XMP and comment could pass classic TIFF's 4 GiB (its 32-bit
// offsets): every strip at zlib's bound for its data, with the directory
// (formats/tiff.cpp). The first page decides for a file of pages.
bool tiff_needs_bigtiff(int width, int height, uint64_t metadata_bytes, int channels = kRgb);

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_ENGINE_FORMATS_H
