// JPEG through libjpeg-turbo's libjpeg API, with the library's default
// decoding (accurate integer DCT, fancy upsampling), so that the pixels are
// those djpeg and other libjpeg-turbo programs decode. libjpeg's error
// handler, which prints and exits, is replaced: every error, and the
// warnings that mean the data ended before the picture did, end the read
// with the decoder's message; other warnings are dropped.
// jpeglib.h needs size_t and FILE declared before it.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "readers.h"

namespace kelvo {
namespace engine {
namespace {

constexpr size_t kInputChunk = 64 * 1024;
constexpr size_t kCommentBytes = 64 * 1024;

struct Decoder {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  jpeg_source_mgr src;
  std::jmp_buf jump;
  std::string message;
  // COM markers, for info: at most kCommentBytes of them are kept, so that
  // a stream of comments cannot grow memory.
  std::vector<std::string> comments;
  size_t comment_bytes = 0;
  ByteInput* in = nullptr;
  std::vector<unsigned char> chunk;
  // A Huffman-coded picture in one scan is decoded as its rows are asked
  // for, so the end of the file may come after the last row's data but
  // before the EOI marker: a marker is then put in its place, as libjpeg's
  // own sources do, and any warning after it (data missing for a row) fails
  // the read. Elsewhere the end of the file always fails: a picture in
  // several scans is read whole first and a missing scan is not warned of,
  // and the arithmetic decoder reads zeros past the end without a warning.
  bool single_scan = false;
  bool ended = false;
};

Decoder* decoder_of(j_common_ptr cinfo) { return static_cast<Decoder*>(cinfo->client_data); }

// No C++ object may be alive in a frame that longjmp leaves: the message
// is stored before the jump.
[[noreturn]] void on_error(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  Decoder* d = decoder_of(cinfo);
  d->message = text;
  std::longjmp(d->jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
  // Warnings (level -1) that say data is missing fail: libjpeg would fill
  // the rest of the picture in. Trace messages (level >= 0) are dropped.
  if (level >= 0) return;
  if (decoder_of(cinfo)->ended) {
    // Any warning after the file ended means its data stopped short.
    cinfo->err->msg_code = JWRN_JPEG_EOF;
    on_error(cinfo);
  }
  if (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER) {
    on_error(cinfo);
  }
}

void on_output(j_common_ptr) {}

void init_source(j_decompress_ptr) {}

boolean fill_input(j_decompress_ptr cinfo) {
  Decoder* d = decoder_of(reinterpret_cast<j_common_ptr>(cinfo));
  const size_t got = d->in->read(d->chunk.data(), d->chunk.size());
  if (got == 0) {
    if (d->in->failed()) {
      d->message = d->in->error_reason();
      std::longjmp(d->jump, 1);
    }
    if (!d->single_scan || d->ended) {
      cinfo->err->msg_code = JWRN_JPEG_EOF;
      on_error(reinterpret_cast<j_common_ptr>(cinfo));
    }
    static const JOCTET kEoi[2] = {0xFF, JPEG_EOI};
    d->ended = true;
    d->src.next_input_byte = kEoi;
    d->src.bytes_in_buffer = sizeof kEoi;
    return TRUE;
  }
  d->src.next_input_byte = d->chunk.data();
  d->src.bytes_in_buffer = got;
  return TRUE;
}

void skip_input(j_decompress_ptr cinfo, long count) {
  Decoder* d = decoder_of(reinterpret_cast<j_common_ptr>(cinfo));
  if (count <= 0) return;
  size_t n = static_cast<size_t>(count);
  if (n <= d->src.bytes_in_buffer) {
    d->src.next_input_byte += n;
    d->src.bytes_in_buffer -= n;
    return;
  }
  n -= d->src.bytes_in_buffer;
  d->src.bytes_in_buffer = 0;
  if (d->in->skip(n) < n) {
    // Let the next fill report the end or the read error.
    d->src.next_input_byte = d->chunk.data();
  }
}

void term_source(j_decompress_ptr) {}

int next_byte(j_decompress_ptr cinfo) {
  jpeg_source_mgr* src = cinfo->src;
  if (src->bytes_in_buffer == 0) (*src->fill_input_buffer)(cinfo);  // fails by longjmp
  --src->bytes_in_buffer;
  return *src->next_input_byte++;
}

// Reads a COM marker's data itself, keeping what fits within kCommentBytes.
boolean read_comment(j_decompress_ptr cinfo) {
  Decoder* d = decoder_of(reinterpret_cast<j_common_ptr>(cinfo));
  const int hi = next_byte(cinfo);
  const int lo = next_byte(cinfo);
  long length = ((hi << 8) | lo) - 2;
  const bool keep = d->comment_bytes < kCommentBytes;
  if (keep) d->comments.emplace_back();
  for (; length > 0; --length) {
    const int c = next_byte(cinfo);
    if (keep && d->comment_bytes < kCommentBytes) {
      d->comments.back() += (c == '\n' || c == '\r' || c == 0) ? ' ' : static_cast<char>(c);
      ++d->comment_bytes;
    }
  }
  return TRUE;
}

const char* colour_name(J_COLOR_SPACE space) {
  switch (space) {
    case JCS_GRAYSCALE: return "grey";
    case JCS_RGB: return "RGB";
    case JCS_YCbCr: return "YCbCr";
    case JCS_CMYK: return "CMYK";
    case JCS_YCCK: return "YCCK";
    default: return "unknown colour space";
  }
}

// round(a * b / 255) for a, b in 0..255.
inline unsigned char mul255(unsigned a, unsigned b) {
  return static_cast<unsigned char>((a * b + 127) / 255);
}

class JpegReader : public FileReader {
 public:
  JpegReader(std::unique_ptr<ByteInput> in) : in_(std::move(in)) {
    d_.in = in_.get();
    d_.chunk.resize(kInputChunk);
  }
  ~JpegReader() override {
    if (created_) jpeg_destroy_decompress(&d_.cinfo);
  }

  bool open(std::string* reason);
  int width() const override { return static_cast<int>(d_.cinfo.output_width); }
  int height() const override { return static_cast<int>(d_.cinfo.output_height); }
  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override;
  FileFacts facts() const override { return facts_; }

 private:
  bool fail(std::string* reason) {
    *reason = "JPEG: " + d_.message;
    failed_ = true;
    return false;
  }
  void convert(const unsigned char* src, unsigned char* dst) const;
  void describe();

  std::unique_ptr<ByteInput> in_;
  Decoder d_;
  bool created_ = false;
  bool failed_ = false;
  bool inverted_cmyk_ = false;
  int components_ = 3;
  std::vector<unsigned char> row_;
  FileFacts facts_;
};

bool JpegReader::open(std::string* reason) {
  j_decompress_ptr cinfo = &d_.cinfo;
  std::memset(cinfo, 0, sizeof *cinfo);
  cinfo->err = jpeg_std_error(&d_.err);
  d_.err.error_exit = on_error;
  d_.err.emit_message = on_message;
  d_.err.output_message = on_output;
  cinfo->client_data = &d_;
  if (setjmp(d_.jump)) return fail(reason);
  jpeg_create_decompress(cinfo);
  created_ = true;
  d_.src.init_source = init_source;
  d_.src.fill_input_buffer = fill_input;
  d_.src.skip_input_data = skip_input;
  d_.src.resync_to_restart = jpeg_resync_to_restart;
  d_.src.term_source = term_source;
  d_.src.next_input_byte = nullptr;
  d_.src.bytes_in_buffer = 0;
  cinfo->src = &d_.src;
  jpeg_set_marker_processor(cinfo, JPEG_COM, read_comment);
  jpeg_read_header(cinfo, TRUE);

  const J_COLOR_SPACE stored = cinfo->jpeg_color_space;
  switch (stored) {
    case JCS_GRAYSCALE:
      cinfo->out_color_space = JCS_GRAYSCALE;
      components_ = 1;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo->out_color_space = JCS_CMYK;
      components_ = 4;
      inverted_cmyk_ = cinfo->saw_Adobe_marker;
      break;
    default:
      cinfo->out_color_space = JCS_RGB;
      components_ = 3;
      break;
  }
  const bool whole = jpeg_has_multiple_scans(cinfo);
  d_.single_scan = !whole && !cinfo->arith_code;
  const uint64_t pixels = uint64_t{cinfo->image_width} * cinfo->image_height;
  if (whole && pixels > whole_picture_pixel_limit()) {
    *reason = "JPEG: a picture in several scans above " +
              std::to_string(whole_picture_pixel_limit()) + " pixels is refused";
    failed_ = true;
    return false;
  }

  describe();
  jpeg_start_decompress(cinfo);
  if (components_ != 3) row_.resize(size_t{cinfo->output_width} * components_);
  return true;
}

void JpegReader::describe() {
  j_decompress_ptr cinfo = &d_.cinfo;
  const J_COLOR_SPACE stored = cinfo->jpeg_color_space;
  facts_.format = std::string("JPEG, ") + (cinfo->progressive_mode ? "progressive" :
                                           cinfo->arith_code ? "arithmetic" : "baseline") +
                  ", " + std::to_string(cinfo->data_precision) + "-bit " + colour_name(stored);
  if (inverted_cmyk_) facts_.format += " (Adobe, inverted)";
  std::string sampling;
  for (int c = 0; c < cinfo->num_components; ++c) {
    const jpeg_component_info& comp = cinfo->comp_info[c];
    if (c) sampling += " ";
    sampling += std::to_string(comp.h_samp_factor) + "x" + std::to_string(comp.v_samp_factor);
  }
  facts_.lines.emplace_back("components", std::to_string(cinfo->num_components));
  facts_.lines.emplace_back("sampling", sampling);
  facts_.lines.emplace_back("maximum value", "255");
  for (const std::string& c : d_.comments) facts_.lines.emplace_back("comment", c);
}

void JpegReader::convert(const unsigned char* src, unsigned char* dst) const {
  const size_t w = d_.cinfo.output_width;
  if (components_ == 1) {
    for (size_t x = 0; x < w; ++x) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = src[x];
    return;
  }
  for (size_t x = 0; x < w; ++x) {
    unsigned c = src[4 * x], m = src[4 * x + 1], y = src[4 * x + 2], k = src[4 * x + 3];
    if (!inverted_cmyk_) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    dst[3 * x] = mul255(c, k);
    dst[3 * x + 1] = mul255(m, k);
    dst[3 * x + 2] = mul255(y, k);
  }
}

bool JpegReader::read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                           std::string* reason) {
  if (failed_) {
    *reason = "JPEG: the decoder has already failed";
    return false;
  }
  j_decompress_ptr cinfo = &d_.cinfo;
  if (count < 0 || cinfo->output_scanline + static_cast<JDIMENSION>(count) > cinfo->output_height) {
    *reason = "JPEG: rows past the picture's end asked for";
    return false;
  }
  if (setjmp(d_.jump)) return fail(reason);
  int done = 0;
  while (done < count) {
    unsigned char* out = dst + done * stride;
    JDIMENSION got = 0;
    if (components_ == 3) {
      JSAMPROW rows[16];
      const int n = count - done < 16 ? count - done : 16;
      for (int i = 0; i < n; ++i) rows[i] = dst + (done + i) * stride;
      got = jpeg_read_scanlines(cinfo, rows, static_cast<JDIMENSION>(n));
    } else {
      JSAMPROW row = row_.data();
      got = jpeg_read_scanlines(cinfo, &row, 1);
      if (got == 1) convert(row_.data(), out);
    }
    // The source never suspends: no rows without an error would loop.
    if (got == 0) {
      *reason = "JPEG: the decoder gave no rows";
      failed_ = true;
      return false;
    }
    done += static_cast<int>(got);
  }
  return true;
}

}  // namespace

std::unique_ptr<FileReader> open_jpeg_reader(std::unique_ptr<ByteInput> in, std::string* reason) {
  auto r = std::make_unique<JpegReader>(std::move(in));
  if (!r->open(reason)) return nullptr;
  return r;
}

}  // namespace engine
}  // namespace kelvo
