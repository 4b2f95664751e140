// Netpbm rows: P5 and P6 read by ILoad's header rules (the same code), their
// samples taken as ILoad takes them; P6 written with IWrite's header.
//
// Netpbm files beyond what ILoad reads: P1 to P6, plain (ASCII) and raw,
// any maximum value from 1 to 65535 (two bytes a sample, most significant
// first, above 255). Samples are scaled to 8 bits as round(s * 255 / v),
// halves up; bit maps give 0 for black (1) and 255 for white (0); grey is
// copied into the three channels. Header: the magic number, then width,
// height and (but for bit maps) the maximum value, separated by white space
// and comments from '#' to the line's end, then one white-space byte.
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>
#include <algorithm>

#include "byte_output.h"
#include "formats.h"
#include "rules/netpbm_header.h"
#include "rules/storage_rule.h"

namespace kelvo {
namespace engine {
namespace {

// Comment lines without end (a stream of "#\n") stop here.
constexpr size_t kIloadMaxHeaderBytes = size_t{1} << 20;
const char kIloadShort[] = "ILoad: the file is shorter than its header announces";

struct HeaderSource {
  ByteInput* in;
  size_t taken = 0;
};

int next_byte(void* source) {
  auto* s = static_cast<HeaderSource*>(source);
  const int c = s->in->get();
  if (c >= 0) ++s->taken;
  return c;
}

class IloadRowsReader : public RowReader {
 public:
  IloadRowsReader(std::unique_ptr<ByteInput> in, int magic, int w, int h)
      : in_(std::move(in)), grey_(magic == 5), width_(w), height_(h) {
    if (grey_) scratch_.resize(static_cast<size_t>(w));
  }
  int width() const override { return width_; }
  int height() const override { return height_; }

  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override {
    const size_t row = static_cast<size_t>(width_) * 3;
    if (!grey_) {
      if (in_->read_rows(dst, stride, count, row) == count) return true;
      *reason = in_->failed() ? in_->error_reason() : kIloadShort;
      return false;
    }
    for (int i = 0; i < count; ++i) {
      unsigned char* out = dst + i * stride;
      if (!take(scratch_.data(), scratch_.size(), reason)) return false;
      for (size_t x = 0; x < scratch_.size(); ++x) {
        out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = scratch_[x];
      }
    }
    return true;
  }

 private:
  bool take(unsigned char* dst, size_t n, std::string* reason) {
    if (in_->read(dst, n) == n) return true;
    *reason = in_->failed() ? in_->error_reason() : kIloadShort;
    return false;
  }

