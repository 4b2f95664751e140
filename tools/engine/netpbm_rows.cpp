// Netpbm rows: P5 and P6 read by ILoad's header rules (the same code), their
// samples taken as ILoad takes them; P6 written with IWrite's header.
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "byte_output.h"
#include "format_parts.h"
#include "rules/netpbm_header.h"
#include "rules/storage_rule.h"

namespace kelvo {
namespace engine {
namespace {

// Comment lines without end (a stream of "#\n") stop here.
constexpr size_t kMaxHeaderBytes = size_t{1} << 20;

const char kShort[] = "ILoad: the file is shorter than its header announces";

// Counts the header bytes taken so far; in is borrowed from the caller, who must outlive it.
struct HeaderSource {
  ByteInput* in;
  size_t taken = 0;
};

// The callback through which read_netpbm_line gets its input. A negative value, meaning no byte,
// is passed on and not counted.
int next_byte(void* source) {
  auto* s = static_cast<HeaderSource*>(source);
  const int c = s->in->get();
  if (c >= 0) ++s->taken;
  return c;
}

class NetpbmReader : public RowReader {
 public:
  NetpbmReader(std::unique_ptr<ByteInput> in, int magic, int w, int h)
      : in_(std::move(in)), grey_(magic == 5), width_(w), height_(h) {
    // Grey files hold one byte a pixel, so a row is read here first and then spread out; colour
    // rows need no such buffer.
    if (grey_) scratch_.resize(static_cast<size_t>(w));
  }
  int width() const override { return width_; }
  int height() const override { return height_; }

  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override {
    const size_t row = static_cast<size_t>(width_) * 3;
    if (!grey_) {
      // P6 samples already have the layout of the result and go straight into dst. Fewer rows than
      // asked for is either a read error or a file that ends early, and the reason tells the two
      // apart.
      if (in_->read_rows(dst, stride, count, row) == count) return true;
      *reason = in_->failed() ? in_->error_reason() : kShort;
      return false;
    }
    for (int i = 0; i < count; ++i) {
      unsigned char* out = dst + i * stride;
      if (!take(scratch_.data(), scratch_.size(), reason)) return false;
      for (size_t x = 0; x < scratch_.size(); ++x) {
        // Each grey sample is repeated as red, green and blue: 7 becomes 7, 7, 7.
        out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = scratch_[x];
      }
    }
    return true;
  }

 private:
  bool take(unsigned char* dst, size_t n, std::string* reason) {
    if (in_->read(dst, n) == n) return true;
    *reason = in_->failed() ? in_->error_reason() : kShort;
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
    // write_rows is not told the width, so begin must come first to set the row length.
    row_ = static_cast<size_t>(width) * 3;
    char header[512];
    const int n = kelvo::detail::netpbm_write_header(header, width, height, std::time(nullptr));
    return check(out_.write(header, static_cast<size_t>(n)), reason);
  }
  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) override {
    return check(out_.write_rows(src, stride, count, row_), reason);
  }
  // Success is known only after this flush; earlier calls may have left bytes in the buffer.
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
  // source points into in, which keeps ownership until the reader takes it at the end; no header
  // line may be read after that.
  HeaderSource source{in.get()};
  kelvo::detail::NetpbmLine line;
  // The next line that is not a comment; false when the header has grown too long.
  const auto content_line = [&] {
    do {
      kelvo::detail::read_netpbm_line(next_byte, &source, line);
      // The count runs on over all three calls, so the limit holds for the header as a whole and
      // not for each line.
      if (source.taken > kMaxHeaderBytes) {
        *reason = "the header is longer than " + std::to_string(kMaxHeaderBytes) + " bytes";
        return false;
      }
    } while (line[0] == '#');
    return true;
  };
  if (!content_line()) return nullptr;
  const int magic = kelvo::detail::netpbm_magic(line);
  // A failed read also ends up without a magic number, so the input's own error takes precedence.
  if (magic == 0) {
    *reason = in->failed() ? in->error_reason() : kUnknownFormat;
    return nullptr;
  }
  // Starting at -1 means that a size the parser leaves unset is refused by the test below, like a
  // zero or negative one.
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
  // This line has to be consumed even though only its upper bound matters, since the samples
  // follow it. The reader is not given the maximum, so samples below 255 are not rescaled.
  if (!content_line()) return nullptr;
  if (kelvo::detail::netpbm_maxval_above_255(line)) {
    *reason = "ILoad: maximum value above 255 is not supported";
    return nullptr;
  }
  return std::unique_ptr<RowReader>(new NetpbmReader(std::move(in), magic, w, h));
}

// Opening cannot fail and writes nothing; the header goes out in begin, once the size is known.
std::unique_ptr<RowWriter> open_ppm_writer(int fd, std::string*) {
  return std::unique_ptr<RowWriter>(new PpmWriter(fd));
}

}  // namespace engine
}  // namespace kelvo
