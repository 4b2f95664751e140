// PNG files. Reading, through libpng: any colour type and bit depth as
// 8-bit RGB (grey of 1, 2 and 4 bits expanded over the full range, 16-bit
// samples scaled with rounding, palettes expanded, alpha and transparency
// dropped), row by row; only an interlaced file is decoded whole first.
// What libpng's row buffers and a whole picture take is checked against
// the reader's memory limit before libpng allocates them, and ancillary chunks are
// bounded, so that a small file cannot make libpng allocate much. The
// functions that call libpng may be left by its longjmp: nothing in their
// frames has a destructor, and nothing set after setjmp is read after the
// jump.
//
// Writing: 8-bit RGB with its deflate stream compressed on many threads at
// once. The rows are cut into pieces of about kPieceBytes of filtered data.
// Each piece is filtered (per row, the filter whose output has the smallest
// sum of absolute values, as libpng chooses) and compressed as raw deflate
// on a worker thread, primed with the 32 KiB of filtered data that precede
// it, so that matches reach back across the cut as in one stream, and ended
// on a byte boundary by a sync flush (the last piece by Z_FINISH). The
// pieces, written in order, form the one zlib stream that PNG requires: the
// zlib header before the first, the Adler-32 of the whole (combined from
// each piece's) after the last. The output depends on the rows and the
// level only, never on the number of threads.
//
// A worker needs the filtered bytes before its piece for the dictionary;
// rather than wait for the piece before it, it filters again the few raw
// rows that make them (kept from the previous piece): filtering is cheap
// beside deflate, and the pieces stay independent.
#include <png.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "byte_output.h"
#include "engine.h"
#include "formats.h"
#include "ordered_jobs.h"

namespace kelvo {
namespace engine {
namespace {

// ---- Reading.

// Widest picture of which the library's storage can hold a row.
constexpr png_uint_32 kMaxWidth = (INT_MAX - 7) / 3;
// Ancillary chunks (text, profiles) beyond this many bytes: a compressed one
// whose text would grow past it is dropped (libpng skips it); one that is
// this large in the file is refused, before libpng allocates its length (see
// on_warning). The largest block any format carries fits, with its key and
// what compression adds, so that every block a writer emits is read back.
constexpr png_alloc_size_t kMaxChunkBytes = kMaxMetadataBlock + (size_t{64} << 10);
// And at most this many of them are kept.
constexpr png_uint_32 kMaxCachedChunks = 1000;

struct PngContext {
  ByteInput* in = nullptr;
  bool out_of_memory = false;  // an allocation of libpng's failed
  char message[256] = {};
  // libpng refuses a header with "Invalid IHDR data" after saying why in a
  // warning; that warning is kept for the reason.
  char header_warning[128] = {};
  // Bytes libpng has read: up to the end of the IHDR chunk, every warning
  // and error is the header's.
  size_t bytes_read = 0;
};

// The signature and the IHDR chunk (length, type, 13 bytes, CRC).
constexpr size_t kHeaderEnd = 8 + 4 + 4 + 13 + 4;

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
  if (ctx->header_warning[0] && ctx->bytes_read <= kHeaderEnd) {
    std::snprintf(ctx->message, sizeof ctx->message, "%s: %s", message, ctx->header_warning);
  } else {
    std::snprintf(ctx->message, sizeof ctx->message, "%s", message);
  }
  png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
  // libpng only warns about a chunk longer than the chunk limit and then
  // allocates and reads it whole: a 45-byte file that announces a 2 GiB text
  // chunk would cost 2 GiB. Made an error here, before the allocation.
  if (std::strstr(message, "chunk data is too large")) png_error(png, message);
  if (ctx->bytes_read <= kHeaderEnd) {
    std::snprintf(ctx->header_warning, sizeof ctx->header_warning, "%s", message);
  }
}

// libpng's allocations, whose failure is told apart from the file's faults.
png_voidp allocate(png_structp png, png_alloc_size_t n) {
  void* p = std::malloc(n);
  if (!p) static_cast<PngContext*>(png_get_mem_ptr(png))->out_of_memory = true;
  return p;
}
void release(png_structp, png_voidp p) { std::free(p); }

void read_bytes(png_structp png, png_bytep out, size_t n) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  ctx->bytes_read += n;
  if (ctx->in->read(out, n) != n) {
    png_error(png, ctx->in->failed() ? "cannot read the file" : "the file ends early");
  }
}

struct Geometry {
  int width = 0;
  int height = 0;
  int passes = 1;
  // As the file says it.
  int bit_depth = 0;
  int color_type = 0;
  bool interlaced = false;
  // The channels of the rows given: grey or RGB, with alpha when the file
  // has an alpha channel or a tRNS chunk.
  int channels = kRgb;
  // Set when the picture would take more memory than the limit.
  std::string memory_reason;
};

// What decoding takes beside the rows handed on: libpng's two row buffers
// (the previous row at the file's pixel size, and the row it transforms in,
// at most 32 bits a pixel for 8-bit files and 64 for 16-bit ones, over a
// width rounded up to 8), and an interlaced picture held whole as 8-bit
// rows of `channels`.
uint64_t decode_bytes(png_structp png, png_infop info, png_uint_32 w, png_uint_32 h, int depth,
                      int interlace, int channels) {
  const uint64_t file_bits = uint64_t{png_get_channels(png, info)} * static_cast<uint64_t>(depth);
  const uint64_t widest_bits = std::max<uint64_t>(file_bits, depth == 16 ? 64 : 32);
  const uint64_t rows = (uint64_t{w} * file_bits + 7) / 8 + 1 +
                        ((uint64_t{w} + 7) / 8 * 8 * widest_bits + 7) / 8 + 1 + 48;
  const uint64_t whole = interlace != PNG_INTERLACE_NONE ? uint64_t{w} * h * channels : 0;
  return rows + whole;
}

bool read_header(png_structp png, png_infop info, const ReadOptions& options, Geometry* g) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
  g->bit_depth = depth;
  g->color_type = color;
  g->interlaced = interlace != PNG_INTERLACE_NONE;
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  g->channels = with_alpha(color & PNG_COLOR_MASK_COLOR || color == PNG_COLOR_TYPE_PALETTE ? kRgb
                                                                                          : kGrey,
                           (color & PNG_COLOR_MASK_ALPHA) != 0 || trns);
  // libpng sizes its row buffers in png_read_update_info, and clears them:
  // what they and, for an interlaced file, the whole picture take is
  // checked first.
  if (!within_memory_limit(options, "PNG",
                           decode_bytes(png, info, w, h, depth, interlace, g->channels),
                           &g->memory_reason)) {
    return false;
  }
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (trns) png_set_tRNS_to_alpha(png);  // a palette's or a colour's transparency
  if (depth == 16) png_set_scale_16(png);
  g->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * g->channels) {
    png_error(png, "cannot expand to 8-bit samples");
  }
  g->width = static_cast<int>(w);
  g->height = static_cast<int>(h);
  return true;
}