  std::unique_ptr<ByteInput> in_;
  bool grey_;
  int width_;
  int height_;
  std::vector<unsigned char> scratch_;
};

class PpmWriter : public RowWriter {
 public:
  explicit PpmWriter(int fd) : out_(fd, size_t{64} << 10) {}
  bool begin(int width, int height, std::string* reason) override {
    row_ = static_cast<size_t>(width) * 3;
    char header[512];
    const int n = kelvo::detail::netpbm_write_header(header, width, height, std::time(nullptr));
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
  size_t row_ = 0;
};

}  // namespace

std::unique_ptr<RowReader> open_netpbm_reader(std::unique_ptr<ByteInput> in, std::string* reason) {
  HeaderSource source{in.get()};
  kelvo::detail::NetpbmLine line;
  // The next line that is not a comment; false when the header has grown too long.
  const auto content_line = [&] {
    do {
      kelvo::detail::read_netpbm_line(next_byte, &source, line);
      if (source.taken > kIloadMaxHeaderBytes) {
        *reason = "the header is longer than " + std::to_string(kIloadMaxHeaderBytes) + " bytes";
        return false;
      }
    } while (line[0] == '#');
    return true;
  };
  if (!content_line()) return nullptr;
  const int magic = kelvo::detail::netpbm_magic(line);
  if (magic == 0) {
    *reason = in->failed() ? in->error_reason() : kUnknownFormat;
    return nullptr;
  }
  int w = -1, h = -1;
  if (!content_line()) return nullptr;
  kelvo::detail::netpbm_size(line, &w, &h);
  if (w < 1 || h < 1) {
    *reason = in->failed() ? in->error_reason() : "Error in PGM/PPM Header!";
    return nullptr;
  }
  // Any height streams; a row must fit the library's storage.
  if (!kelvo::detail::storage_fits(w, 1)) {
    *reason = "ILoad: image too large";
    return nullptr;
  }
  if (!content_line()) return nullptr;
  if (kelvo::detail::netpbm_maxval_above_255(line)) {
    *reason = "ILoad: maximum value above 255 is not supported";
    return nullptr;
  }
  return std::unique_ptr<RowReader>(new IloadRowsReader(std::move(in), magic, w, h));
}

std::unique_ptr<RowWriter> open_ppm_writer(int fd, std::string*) {
  return std::unique_ptr<RowWriter>(new PpmWriter(fd));
}

}  // namespace engine
}  // namespace kelvo

namespace kelvo {
namespace engine {
namespace {

constexpr size_t kMaxHeaderBytes = size_t{1} << 20;
constexpr size_t kChunkPixels = 8192;  // a multiple of 8: bit map pieces start on a byte
const char kShort[] = "Netpbm: the file is shorter than its header announces";

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool is_netpbm_signature(const unsigned char* b, size_t n) {
  return n >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6' && (is_space(b[2]) || b[2] == '#');
}

// Reads the header from the peeked bytes without taking them.
NetpbmHeaderFacts parse_netpbm_header(ByteInput* in) {
  NetpbmHeaderFacts h;
  size_t have = 0;
  const unsigned char* b = in->peek(3, &have);
  if (!is_netpbm_signature(b, have)) {
    h.reason = "not a Netpbm file";
    return h;
  }
  h.magic = b[1] - '0';
  const int fields = (h.magic == 1 || h.magic == 4) ? 2 : 3;
  uint64_t values[3] = {0, 0, 1};
  size_t at = 2;
  auto byte_at = [&](size_t i) -> int {
    if (i >= have) {
      if (i >= kMaxHeaderBytes) return -2;
      b = in->peek(std::min(kMaxHeaderBytes, std::max<size_t>(2 * have, i + 64)), &have);
      if (i >= have) return -1;
    }
    return b[i];
  };
  for (int f = 0; f < fields; ++f) {
    int c = byte_at(at);
    for (;;) {
      if (c == '#') {
        std::string comment;
        while ((c = byte_at(++at)) >= 0 && c != '\n' && c != '\r') comment += char(c);
        h.comments.push_back(comment);
        continue;
      }
      if (c >= 0 && is_space(c)) {
        c = byte_at(++at);
        continue;
      }
      break;
    }
    if (c == -2) {
      h.reason = "Netpbm: the header is longer than 1 MiB";
      return h;
    }
    if (c < '0' || c > '9') {
      h.reason = c < 0 ? kShort : "Netpbm: the header holds something other than a number";
      return h;
    }
    uint64_t v = 0;
    while (c >= '0' && c <= '9') {
      v = v * 10 + unsigned(c - '0');
      if (v > INT_MAX) {
        h.reason = "Netpbm: a header number is out of range";
        return h;
      }
      c = byte_at(++at);
    }
    values[f] = v;
    if (c == -2) {
      h.reason = "Netpbm: the header is longer than 1 MiB";
      return h;
    }
    if (f == fields - 1) {
      // The last number ends in one white-space byte (or a comment, which
      // netpbm takes, up to its line end); the raster starts after it.
      if (c == '#') {
        while ((c = byte_at(++at)) >= 0 && c != '\n') {
        }
      }
      if (c < 0) {
        h.reason = kShort;
        return h;
      }
      if (!is_space(c) && c != '\n') {
        h.reason = "Netpbm: the header holds something other than a number";
        return h;
      }
      ++at;
    }
  }
  h.width = values[0];
  h.height = values[1];
  h.maxval = fields == 3 ? unsigned(values[2]) : 1;
  if (h.width == 0 || h.height == 0 || h.width > INT_MAX / 3) {
    h.reason = "Netpbm: the picture's size " + std::to_string(h.width) + " x " +
               std::to_string(h.height) + " is out of range";
    return h;
  }
  if (h.maxval == 0 || h.maxval > 65535) {
    h.reason = "Netpbm: the maximum value " + std::to_string(h.maxval) + " is out of range (1 to 65535)";
    return h;
  }
  h.header_bytes = at;
  h.ok = true;
  return h;
}

namespace {

class NetpbmReader : public FileReader {
 public:
  NetpbmReader(std::unique_ptr<ByteInput> in, const NetpbmHeaderFacts& h)
      : in_(std::move(in)), h_(h), grey_(h.magic != 3 && h.magic != 6) {
    raw_.resize(kChunkPixels * 3 * 2);
    scale_.resize(size_t(h.maxval) + 1);
    for (unsigned s = 0; s <= h.maxval; ++s) {
      scale_[s] = static_cast<unsigned char>((uint64_t{s} * 255 + h.maxval / 2) / h.maxval);
    }
    in_->skip(h.header_bytes);
  }
  int width() const override { return int(h_.width); }
  int height() const override { return int(h_.height); }
  FileFacts facts() const override;
  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override {
    if (count < 0 || uint64_t(next_row_) + uint64_t(count) > h_.height) {
      *reason = "Netpbm: rows past the picture's end asked for";
      return false;
    }
    for (int i = 0; i < count; ++i, ++next_row_) {
      if (!row(dst + i * stride, reason)) return false;
    }
    return true;
  }

 private:
  bool row(unsigned char* out, std::string* reason);
  // The next plain sample, or -1 after *reason.
  long plain_sample(bool bit, std::string* reason);

