// Netpbm files: P1 to P6 read, P6 written with IWrite's header.
//
// One reader serves every Netpbm file and decides once, from the header,
// whose rules read it:
//  - ILoad's (the library's own header code): raw P5 and P6 whose maximum
//    value is 255 and whose header those rules take, for ILoad's pixels, and
//    anything that neither ILoad's rules nor the Netpbm grammar take, for
//    ILoad's reasons ("Error in PGM/PPM Header!");
//  - the Netpbm grammar: P1 to P4, the other maximum values (1 to 65535, two
//    bytes a sample, most significant first, above 255), and standard
//    headers that ILoad's line rules refuse (all on one line, say). Its
//    header is the magic number, then width, height and (but for bit maps)
//    the maximum value, separated by white space and comments from '#' to
//    the line's end, then one white-space byte. Samples are scaled to 8 bits
//    as round(s * 255 / v), halves up; bit maps give 0 for black (1) and 255
//    for white (0); grey is copied into the three channels.
// What `info` shows of a file whose header ILoad's rules take is what those
// rules read (the maximum-value line as written, the comment lines, the
// raster's first bytes as stored); of any other, what the grammar read.
#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "byte_output.h"
#include "formats.h"
#include "rules/netpbm_header.h"
#include "rules/storage_rule.h"

namespace kelvo {
namespace engine {

// P1 to P6: "P", the digit, then white space or a comment.
bool is_netpbm_signature(const unsigned char* b, size_t n);

namespace {

// Headers stop here: comment lines without end (a stream of "#\n") would
// otherwise be read for ever.
constexpr size_t kMaxHeaderBytes = size_t{1} << 20;
constexpr size_t kChunkPixels = 8192;  // a multiple of 8: bit map pieces start on a byte
constexpr size_t kShownRasterBytes = 16;
const char kShort[] = "Netpbm: the file is shorter than its header announces";
const char kIloadShort[] = "ILoad: the file is shorter than its header announces";
const char kNotANumber[] = "Netpbm: the header holds something other than a number";
const char kHeaderTooLong[] = "Netpbm: the header is longer than 1 MiB";

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// ---- The header by the Netpbm grammar, from the peeked bytes, none taken.

struct GrammarHeader {
  bool ok = false;
  std::string reason;  // when not ok
  int magic = 0;       // 1 to 6 once the signature is seen
  uint64_t width = 0, height = 0;
  unsigned maxval = 1;
  std::vector<std::string> comments;
  size_t raster_at = 0;
};

// The input's bytes from the start, looked at without being taken:
// -1 at the end, -2 past kMaxHeaderBytes.
class HeaderBytes {
 public:
  explicit HeaderBytes(ByteInput* in) : in_(in) { b_ = in_->peek(3, &have_); }
  const unsigned char* head() const { return b_; }
  size_t have() const { return have_; }
  int at(size_t i) {
    if (i >= have_) {
      if (i >= kMaxHeaderBytes) return -2;
      b_ = in_->peek(std::min(kMaxHeaderBytes, std::max<size_t>(2 * have_, i + 64)), &have_);
      if (i >= have_) return -1;
    }
    return b_[i];
  }