bool read_some(png_structp png, unsigned char* dst, std::ptrdiff_t stride, int count) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int i = 0; i < count; ++i) png_read_row(png, dst + i * stride, nullptr);
  return true;
}

// An interlaced picture held whole, in blocks of rows that are allocated
// (zero-filled) only when the first row in them is about to get data: memory
// grows with the data decoded, never ahead of it, so a short file that
// announces a large picture costs little.
class WholePicture {
 public:
  void start(int width, int height, int channels) {
    row_bytes_ = static_cast<size_t>(width) * channels;
    rows_per_block_ = std::max<size_t>(1, kBlockBytes / row_bytes_);
    blocks_.resize((static_cast<size_t>(height) + rows_per_block_ - 1) / rows_per_block_);
  }
  // Row r, its block allocated if it was not; null when memory is short.
  unsigned char* row(int r) {
    std::unique_ptr<unsigned char[]>& b = blocks_[static_cast<size_t>(r) / rows_per_block_];
    if (!b) b.reset(new (std::nothrow) unsigned char[rows_per_block_ * row_bytes_]());
    return b ? b.get() + static_cast<size_t>(r) % rows_per_block_ * row_bytes_ : nullptr;
  }

 private:
  static constexpr size_t kBlockBytes = size_t{4} << 20;
  size_t row_bytes_ = 0;
  size_t rows_per_block_ = 1;
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

// Every pass of an interlaced file into whole. A row that a pass has no
// pixels of is given to libpng as null (it reads nothing for it), so that
// its block is not allocated for that pass.
bool read_all_passes(png_structp png, const Geometry& g, WholePicture* whole) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < g.passes; ++pass) {
    const bool has_columns = PNG_PASS_COLS(static_cast<png_uint_32>(g.width), pass) != 0;
    for (int r = 0; r < g.height; ++r) {
      unsigned char* row = nullptr;
      if (has_columns && PNG_ROW_IN_INTERLACE_PASS(r, pass)) {
        row = whole->row(r);
        if (!row) {
          static_cast<PngContext*>(png_get_error_ptr(png))->out_of_memory = true;
          png_error(png, "out of memory");
        }
      }
      png_read_row(png, row, nullptr);
    }
  }
  return true;
}

bool read_end(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, info);
  return true;
}

// The chunks libpng hands over raw, as it read them: PNG's colour chunks
// (carried to PNG outputs unchanged), eXIf and iCCP (checked here). libpng's
// own iCCP reading refuses every chunk under 92 bytes (it takes 81 bytes for
// the key, whatever its length, and wants 11 of compressed data after
// them), and with them sound profiles of a few hundred bytes. acTL tells an
// animated PNG, whose frames libpng does not read: only its default picture
// (the image data) is.
const png_byte kRawChunks[] = "gAMA\0cHRM\0sRGB\0eXIf\0iCCP\0acTL";
constexpr int kRawChunkCount = 6;

// The text chunk's key that holds XMP.
constexpr char kXmpKey[] = "XML:com.adobe.xmp";

std::string text_of(const png_text& t) {
  const size_t n = t.compression >= PNG_ITXT_COMPRESSION_NONE ? t.itxt_length : t.text_length;
  return std::string(t.text ? t.text : "", t.text ? n : 0);
}

// XMP and the comment from the text chunks read so far, where m has none.
// ImageMagick's older way to keep a block in PNG text: the key "Raw profile
// type NAME", the text a line feed, NAME, the length in bytes, then the
// bytes in hexadecimal over many lines.
constexpr char kRawProfileKey[] = "Raw profile type ";