  std::unique_ptr<ByteInput> in_;
  NetpbmHeaderFacts h_;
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
    *reason = c < 0 ? (in_->failed() ? in_->error_reason() : std::string(kShort))
                    : "Netpbm: the raster holds something other than a number";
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
  while (c >= '0' && c <= '9') {
    v = v * 10 + (c - '0');
    if (v > long(h_.maxval)) {
      *reason = "Netpbm: a sample is above the maximum value";
      return -1;
    }
    c = in_->get();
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

bool NetpbmReader::row(unsigned char* out, std::string* reason) {
  const size_t w = size_t(h_.width);
  switch (h_.magic) {
    case 1:
    case 2:
    case 3: {
      const size_t n = w * (h_.magic == 3 ? 3 : 1);
      for (size_t i = 0; i < n; ++i) {
        const long s = plain_sample(h_.magic == 1, reason);
        if (s < 0) return false;
        const unsigned char v = h_.magic == 1 ? (s ? 0 : 255) : scale_[size_t(s)];
        if (h_.magic == 3) {
          out[i] = v;
        } else {
          out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = v;
        }
      }
      return true;
    }
    default:
      break;
  }
  // Raw rows in pieces of kChunkPixels, so that a wide row costs no
  // buffer of its own size.
  const bool wide = h_.maxval > 255;
  const size_t per_pixel = grey_ ? 1 : 3;
  for (size_t x0 = 0; x0 < w; x0 += kChunkPixels) {
    const size_t n = std::min(kChunkPixels, w - x0);
    const size_t bytes = h_.magic == 4 ? (n + 7) / 8 : n * per_pixel * (wide ? 2 : 1);
    if (in_->read(raw_.data(), bytes) != bytes) {
      *reason = in_->failed() ? in_->error_reason() : kShort;
      return false;
    }
    unsigned char* o = out + 3 * x0;
    if (h_.magic == 4) {
      for (size_t x = 0; x < n; ++x) {
        const unsigned char v = (raw_[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
        o[3 * x] = o[3 * x + 1] = o[3 * x + 2] = v;
      }
      continue;
    }
    for (size_t i = 0; i < n * per_pixel; ++i) {
      const unsigned s = wide ? unsigned(raw_[2 * i]) << 8 | raw_[2 * i + 1] : raw_[i];
      if (s > h_.maxval) {
        *reason = "Netpbm: a sample is above the maximum value";
        return false;
      }
      const unsigned char v = scale_[s];
      if (grey_) {
        o[3 * i] = o[3 * i + 1] = o[3 * i + 2] = v;
      } else {
        o[i] = v;
      }
    }
  }
  return true;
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

FileFacts NetpbmReader::facts() const {
  FileFacts f;
  f.format = kind_name(h_.magic);
  f.lines.emplace_back("maximum value", std::to_string(h_.maxval));
  for (const std::string& c : h_.comments) f.lines.emplace_back("comment", c);
  return f;
}

}  // namespace

namespace {

// The input's bytes from the start, looked at without being taken.
struct PeekSource {
  ByteInput* in;
  size_t at = 0;
};

int peek_byte(void* source) {
  auto* s = static_cast<PeekSource*>(source);
  if (s->at >= kMaxHeaderBytes) return -1;
  size_t have = 0;
  const unsigned char* b = s->in->peek(s->at + 1, &have);
  if (have <= s->at) return -1;
  return b[s->at++];
}

}  // namespace

bool iload_takes_header(ByteInput* in) {
  PeekSource source{in};
  kelvo::detail::NetpbmLine line;
  auto content_line = [&] {
    do {
      kelvo::detail::read_netpbm_line(peek_byte, &source, line);
      if (source.at >= kMaxHeaderBytes) return false;
    } while (line[0] == '#');
    return true;
  };
  if (!content_line() || kelvo::detail::netpbm_magic(line) == 0) return false;
  int w = -1, h = -1;
  if (!content_line()) return false;
  kelvo::detail::netpbm_size(line, &w, &h);
  if (w < 1 || h < 1 || !kelvo::detail::storage_fits(w, 1)) return false;
  return content_line() && !kelvo::detail::netpbm_maxval_above_255(line);
}

NetpbmRoute choose_netpbm_reader(ByteInput* in) {
  const NetpbmHeaderFacts h = parse_netpbm_header(in);
  if (h.magic >= 1 && h.magic <= 4) return NetpbmRoute::kGeneral;
  if (h.ok && h.maxval != 255) return NetpbmRoute::kGeneral;
  if (iload_takes_header(in)) return NetpbmRoute::kIload;
  return h.ok ? NetpbmRoute::kGeneral : NetpbmRoute::kIload;
}

std::unique_ptr<FileReader> open_netpbm_reader_any(std::unique_ptr<ByteInput> in,
                                                   std::string* reason) {
  const NetpbmHeaderFacts h = parse_netpbm_header(in.get());
  if (!h.ok) {
    *reason = h.reason;
    return nullptr;
  }
  return std::make_unique<NetpbmReader>(std::move(in), h);
}

}  // namespace engine
}  // namespace kelvo