 private:
  ByteInput* in_;
  const unsigned char* b_;
  size_t have_ = 0;
};

// Passes white space and comments from *at; the byte after them.
int skip_separators(HeaderBytes& bytes, size_t* at, std::vector<std::string>* comments) {
  int c = bytes.at(*at);
  for (;;) {
    if (c == '#') {
      std::string comment;
      while ((c = bytes.at(++*at)) >= 0 && c != '\n' && c != '\r') comment += char(c);
      comments->push_back(comment);
    } else if (c >= 0 && is_space(c)) {
      c = bytes.at(++*at);
    } else {
      return c;
    }
  }
}

// The decimal number at *at (its first digit c), *at moved past it; false
// after *reason.
bool scan_number(HeaderBytes& bytes, size_t* at, int c, uint64_t* out, std::string* reason) {
  if (c == -2) {
    *reason = kHeaderTooLong;
    return false;
  }
  if (c < '0' || c > '9') {
    *reason = c < 0 ? kShort : kNotANumber;
    return false;
  }
  uint64_t v = 0;
  for (; c >= '0' && c <= '9'; c = bytes.at(++*at)) {
    v = v * 10 + unsigned(c - '0');
    if (v > INT_MAX) {
      *reason = "Netpbm: a header number is out of range";
      return false;
    }
  }
  if (c == -2) {
    *reason = kHeaderTooLong;
    return false;
  }
  *out = v;
  return true;
}

// After the last number: one white-space byte (or a comment, which netpbm
// takes, up to its line end), where the raster starts after.
bool end_of_header(HeaderBytes& bytes, size_t* at, std::string* reason) {
  int c = bytes.at(*at);
  if (c == '#') {
    while ((c = bytes.at(++*at)) >= 0 && c != '\n') {
    }
  }
  if (c < 0) {
    *reason = kShort;
    return false;
  }
  if (!is_space(c)) {
    *reason = kNotANumber;
    return false;
  }
  ++*at;
  return true;
}

GrammarHeader read_grammar_header(ByteInput* in) {
  GrammarHeader h;
  HeaderBytes bytes(in);
  if (!is_netpbm_signature(bytes.head(), bytes.have())) {
    h.reason = "not a Netpbm file";
    return h;
  }
  h.magic = bytes.head()[1] - '0';
  const int fields = (h.magic == 1 || h.magic == 4) ? 2 : 3;
  uint64_t values[3] = {0, 0, 1};
  size_t at = 2;
  for (int f = 0; f < fields; ++f) {
    const int c = skip_separators(bytes, &at, &h.comments);
    if (!scan_number(bytes, &at, c, &values[f], &h.reason)) return h;
  }
  if (!end_of_header(bytes, &at, &h.reason)) return h;
  h.width = values[0];
  h.height = values[1];
  h.maxval = unsigned(values[2]);
  if (h.width == 0 || h.height == 0 || h.width > INT_MAX / 3) {
    h.reason = "Netpbm: the picture's size " + std::to_string(h.width) + " x " +
               std::to_string(h.height) + " is out of range";
    return h;
  }
  if (h.maxval == 0 || h.maxval > 65535) {
    h.reason = "Netpbm: the maximum value " + std::to_string(h.maxval) + " is out of range (1 to 65535)";
    return h;
  }
  h.raster_at = at;
  h.ok = true;
  return h;
}

// ---- The header by ILoad's rules, from the peeked bytes, none taken.

struct PeekSource {
  ByteInput* in;
  size_t at = 0;
};

// One byte past kMaxHeaderBytes is read, which tells a header that is too long.
int peek_byte(void* source) {
  auto* s = static_cast<PeekSource*>(source);
  if (s->at > kMaxHeaderBytes) return -1;
  size_t have = 0;
  const unsigned char* b = s->in->peek(s->at + 1, &have);
  if (have <= s->at) return -1;
  return b[s->at++];
}

struct IloadHeader {
  kelvo::detail::NetpbmHeader rules;
  bool too_long = false;
  bool takes = false;  // all three lines, and a row within the library's storage
};

IloadHeader read_iload_header(ByteInput* in) {
  IloadHeader h;
  PeekSource source{in};
  kelvo::detail::read_netpbm_header(peek_byte, &source, &h.rules, true);
  h.too_long = source.at > kMaxHeaderBytes;
  h.takes = !h.too_long && h.rules.verdict == kelvo::detail::NetpbmVerdict::kTaken &&
            kelvo::detail::storage_fits(h.rules.width, 1);
  return h;
}

// ILoad's reason for a header its rules refuse.
std::string iload_refusal(const IloadHeader& h, ByteInput* in) {
  using kelvo::detail::NetpbmVerdict;
  if (h.too_long) return "the header is longer than " + std::to_string(kMaxHeaderBytes) + " bytes";
  switch (h.rules.verdict) {
    case NetpbmVerdict::kNoMagic:
      return in->failed() ? in->error_reason() : unknown_format_reason();
    case NetpbmVerdict::kBadSize:
      return in->failed() ? in->error_reason() : "Error in PGM/PPM Header!";
    case NetpbmVerdict::kMaxvalAbove255:
      if (kelvo::detail::storage_fits(h.rules.width, 1)) {
        return "ILoad: maximum value above 255 is not supported";
      }
      break;
    case NetpbmVerdict::kTaken:
      break;
  }
  return "ILoad: image too large";  // a row beyond the library's storage
}

const char* kind_name(int magic) {
  switch (magic) {
    case 1: return "P1 (plain bit map)";
    case 2: return "P2 (plain grey map)";
    case 3: return "P3 (plain pixel map)";
    case 4: return "P4 (binary bit map)";
    case 5: return "P5 (binary grey map)";
    default: return "P6 (binary pixel map)";
  }
}

// What ILoad's rules read of the header, and the raster's first bytes as stored.
FileFacts iload_facts(const IloadHeader& h, ByteInput* in) {
  FileFacts f;
  f.format = kind_name(h.rules.magic);
  std::string maxval = h.rules.maxval_line;
  while (!maxval.empty() && (maxval.back() == '\n' || maxval.back() == '\r')) maxval.pop_back();
  f.lines.emplace_back("maximum value", maxval);
  for (const std::string& c : h.rules.comments) f.lines.emplace_back("comment", c);
  size_t have = 0;
  const unsigned char* b = in->peek(h.rules.bytes + kShownRasterBytes, &have);
  if (have > h.rules.bytes) f.raster.assign(b + h.rules.bytes, b + have);
  return f;
}

FileFacts grammar_facts(const GrammarHeader& h) {
  FileFacts f;
  f.format = kind_name(h.magic);
  f.lines.emplace_back("maximum value", std::to_string(h.maxval));
  for (const std::string& c : h.comments) f.lines.emplace_back("comment", c);
  return f;
}

// ---- The reader.

// Where and how the raster is read.
struct RasterLayout {
  int magic = 6;
  uint64_t width = 0, height = 0;
  unsigned maxval = 255;
  size_t raster_at = 0;
  const char* short_reason = kShort;
};

// The header at in's place, by the rules that take it: where and how its
// raster is read, and what info shows of it. False after *reason.
bool read_header(ByteInput* in, RasterLayout* layout, FileFacts* facts, Failure* failure);

// Pictures follow one another on the input (ffmpeg's image2pipe writes
// them so): after a picture's raster, white space, then the next header.
// Anything else there ends the stream, as bytes after a lone picture
// always did.
class NetpbmReader : public FileReader {
 public:
  NetpbmReader(std::unique_ptr<ByteInput> in, const RasterLayout& layout, FileFacts facts)
      : in_(std::move(in)), facts_(std::move(facts)) {
    raw_.resize(kChunkPixels * 3 * 2);
    start(layout);
  }
  int width() const override { return int(l_.width); }
  int height() const override { return int(l_.height); }
  int channels() const override { return grey_ ? kGrey : kRgb; }
  FileFacts facts() const override { return facts_; }
  Pictures pictures() const override { return Pictures::kStream; }
  int picture_count() const override { return -1; }
  bool next_picture(std::string* reason) override {
    reason->clear();
    // What is left of this picture is read through.
    std::vector<unsigned char> row(size_t(l_.width) * channels());
    while (uint64_t(next_row_) < l_.height) {
      if (!read_rows(row.data(), 0, 1, reason)) return false;
    }
    size_t have = 0;
    const unsigned char* b = in_->peek(1, &have);
    while (have > 0 && is_space(b[0])) {
      in_->skip(1);
      b = in_->peek(1, &have);
    }
    b = in_->peek(3, &have);
    if (in_->failed()) {
      *reason = in_->error_reason();
      return false;
    }
    if (!is_netpbm_signature(b, have)) return false;
    RasterLayout layout;
    FileFacts ignored;
    Failure failure;
    if (!read_header(in_.get(), &layout, &ignored, &failure)) {
      *reason = failure.reason;
      return false;
    }
    start(layout);
    return true;
  }
  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override {
    if (count < 0 || uint64_t(next_row_) + uint64_t(count) > l_.height) {
      *reason = "Netpbm: rows past the picture's end asked for";
      return false;
    }
    // Raw pixel maps of one byte a sample go straight into the rows.
    if (l_.magic == 6 && l_.maxval == 255) {
      const int got = in_->read_rows(dst, stride, count, size_t(l_.width) * 3);
      next_row_ += got;
      return got == count || fail_short(reason);
    }
    for (int i = 0; i < count; ++i, ++next_row_) {
      if (!(l_.magic <= 3 ? plain_row(dst + i * stride, reason) : raw_row(dst + i * stride, reason))) {
        return false;
      }
    }
    return true;
  }