// The block of a raw profile text, or false when the text is not one.
bool decode_raw_profile(const std::string& text, std::string* out) {
  size_t at = text.find('\n', 1);  // past the leading line feed and the name
  if (text.empty() || text[0] != '\n' || at == std::string::npos) return false;
  char* end = nullptr;
  const unsigned long long length = std::strtoull(text.c_str() + at, &end, 10);
  if (end == text.c_str() + at || length > text.size() / 2) return false;
  at = static_cast<size_t>(end - text.c_str());
  out->clear();
  out->reserve(static_cast<size_t>(length));
  int high = -1;
  for (; at < text.size() && out->size() < length; ++at) {
    const char c = text[at];
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) {
      if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
      return false;
    }
    if (high < 0) {
      high = v;
    } else {
      *out += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  return out->size() == length;
}

// One text chunk's key and text into m, where m has no block of its kind.
void take_text(const char* key, const std::string& text, Metadata* m) {
  if (std::strcmp(key, kXmpKey) == 0 && m->xmp.empty()) m->set_xmp(text);
  if (strcasecmp(key, "Comment") == 0 && m->comment.empty()) m->comment = text;
  if (std::strncmp(key, kRawProfileKey, sizeof kRawProfileKey - 1) != 0) return;
  const std::string name = key + sizeof kRawProfileKey - 1;
  std::string block;
  if (!decode_raw_profile(text, &block)) return;
  if (name == "xmp" && m->xmp.empty()) m->set_xmp(std::move(block));
  else if ((name == "exif" || name == "APP1") && m->exif.empty()) m->set_exif(std::move(block));
  else if ((name == "icc" || name == "icm") && m->icc.empty()) m->set_icc(std::move(block));
  else if (name == "8bim" && m->iptc.empty()) m->set_iptc(std::move(block));
  else if (name == "iptc" && m->iptc.empty()) m->set_iptc_record(block);
}

void take_texts(png_structp png, png_infop info, Metadata* m) {
  png_textp text = nullptr;
  const int texts = png_get_text(png, info, &text, nullptr);
  for (int i = 0; i < texts; ++i) take_text(text[i].key, text_of(text[i]), m);
}

// A zlib stream's data, when it inflates whole to at most limit bytes.
bool inflate_bounded(const unsigned char* data, size_t n, size_t limit, std::string* out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  out->clear();
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(n);
  unsigned char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof buf - z.avail_out;
    if (out->size() + got > limit) rc = Z_MEM_ERROR;
    else out->append(reinterpret_cast<const char*>(buf), got);
    if (rc == Z_OK && got == 0 && z.avail_in == 0) rc = Z_DATA_ERROR;  // ends short
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

// An iCCP chunk's data (its name, a NUL, the method, the zlib stream): the
// profile, when it inflates within the bound.
void take_iccp(const std::string& data, Metadata* m) {
  const size_t nul = data.find('\0');
  if (nul == std::string::npos || nul == 0 || nul > 79 || nul + 2 > data.size() || data[nul + 1] != 0) {
    return;
  }
  std::string profile;
  if (inflate_bounded(reinterpret_cast<const unsigned char*>(data.data()) + nul + 2,
                      data.size() - nul - 2, kMaxMetadataBlock, &profile)) {
    m->set_icc(std::move(profile));
  }
}

// The chunks libpng has handed over raw so far into m, where m has no block
// of their kind.
void take_raw_chunks(png_structp png, png_infop info, Metadata* m) {
  png_unknown_chunkp chunks = nullptr;
  const int n = png_get_unknown_chunks(png, info, &chunks);
  for (int i = 0; i < n; ++i) {
    const std::string data(reinterpret_cast<const char*>(chunks[i].data), chunks[i].size);
    const char* type = reinterpret_cast<const char*>(chunks[i].name);
    if (std::memcmp(type, "eXIf", 4) == 0 && m->exif.empty()) m->set_exif(data);
    if (std::memcmp(type, "iCCP", 4) == 0 && m->icc.empty()) take_iccp(data, m);
    if (std::memcmp(type, "gAMA", 4) == 0 && data.size() == 4) m->png_gama = data;
    if (std::memcmp(type, "cHRM", 4) == 0 && data.size() == 32) m->png_chrm = data;
    if (std::memcmp(type, "sRGB", 4) == 0 && data.size() == 1) m->png_srgb = data;
  }
}

uint32_t be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The end of a file read at once to find what follows its picture data.
constexpr size_t kTailBytes = size_t{64} << 10;

// Reads a regular file ahead of libpng with pread, through a small window,
// so that the chunk headers of a file of many small chunks take few calls
// and the picture data of large chunks is never read.
class Lookahead {
 public:
  static constexpr size_t kWindow = 4096;
  explicit Lookahead(int fd) : fd_(fd) {}
  // Bytes [at, at + n) of the file, or null where they are not all there;
  // ahead more are read with them where they are not in the window yet.
  const unsigned char* bytes(uint64_t at, size_t n, size_t ahead = 0) {
    if (at >= from_ && at + n <= from_ + window_.size()) return window_.data() + (at - from_);
    window_.resize(n + ahead);
    size_t got = 0;
    while (got < window_.size()) {
      const ssize_t r = pread(fd_, window_.data() + got, window_.size() - got,
                              static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    window_.resize(got);
    from_ = at;
    return got >= n ? window_.data() : nullptr;
  }

 private:
  int fd_;
  uint64_t from_ = 0;
  std::vector<unsigned char> window_;
};

bool chunk_letters(const unsigned char* type) {
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = type[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// The chunks read ahead and kept: those that hold what a writer carries.
bool wanted_chunk(const char* type) {
  return std::strcmp(type, "eXIf") == 0 || std::strcmp(type, "iCCP") == 0 ||
         std::strcmp(type, "tEXt") == 0 || std::strcmp(type, "zTXt") == 0 ||
         std::strcmp(type, "iTXt") == 0;
}

// One chunk read ahead (eXIf, iCCP, tEXt, zTXt or iTXt, its data as the file
// holds it) into m, where m has no block of its kind.
void take_chunk(const char* type, const std::string& data, Metadata* m) {
  if (std::strcmp(type, "eXIf") == 0) {
    if (m->exif.empty()) m->set_exif(data);
    return;
  }
  if (std::strcmp(type, "iCCP") == 0) {
    if (m->icc.empty()) take_iccp(data, m);
    return;
  }
  const size_t nul = data.find('\0');
  if (nul == std::string::npos || nul == 0 || nul > 79) return;
  const std::string key = data.substr(0, nul);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::string text;
  if (std::strcmp(type, "tEXt") == 0) {
    text = data.substr(nul + 1);
  } else if (std::strcmp(type, "zTXt") == 0) {
    if (nul + 2 > data.size() || data[nul + 1] != 0 ||
        !inflate_bounded(bytes + nul + 2, data.size() - nul - 2, kMaxMetadataBlock, &text)) {
      return;
    }
  } else {
    // iTXt: the compression flag and method, the language and the
    // translated key (each up to a NUL), the text.
    if (nul + 3 > data.size()) return;
    const bool compressed = data[nul + 1] != 0;
    const size_t language = data.find('\0', nul + 3);
    const size_t translated = language == std::string::npos ? language : data.find('\0', language + 1);
    if (translated == std::string::npos) return;
    if (!compressed) {
      text = data.substr(translated + 1);
    } else if (data[nul + 2] != 0 || !inflate_bounded(bytes + translated + 1, data.size() - translated - 1,
                                                      kMaxMetadataBlock, &text)) {
      return;
    }
  }
  if (text.size() <= kMaxMetadataBlock) take_text(key.c_str(), text, m);
}

// The chunk whose data and CRC are at p (its type first, length bytes of
// data after it), when the CRC holds.
void take_checked_chunk(const unsigned char* p, uint32_t length, Metadata* m) {
  char type[5] = {};
  std::memcpy(type, p, 4);
  if (!wanted_chunk(type) || crc32(0, p, length + 4) != be32(p + 4 + length)) return;
  take_chunk(type, std::string(reinterpret_cast<const char*>(p + 4), length), m);
}

// The file's tail read backwards, chunk by chunk from IEND at its very end
// to the last IDAT chunk, each one found by its length, its type and its
// CRC: the chunks after the picture data in file order, as offsets of their
// length fields, or false where the tail does not lead back to an IDAT
// chunk so (bytes after IEND, trailing chunks longer than the tail). Most
// files end IDAT, IEND: one read.
bool chunks_from_tail(const unsigned char* tail, size_t n, std::vector<size_t>* chunks) {
  static const unsigned char kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  if (n < 12 || std::memcmp(tail + n - 12, kIend, 12) != 0) return false;
  size_t end = n - 12;  // where the chunk sought ends
  std::vector<size_t> found;
  while (end >= 12) {
    size_t at = end - 12;
    for (;; --at) {
      const uint64_t length = be32(tail + at);
      if (length == end - at - 12 && chunk_letters(tail + at + 4) &&
          crc32(0, tail + at + 4, static_cast<uInt>(length + 4)) == be32(tail + at + 8 + length)) {
        break;
      }
      if (at == 0) return false;
    }
    if (std::memcmp(tail + at + 4, "IDAT", 4) == 0) {
      chunks->assign(found.rbegin(), found.rend());
      return true;
    }
    found.push_back(at);
    end = at;
  }
  return false;
}

// The blocks after the picture data of a PNG in a regular file, the first
// IDAT chunk at `at`: every eXIf, iCCP and text chunk between the picture
// data and IEND whose CRC holds, into m where m has none of its kind. A
// writer puts them before its own picture data, so it needs them before the
// first row; a pipe cannot be read ahead, and there only the text after
// the picture data reaches the writers that still have a place for it at
// their end. The tail is read first (see chunks_from_tail); only where that
// does not lead back to the picture data is the file walked from `at`,
// header by header.
void read_ahead(int fd, uint64_t at, Metadata* m) {
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) <= at) return;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  Lookahead file(fd);
  const size_t tail_bytes = static_cast<size_t>(std::min<uint64_t>(size - at, kTailBytes));
  const unsigned char* tail = file.bytes(size - tail_bytes, tail_bytes);
  std::vector<size_t> chunks;
  if (tail && chunks_from_tail(tail, tail_bytes, &chunks)) {
    for (size_t c : chunks) take_checked_chunk(tail + c + 4, be32(tail + c), m);
    return;
  }
  uint32_t previous = 0;
  for (;;) {
    // After a small chunk the next ones are likely small too: a window of
    // them at once; after a large one only the next header.
    const unsigned char* head = file.bytes(at, 8, previous < Lookahead::kWindow ? Lookahead::kWindow : 0);
    if (!head) return;
    const uint32_t length = be32(head);
    char type[5] = {};
    std::memcpy(type, head + 4, 4);
    if (length > 0x7FFFFFFF || std::strcmp(type, "IEND") == 0) return;
    if (wanted_chunk(type) && length <= kMaxChunkBytes) {
      const unsigned char* p = file.bytes(at + 4, length + 8);
      if (!p) return;
      take_checked_chunk(p, length, m);
    }
    at += uint64_t{12} + length;
    previous = length;
  }
}

// The profile, the raw chunks, XMP and the comment, and pHYs, of the chunks
// before the picture data.
bool read_metadata(png_structp png, png_infop info, Metadata* m) {
  if (setjmp(png_jmpbuf(png))) return false;
  take_raw_chunks(png, info, m);
  take_texts(png, info, m);
  png_uint_32 x = 0, y = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &x, &y, &unit) && x > 0 && y > 0) {
    m->resolution = {double(x), double(y),
                     unit == PNG_RESOLUTION_METER ? ResolutionUnit::kMetre : ResolutionUnit::kNone};
  }
  return true;
}

const char* colour_name(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: return "grey";
    case PNG_COLOR_TYPE_RGB: return "RGB";
    case PNG_COLOR_TYPE_PALETTE: return "palette";
    case PNG_COLOR_TYPE_GRAY_ALPHA: return "grey and alpha";
    case PNG_COLOR_TYPE_RGB_ALPHA: return "RGB and alpha";
    default: return "unknown colour type";
  }
}

class PngReader : public FileReader {
 public:
  // The frame count of an animated PNG's acTL chunk; 0 for a still.
  int animation_frames() const {
    png_unknown_chunkp chunks = nullptr;
    const int n = png_get_unknown_chunks(png_, info_, &chunks);
    for (int i = 0; i < n; ++i) {
      if (std::memcmp(chunks[i].name, "acTL", 4) != 0 || chunks[i].size != 8) continue;
      const png_bytep d = chunks[i].data;
      const uint32_t frames = uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3];
      return static_cast<int>(std::min<uint32_t>(frames, INT_MAX));
    }
    return 0;
  }

  explicit PngReader(std::unique_ptr<ByteInput> in) : in_(std::move(in)) {
    ctx_.in = in_.get();
  }
  ~PngReader() override { png_destroy_read_struct(&png_, &info_, nullptr); }

  bool open(std::string* reason) {
    png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &ctx_, on_error, on_warning, &ctx_,
                                    allocate, release);
    info_ = png_ ? png_create_info_struct(png_) : nullptr;
    if (!info_) throw std::bad_alloc();
    png_set_read_fn(png_, &ctx_, read_bytes);
    png_set_user_limits(png_, kMaxWidth, INT_MAX);
    png_set_chunk_malloc_max(png_, kMaxChunkBytes);
    png_set_chunk_cache_max(png_, kMaxCachedChunks);
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_ALWAYS, kRawChunks, kRawChunkCount);
    if (!read_header(png_, info_, read_options(), &g_)) {
      if (!g_.memory_reason.empty()) {
        *reason = g_.memory_reason;
        failure_kind_ = FailureKind::kMemoryLimit;
        return false;
      }
      return check(false, reason);
    }
    // A block libpng cannot read is dropped, the picture kept.
    if (!read_metadata(png_, info_, &metadata_)) metadata_ = Metadata();
    // libpng has just taken the first IDAT chunk's length and type.
    const int64_t at = in_->file_position();
    if (at >= 8) read_ahead(in_->fd(), static_cast<uint64_t>(at) - 8, &metadata_);
    return true;
  }

  int width() const override { return g_.width; }
  int height() const override { return g_.height; }
  int channels() const override { return g_.channels; }

  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override {
    if (failed_) {
      *reason = "PNG: the decoder has already failed";
      return false;
    }
    if (count < 0 || count > g_.height - next_) {
      *reason = "PNG: rows past the picture's end asked for";
      return false;
    }
    const size_t row = static_cast<size_t>(g_.width) * g_.channels;
    if (g_.passes > 1) {
      if (!whole_read_) {
        whole_.start(g_.width, g_.height, g_.channels);
        if (!check(read_all_passes(png_, g_, &whole_), reason)) return false;
        whole_read_ = true;
      }
      for (int i = 0; i < count; ++i) {
        const unsigned char* src = whole_.row(next_ + i);  // every row has had data
        if (!src) throw std::bad_alloc();
        std::memcpy(dst + i * stride, src, row);
      }
    } else if (!check(read_some(png_, dst, stride, count), reason)) {
      return false;
    }
    next_ += count;
    // What follows the image data is read too: its chunks must be sound.
    if (next_ < g_.height) return true;
    if (!check(read_end(png_, info_), reason)) return false;
    // Blocks after the picture data (ImageMagick puts its comment and eXIf
    // there), where the file could not be read ahead.
    take_raw_chunks(png_, info_, &metadata_);
    take_texts(png_, info_, &metadata_);
    return true;
  }

  // The file's own description; its texts once the last row has been read.
  FileFacts facts() const override {
    FileFacts f;
    // A tRNS chunk gives the picture alpha, which info tells too.
    const bool trns = png_get_valid(png_, info_, PNG_INFO_tRNS) != 0;
    f.format = std::string("PNG, ") + std::to_string(g_.bit_depth) + "-bit " +
               colour_name(g_.color_type) + (trns ? " with transparency" : "") +
               (g_.interlaced ? ", interlaced" : "");
    f.lines.emplace_back("maximum value", std::to_string(g_.color_type == PNG_COLOR_TYPE_PALETTE
                                                             ? 255
                                                             : (1 << g_.bit_depth) - 1));
    png_textp text = nullptr;
    const int n = png_get_text(png_, info_, &text, nullptr);
    for (int i = 0; i < n; ++i) {
      // XMP and the blocks kept as text have lines of their own, below.
      if (std::strcmp(text[i].key, kXmpKey) == 0 ||
          std::strncmp(text[i].key, kRawProfileKey, sizeof kRawProfileKey - 1) == 0) {
        continue;
      }
      std::string line = std::string(text[i].key) + ": " + text_of(text[i]);
      std::replace(line.begin(), line.end(), '\n', ' ');
      std::replace(line.begin(), line.end(), '\r', ' ');
      f.lines.emplace_back("comment", line);
    }
    const int frames = animation_frames();
    if (frames > 0) {
      f.lines.emplace_back("animation", "animated PNG, " + std::to_string(frames) +
                                            " frames: the default picture is read");
    }
    for (auto& line : metadata_.facts()) f.lines.push_back(std::move(line));
    return f;
  }

 private:
  // After libpng's jump back: an allocation that failed is thrown as such,
  // out of libpng's frames.
  bool check(bool ok, std::string* reason) {
    if (!ok) {
      if (ctx_.out_of_memory) throw std::bad_alloc();
      *reason = std::string("PNG: ") + ctx_.message;
      failed_ = true;
    }
    return ok;
  }

  std::unique_ptr<ByteInput> in_;
  PngContext ctx_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  Geometry g_;
  int next_ = 0;
  bool failed_ = false;  // libpng cannot go on after an error
  bool whole_read_ = false;
  WholePicture whole_;  // interlaced only
};

}  // namespace

bool is_png_signature(const unsigned char* bytes, size_t n) {
  return n >= 8 && png_sig_cmp(bytes, 0, 8) == 0;
}

std::unique_ptr<FileReader> open_png_reader(std::unique_ptr<ByteInput> in,
                                            const ReadOptions& options, Failure* failure) {
  return open_file_reader<PngReader>(std::move(in), options, failure);
}

namespace {

// ---- Writing.

constexpr size_t kPieceBytes = size_t{512} << 10;  // filtered data per piece
constexpr size_t kWindow = 32768;                   // deflate's reach
constexpr size_t kIdatBytes = size_t{1} << 20;      // data per IDAT chunk, at most
constexpr size_t kMinIccpBytes = 92;                // the shortest iCCP libpng reads
// zlib's level when none is asked for: the fastest whose files are within
// 5% of libpng's default (level 6) on photo-like pictures.
constexpr int kDefaultLevel = 4;

void put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Appends one chunk of type (4 letters) and data to out.
void append_chunk(std::vector<unsigned char>* out, const char* type, const unsigned char* data,
                  size_t n) {
  const size_t at = out->size();
  out->resize(at + 12 + n);
  unsigned char* p = out->data() + at;
  put32(p, static_cast<uint32_t>(n));
  std::memcpy(p + 4, type, 4);
  if (n) std::memcpy(p + 8, data, n);
  put32(p + 8 + n, static_cast<uint32_t>(crc32(0, p + 4, static_cast<uInt>(n + 4))));
}

// |v| of a filtered byte read as signed, libpng's measure of a row.
inline unsigned weight(unsigned char v) { return v < 128 ? v : 256u - v; }

inline unsigned char paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<unsigned char>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The filters tried, as bits 1 << type. As libpng: a single column leaves
// nothing to the left (Sub, Average, Paeth are None or Up then), a single
// row nothing above.
unsigned filters_for(int width, int height) {
  unsigned mask = 0x1f;
  if (width == 1) mask &= ~((1u << 1) | (1u << 3) | (1u << 4));
  if (height == 1) mask &= ~((1u << 2) | (1u << 3) | (1u << 4));
  return mask;
}

// Bytes [from, to) of the four filtered candidates of row x under up, and
// what they weigh: w[0] None, w[1] Sub, w[2] Up, w[3] Average, w[4] Paeth.
// Bpp: bytes a pixel (1 to 4).
template <size_t Bpp>
void candidates_scalar(const unsigned char* x, const unsigned char* up, size_t from, size_t to,
                       unsigned char* const f[4], uint64_t w[5]) {
  for (size_t i = from; i < to; ++i) {
    const int a = i >= Bpp ? x[i - Bpp] : 0, b = up[i], c = i >= Bpp ? up[i - Bpp] : 0;
    const unsigned char v[4] = {static_cast<unsigned char>(x[i] - a),
                                static_cast<unsigned char>(x[i] - b),
                                static_cast<unsigned char>(x[i] - ((a + b) >> 1)),
                                static_cast<unsigned char>(x[i] - paeth(a, b, c))};
    w[0] += weight(x[i]);
    for (int t = 0; t < 4; ++t) {
      f[t][i] = v[t];
      w[t + 1] += weight(v[t]);
    }
  }
}

#if defined(__SSE2__)
// The same, 16 bytes at a time (SSE2 is part of x86-64); from >= Bpp.
template <size_t Bpp>
size_t candidates_sse2(const unsigned char* x, const unsigned char* up, size_t from, size_t to,
                       unsigned char* const f[4], uint64_t w[5]) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  __m128i sums[5] = {zero, zero, zero, zero, zero};
  const auto weigh = [&](__m128i v) { return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero); };
  const auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
  // Paeth's predictor in 16-bit lanes.
  const auto predict = [&](__m128i a, __m128i b, __m128i c) {
    const __m128i pa = abs16(_mm_sub_epi16(b, c));
    const __m128i pb = abs16(_mm_sub_epi16(a, c));
    const __m128i pc = abs16(_mm_add_epi16(_mm_sub_epi16(b, c), _mm_sub_epi16(a, c)));
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i c_not_b = _mm_cmpgt_epi16(pb, pc);
    const __m128i bc = _mm_or_si128(_mm_and_si128(c_not_b, c), _mm_andnot_si128(c_not_b, b));
    return _mm_or_si128(_mm_and_si128(not_a, bc), _mm_andnot_si128(not_a, a));
  };
  size_t i = from;
  for (; i + 16 <= to; i += 16) {
    const __m128i xv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i av = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i - Bpp));
    const __m128i bv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i));
    const __m128i cv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i - Bpp));
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(av, bv), _mm_and_si128(_mm_xor_si128(av, bv), one));
    const __m128i lo = predict(_mm_unpacklo_epi8(av, zero), _mm_unpacklo_epi8(bv, zero),
                               _mm_unpacklo_epi8(cv, zero));
    const __m128i hi = predict(_mm_unpackhi_epi8(av, zero), _mm_unpackhi_epi8(bv, zero),
                               _mm_unpackhi_epi8(cv, zero));
    const __m128i v[4] = {_mm_sub_epi8(xv, av), _mm_sub_epi8(xv, bv), _mm_sub_epi8(xv, mean),
                          _mm_sub_epi8(xv, _mm_packus_epi16(lo, hi))};
    sums[0] = _mm_add_epi64(sums[0], weigh(xv));
    for (int t = 0; t < 4; ++t) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(f[t] + i), v[t]);
      sums[t + 1] = _mm_add_epi64(sums[t + 1], weigh(v[t]));
    }
  }
  for (int t = 0; t < 5; ++t) {
    w[t] += static_cast<uint64_t>(_mm_cvtsi128_si64(sums[t])) +
            static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums[t], sums[t])));
  }
  return i;
}
#endif