 private:
  // The picture of layout, its raster next on the input.
  void start(const RasterLayout& layout) {
    l_ = layout;
    grey_ = l_.magic != 3 && l_.magic != 6;
    next_row_ = 0;
    scale_.resize(size_t(l_.maxval) + 1);
    for (unsigned s = 0; s <= l_.maxval; ++s) {
      scale_[s] = static_cast<unsigned char>((uint64_t{s} * 255 + l_.maxval / 2) / l_.maxval);
    }
    in_->skip(l_.raster_at);
  }

  bool fail_short(std::string* reason) {
    *reason = in_->failed() ? in_->error_reason() : std::string(l_.short_reason);
    return false;
  }
  bool plain_row(unsigned char* out, std::string* reason);
  bool raw_row(unsigned char* out, std::string* reason);
  // The next plain sample, or -1 after *reason.
  long plain_sample(bool bit, std::string* reason);

  std::unique_ptr<ByteInput> in_;
  RasterLayout l_;
  FileFacts facts_;
  bool grey_;
  int next_row_ = 0;
  std::vector<unsigned char> raw_;
  std::vector<unsigned char> scale_;
};

long NetpbmReader::plain_sample(bool bit, std::string* reason) {
  int c = in_->get();
  while (c >= 0 && (is_space(c) || c == '#')) {
    if (c == '#') {
      while (c >= 0 && c != '\n') c = in_->get();
    }
    c = in_->get();
  }
  if (c < '0' || c > '9') {
    if (c < 0) {
      fail_short(reason);
      return -1;
    }
    *reason = "Netpbm: the raster holds something other than a number";
    return -1;
  }
  if (bit) {
    // A plain bit map's samples need no separator.
    if (c > '1') {
      *reason = "Netpbm: a bit map holds a sample other than 0 or 1";
      return -1;
    }
    return c - '0';
  }
  long v = 0;
  for (; c >= '0' && c <= '9'; c = in_->get()) {
    v = v * 10 + (c - '0');
    if (v > long(l_.maxval)) {
      *reason = "Netpbm: a sample is above the maximum value";
      return -1;
    }
  }
  if (c >= 0 && !is_space(c) && c != '#') {
    *reason = "Netpbm: the raster holds something other than a number";
    return -1;
  }
  if (c == '#') {
    while (c >= 0 && c != '\n') c = in_->get();
  }
  return v;
}

bool NetpbmReader::plain_row(unsigned char* out, std::string* reason) {
  const size_t n = size_t(l_.width) * (l_.magic == 3 ? 3 : 1);
  for (size_t i = 0; i < n; ++i) {
    const long s = plain_sample(l_.magic == 1, reason);
    if (s < 0) return false;
    out[i] = l_.magic == 1 ? (s ? 0 : 255) : scale_[size_t(s)];
  }
  return true;
}

// Raw rows in pieces of kChunkPixels, so that a wide row costs no buffer of
// its own size.
bool NetpbmReader::raw_row(unsigned char* out, std::string* reason) {
  const size_t w = size_t(l_.width);
  const bool wide = l_.maxval > 255;
  const size_t per_pixel = grey_ ? 1 : 3;
  for (size_t x0 = 0; x0 < w; x0 += kChunkPixels) {
    const size_t n = std::min(kChunkPixels, w - x0);
    const size_t bytes = l_.magic == 4 ? (n + 7) / 8 : n * per_pixel * (wide ? 2 : 1);
    if (in_->read(raw_.data(), bytes) != bytes) return fail_short(reason);
    unsigned char* o = out + per_pixel * x0;
    if (l_.magic == 5 && l_.maxval == 255) {
      std::memcpy(o, raw_.data(), n);
      continue;
    }
    if (l_.magic == 4) {
      for (size_t x = 0; x < n; ++x) o[x] = (raw_[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
      continue;
    }
    for (size_t i = 0; i < n * per_pixel; ++i) {
      const unsigned s = wide ? unsigned(raw_[2 * i]) << 8 | raw_[2 * i + 1] : raw_[i];
      if (s > l_.maxval) {
        *reason = "Netpbm: a sample is above the maximum value";
        return false;
      }
      o[i] = scale_[s];
    }
  }
  return true;
}

// ---- The writer.

// P6 (or P5, grey) pictures one after another, each with IWrite's header.
class PpmWriter : public RowWriter {
 public:
  PpmWriter(int fd, bool grey) : out_(fd, size_t{64} << 10), grey_(grey) {}
  int channels() const override { return grey_ ? kGrey : kRgb; }
  bool holds_pictures() const override { return true; }
  bool set_picture(const PictureInfo& picture, std::string* reason) override {
    if (picture.channels == channels()) return true;
    *reason = "Netpbm: cannot write: the rows are not of the writer's channels";
    return false;
  }
  bool begin(int width, int height, std::string* reason) override {
    row_ = static_cast<size_t>(width) * channels();
    char header[512];
    const int n = kelvo::detail::netpbm_write_header(header, width, height, std::time(nullptr));
    if (grey_) header[1] = '5';  // the same header but for its kind
    return check(out_.write(header, static_cast<size_t>(n)), reason);
  }
  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) override {
    return check(out_.write_rows(src, stride, count, row_), reason);
  }
  bool finish(std::string* reason) override { return check(out_.flush(), reason); }

 private:
  bool check(bool ok, std::string* reason) {
    if (!ok) *reason = out_.error_reason();
    return ok;
  }
  ByteOutput out_;
  bool grey_;
  size_t row_ = 0;
};

}  // namespace

bool is_netpbm_signature(const unsigned char* b, size_t n) {
  return n >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6' && (is_space(b[2]) || b[2] == '#');
}

namespace {

bool read_header(ByteInput* in, RasterLayout* layout, FileFacts* facts, Failure* failure) {
  const GrammarHeader g = read_grammar_header(in);
  const bool grammar_kind = g.magic >= 1 && g.magic <= 4;
  if (grammar_kind && !g.ok) {
    failure->set(in->failed() ? FailureKind::kIo : FailureKind::kDamaged, g.reason);
    return false;
  }
  const IloadHeader iload = read_iload_header(in);
  const bool by_grammar = grammar_kind || (g.ok && (g.maxval != 255 || !iload.takes));
  if (!by_grammar && !iload.takes) {
    // No magic: input of no format read (this reader takes what no
    // signature shows).
    const bool unknown = !iload.too_long && iload.rules.verdict == kelvo::detail::NetpbmVerdict::kNoMagic;
    failure->set(in->failed()   ? FailureKind::kIo
                 : unknown      ? FailureKind::kNotThisFormat
                                : FailureKind::kDamaged,
                 iload_refusal(iload, in));
    return false;
  }
  if (by_grammar) {
    *layout = RasterLayout{g.magic, g.width, g.height, g.maxval, g.raster_at, kShort};
  } else {
    *layout = RasterLayout{iload.rules.magic, uint64_t(iload.rules.width),
                           uint64_t(iload.rules.height), 255, iload.rules.bytes, kIloadShort};
  }
  *facts = iload.takes ? iload_facts(iload, in) : grammar_facts(g);
  return true;
}

}  // namespace

std::unique_ptr<FileReader> open_netpbm_reader(std::unique_ptr<ByteInput> in, const ReadOptions&,
                                              Failure* failure) {
  RasterLayout layout;
  FileFacts facts;
  if (!read_header(in.get(), &layout, &facts, failure)) return nullptr;
  return std::make_unique<NetpbmReader>(std::move(in), layout, std::move(facts));
}

// P6 (kPpm) or P5 (kPgm) pictures one after another.
std::unique_ptr<RowWriter> open_netpbm_writer(int fd, const WriteOptions& options,
                                              std::string* reason) {
  const bool grey = options.format == Format::kPgm;
  if (options.channels != (grey ? kGrey : kRgb)) {
    *reason = grey ? "Netpbm: a PGM holds grey rows" : "Netpbm: a PPM holds RGB rows";
    return nullptr;
  }
  return std::unique_ptr<RowWriter>(new PpmWriter(fd, grey));
}

// Every Netpbm kind is read (P1 to P6, and unknown input for ILoad's
// reasons); P6 is written, with IWrite's header.
extern const FormatEntry kNetpbmFormat = {
    Format::kPpm, "ppm", "Netpbm", "Netpbm (P1 to P6)", {".ppm", nullptr},
    is_netpbm_signature, open_netpbm_reader, open_netpbm_writer,
    0,
    kHoldsPages | kHoldsFrames,
    0,
    true, nullptr, nullptr};

// Grey (and bit) maps: P5 written, with IWrite's header; read by Netpbm's
// reader, the fallback.
static bool is_grey_netpbm_signature(const unsigned char* b, size_t n) {
  return is_netpbm_signature(b, n) && b[1] != '3' && b[1] != '6';
}

extern const FormatEntry kPgmFormat = {
    Format::kPgm, "pgm", "PGM", nullptr, {".pgm", nullptr},
    is_grey_netpbm_signature, nullptr, open_netpbm_writer,
    0,
    kHoldsGrey | kHoldsOnlyGrey | kHoldsPages | kHoldsFrames,
    0,
    false, nullptr, nullptr};

}  // namespace engine
}  // namespace kelvo