// The four filtered candidates of a row of n bytes, Bpp a pixel, and their
// weights.
template <size_t Bpp>
void candidates(const unsigned char* x, const unsigned char* up, size_t n,
                unsigned char* const f[4], uint64_t w[5]) {
  size_t done = std::min<size_t>(Bpp, n);
  candidates_scalar<Bpp>(x, up, 0, done, f, w);
#if defined(__SSE2__)
  done = candidates_sse2<Bpp>(x, up, done, n, f, w);
#endif
  candidates_scalar<Bpp>(x, up, done, n, f, w);
}

// Filters one row x of n bytes (bpp per pixel, 1 to 4) under the row above,
// up (all zero at the picture's top), into out: the filter type byte, then
// n bytes; of the filters in mask, the one whose bytes weigh least (the
// first of equals), as libpng chooses. scratch holds 4 * n bytes.
void filter_row(const unsigned char* x, const unsigned char* up, size_t n, int bpp, unsigned mask,
                unsigned char* out, unsigned char* scratch) {
  unsigned char* const f[4] = {scratch, scratch + n, scratch + 2 * n, scratch + 3 * n};
  uint64_t w[5] = {0, 0, 0, 0, 0};
  switch (bpp) {
    case 1: candidates<1>(x, up, n, f, w); break;
    case 2: candidates<2>(x, up, n, f, w); break;
    case 4: candidates<4>(x, up, n, f, w); break;
    default: candidates<3>(x, up, n, f, w);
  }
  const unsigned char* choice = x;
  unsigned char type = 0;
  uint64_t best = w[0];
  for (unsigned char t = 1; t <= 4; ++t) {
    if (!(mask & (1u << t))) continue;
    if (w[t] < best) {
      best = w[t];
      type = t;
      choice = f[t - 1];
    }
  }
  out[0] = type;
  std::memcpy(out + 1, choice, n);
}

// One piece of the picture and, once a worker is done, its bytes. Its raw
// rows start with `context` rows from before it (the first of them only as
// the row above the next, when `has_above`).
struct Piece : RowPiece {
  int context = 0;
  bool has_above = false;
  // Results.
  std::vector<unsigned char> filtered;
  std::vector<unsigned char> deflated;
  std::vector<unsigned char> chunks;  // whole IDAT chunks
  size_t tail = 0;                    // last piece: deflate bytes at the end of chunks, unwrapped
  uLong adler = 1;
  size_t length = 0;  // filtered bytes of its own
};

class ParallelPngWriter : public RowWriter {
 public:
  ParallelPngWriter(int fd, int threads, int level, const Metadata& metadata, int channels)
      : out_(fd),
        channels_(channels),
        metadata_(metadata),
        level_(level < 0 ? kDefaultLevel : std::min(level, 9)),
        streams_(static_cast<size_t>(threads)),
        rows_("PNG", threads,
              {[this](Piece& p, int worker) { encode(p, worker); },
               [this](Piece& p, std::string* reason) { return emit(p, reason); },
               [this](Piece& p) { add_context(p); },
               [this](const unsigned char* row) { remember(row); }}) {}

  int channels() const override { return channels_; }

  bool begin(int width, int height, std::string* reason) override {
    if (width <= 0 || height <= 0) {
      *reason = "PNG: cannot write: the picture is empty";
      return false;
    }
    row_ = static_cast<size_t>(width) * channels_;
    filters_ = filters_for(width, height);
    dict_rows_ = static_cast<int>((kWindow + row_) / (row_ + 1));
    history_.assign(static_cast<size_t>(dict_rows_ + 1) * row_, 0);
    static const unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    unsigned char ihdr[13];
    put32(ihdr, static_cast<uint32_t>(width));
    put32(ihdr + 4, static_cast<uint32_t>(height));
    ihdr[8] = 8;   // bits per sample
    // Grey, grey and alpha, RGB, RGB and alpha.
    static const unsigned char kColourType[4] = {0, 4, 2, 6};
    ihdr[9] = kColourType[channels_ - 1];
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering
    ihdr[12] = 0;  // not interlaced
    std::vector<unsigned char> head(kSignature, kSignature + 8);
    append_chunk(&head, "IHDR", ihdr, sizeof ihdr);
    if (!append_metadata(&head)) throw std::bad_alloc();
    rows_.begin(height, row_, static_cast<int>(std::max<size_t>(1, kPieceBytes / (row_ + 1))));
    return check_output(out_.write(head.data(), head.size()), reason);
  }

  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) override {
    return rows_.write_rows(src, stride, count, reason);
  }

  void set_trailing_metadata(const Metadata& m) override {
    trailing_xmp_ = metadata_.xmp.empty() ? m.xmp : std::string();
    trailing_comment_ = metadata_.comment.empty() ? m.comment : std::string();
  }

  bool finish(std::string* reason) override {
    if (!rows_.finish(reason)) return false;
    std::vector<unsigned char> end;
    // Text may follow the picture data.
    append_texts(trailing_xmp_, trailing_comment_, &end);
    append_chunk(&end, "IEND", nullptr, 0);
    return check_output(out_.write(end.data(), end.size()) && out_.flush(), reason);
  }

 private:
  // One worker's compressor, kept from piece to piece.
  struct Stream {
    z_stream z{};
    bool ready = false;
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() {
      if (ready) deflateEnd(&z);
    }
  };

  // The input's blocks, all before the picture data: the profile (iCCP)
  // or else PNG's colour chunks as the input had them, pHYs, eXIf, XMP as
  // iTXt and the comment as tEXt (iTXt when it is UTF-8 beyond ASCII).
  bool append_metadata(std::vector<unsigned char>* head) const {
    const Metadata& m = metadata_;
    const auto put = [&](const char* type, const std::string& data) {
      append_chunk(head, type, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    };
    if (!m.icc.empty()) {
      // libpng refuses an iCCP chunk under 92 bytes (see kRawChunks): a
      // profile that compresses smaller is stored uncompressed (a sound
      // profile has at least 132 bytes).
      std::string data;
      for (int level : {Z_DEFAULT_COMPRESSION, 0}) {
        uLongf n = compressBound(static_cast<uLong>(m.icc.size()));
        data.assign("ICC profile\0\0", 13);
        data.resize(13 + n);
        if (compress2(reinterpret_cast<Bytef*>(&data[13]), &n,
                      reinterpret_cast<const Bytef*>(m.icc.data()),
                      static_cast<uLong>(m.icc.size()), level) != Z_OK) {
          return false;
        }
        data.resize(13 + n);
        if (data.size() >= kMinIccpBytes) break;
      }
      put("iCCP", data);
    } else {
      if (!m.png_chrm.empty()) put("cHRM", m.png_chrm);
      if (!m.png_gama.empty()) put("gAMA", m.png_gama);
      if (!m.png_srgb.empty()) put("sRGB", m.png_srgb);
    }
    const Resolution r = m.resolution.for_metre();
    if (r.known() && r.x <= 0x7FFFFFFF && r.y <= 0x7FFFFFFF) {
      unsigned char phys[9];
      put32(phys, static_cast<uint32_t>(r.x));
      put32(phys + 4, static_cast<uint32_t>(r.y));
      phys[8] = r.unit == ResolutionUnit::kMetre ? 1 : 0;
      append_chunk(head, "pHYs", phys, sizeof phys);
    }
    const std::string exif = m.exif_to_write();
    if (!exif.empty()) put("eXIf", exif);
    append_texts(m.xmp, m.comment, head);
    return true;
  }

  // XMP as iTXt, the comment as tEXt (iTXt when it is UTF-8 beyond ASCII).
  static void append_texts(const std::string& xmp, const std::string& text,
                           std::vector<unsigned char>* out) {
    const auto put = [&](const char* type, const std::string& data) {
      append_chunk(out, type, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    };
    if (!xmp.empty()) put("iTXt", std::string(kXmpKey) + std::string(5, '\0') + xmp);
    // Text stops at a NUL.
    const std::string comment = text.substr(0, text.find('\0'));
    if (comment.empty()) return;
    const bool ascii = std::all_of(comment.begin(), comment.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii || !is_utf8(comment)) {
      put("tEXt", std::string("Comment", 8) + comment);
    } else {
      put("iTXt", std::string("Comment", 8) + std::string(4, '\0') + comment);
    }
  }

  // The last dict_rows_ + 1 raw rows, as a ring.
  void remember(const unsigned char* row) {
    std::memcpy(history_.data() + static_cast<size_t>(kept_ % (dict_rows_ + 1)) * row_, row,
                row_);
    ++kept_;
  }

  // A new piece starts with the rows before it that make its dictionary.
  void add_context(Piece& p) {
    const int ring = dict_rows_ + 1;
    const int context = static_cast<int>(std::min<long long>(kept_, ring));
    p.context = context;
    p.has_above = kept_ > dict_rows_;
    p.raw.resize(static_cast<size_t>(context) * row_);
    for (int i = 0; i < context; ++i) {
      const long long r = kept_ - context + i;
      std::memcpy(p.raw.data() + static_cast<size_t>(i) * row_,
                  history_.data() + static_cast<size_t>(r % ring) * row_, row_);
    }
  }

  // Runs on a worker: filter, compress, wrap into IDAT chunks.
  void encode(Piece& p, int worker) {
    const size_t line = row_ + 1;
    const int total = p.context + p.rows;
    const int first_filtered = p.has_above ? 1 : 0;
    const int filtered_rows = total - first_filtered;
    p.filtered.resize(static_cast<size_t>(filtered_rows) * line);
    std::vector<unsigned char> scratch(4 * row_);
    const std::vector<unsigned char> zeros(p.has_above ? 0 : row_, 0);
    for (int r = first_filtered; r < total; ++r) {
      const unsigned char* x = p.raw.data() + static_cast<size_t>(r) * row_;
      // The picture's top row (no row before it at all) is filtered under zeros.
      const unsigned char* above = r > 0 ? x - row_ : zeros.data();
      filter_row(x, above, row_, channels_, filters_, p.filtered.data() + static_cast<size_t>(r - first_filtered) * line,
                 scratch.data());
    }
    const size_t dict_bytes = static_cast<size_t>(p.context - first_filtered) * line;
    const unsigned char* own = p.filtered.data() + dict_bytes;
    p.length = static_cast<size_t>(p.rows) * line;
    p.adler = adler32(1, own, static_cast<uInt>(p.length));

    Stream& s = streams_[static_cast<size_t>(worker)];
    if (!s.ready) {
      // The jobs' thread hands what it throws to the writer's.
      if (deflateInit2(&s.z, level_, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) throw std::bad_alloc();
      s.ready = true;
    } else {
      deflateReset(&s.z);
    }
    if (dict_bytes) {
      const size_t n = std::min(dict_bytes, kWindow);
      deflateSetDictionary(&s.z, own - n, static_cast<uInt>(n));
    }
    p.deflated.resize(2 + deflateBound(&s.z, static_cast<uLong>(p.length)) + 16);
    size_t at = 0;
    if (p.first) {
      // CMF: deflate, 32 KiB window; FLG: the level's class, check bits.
      static const unsigned char kLevelFlags[10] = {0x01, 0x01, 0x5e, 0x5e, 0x5e,
                                                    0x5e, 0x9c, 0xda, 0xda, 0xda};
      p.deflated[0] = 0x78;
      p.deflated[1] = kLevelFlags[level_];
      at = 2;
    }
    s.z.next_in = const_cast<unsigned char*>(own);
    s.z.avail_in = static_cast<uInt>(p.length);
    const int flush = p.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      if (at == p.deflated.size()) p.deflated.resize(p.deflated.size() * 2);
      s.z.next_out = p.deflated.data() + at;
      s.z.avail_out = static_cast<uInt>(p.deflated.size() - at);
      const int rc = deflate(&s.z, flush);
      at = p.deflated.size() - s.z.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        p.error = s.z.msg ? s.z.msg : "deflate failed";
        return;
      }
      if (!p.last && s.z.avail_in == 0 && s.z.avail_out != 0) break;
    }
    // Whole chunks of kIdatBytes; the last piece's final bytes wait for the
    // checksum, known only once every piece before it is done.
    p.chunks.clear();
    size_t done = 0;
    while (at - done > kIdatBytes || (!p.last && done < at)) {
      const size_t n = std::min(kIdatBytes, at - done);
      append_chunk(&p.chunks, "IDAT", p.deflated.data() + done, n);
      done += n;
    }
    p.tail = at - done;
    p.chunks.insert(p.chunks.end(), p.deflated.begin() + static_cast<std::ptrdiff_t>(done),
                    p.deflated.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // Writes one encoded piece, in order.
  bool emit(Piece& p, std::string* reason) {
    adler_ = p.first ? p.adler : adler32_combine(adler_, p.adler, static_cast<z_off_t>(p.length));
    if (!p.last) return check_output(out_.write(p.chunks.data(), p.chunks.size()), reason);
    const size_t whole = p.chunks.size() - p.tail;
    std::vector<unsigned char> final_data(p.chunks.begin() + static_cast<std::ptrdiff_t>(whole),
                                          p.chunks.end());
    unsigned char sum[4];
    put32(sum, static_cast<uint32_t>(adler_));
    final_data.insert(final_data.end(), sum, sum + 4);
    std::vector<unsigned char> last;
    append_chunk(&last, "IDAT", final_data.data(), final_data.size());
    return check_output(out_.write(p.chunks.data(), whole) && out_.write(last.data(), last.size()),
                        reason);
  }

  bool check_output(bool ok, std::string* reason) {
    if (!ok) *reason = "PNG: " + out_.error_reason();
    return ok;
  }

  ByteOutput out_;
  int channels_;
  Metadata metadata_;
  std::string trailing_xmp_, trailing_comment_;
  int level_;
  std::vector<Stream> streams_;
  size_t row_ = 0;
  unsigned filters_ = 0x1f;
  int dict_rows_ = 1;
  std::vector<unsigned char> history_;
  long long kept_ = 0;
  uLong adler_ = 1;
  // Last: its threads stop before the members they use go.
  PieceRows<Piece> rows_;
};

}  // namespace

std::unique_ptr<RowWriter> open_parallel_png_writer(int fd, const WriteOptions& options,
                                                    std::string* reason) {
  if (options.compression < -1 || options.compression > 9) {
    *reason = "PNG: the compression level must be 0 to 9";
    return nullptr;
  }
  if (options.channels < kGrey || options.channels > kRgba) {
    *reason = "PNG: rows of 1 to 4 channels only";
    return nullptr;
  }
  return std::unique_ptr<RowWriter>(new ParallelPngWriter(
      fd, threads_for(options.threads), options.compression,
      options.metadata, options.channels));
}

namespace {
std::string png_library_version() { return png_get_libpng_ver(nullptr); }
}  // namespace

extern const FormatEntry kPngFormat = {
    Format::kPng, "png", "PNG", nullptr, {".png", nullptr},
    is_png_signature, open_png_reader, open_parallel_png_writer,
    kTakesCompression,
    kHoldsGrey | kHoldsAlpha,
    kKeepsIcc | kKeepsExif | kKeepsXmp | kKeepsComment | kKeepsResolution | kKeepsOrientation,
    false, "libpng", png_library_version};

}  // namespace engine
}  // namespace kelvo
