// Baseline JPEG through libjpeg-turbo, its strips encoded on many threads.
//
// The picture is cut into strips of whole MCU rows. Each strip is encoded
// on a worker by its own compressor as a picture of its own, with the same
// settings (quality, sampling, the standard Huffman tables); the strips'
// entropy-coded data are then joined in order with restart markers between
// them, behind the first strip's headers, where the frame's height is set to
// the whole picture's and the restart interval to one strip's MCUs. At a
// restart a decoder starts the DC predictions afresh and the data before it
// ends on a byte boundary filled with 1 bits, as each strip encoded alone
// does, and libjpeg's colour conversion and downsampling work within an MCU
// row: the file decodes to exactly the pixels that one compressor over the
// whole picture gives. Quality below 90 samples the colours 4:2:0, from 90
// on 4:4:4.
//
// libjpeg reports errors through a handler that must not return: here it
// keeps the message and jumps back into the call that failed. The functions
// that call libjpeg under setjmp hold nothing with a destructor in their
// frames.
// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "byte_output.h"
#include "engine.h"
#include "ordered_jobs.h"
#include "writers.h"

namespace kelvo {
namespace engine {
namespace {

constexpr size_t kStripBytes = size_t{512} << 10;  // raw RGB per strip, about
constexpr int kMaxRestartInterval = 65535;          // MCUs, the DRI field's range

struct ErrorTrap {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, trap->message);
  std::longjmp(trap->jump, 1);
}
// Warnings and trace lines are not printed.
void on_message(j_common_ptr) {}

// A destination that appends to a vector.
struct VectorDest {
  jpeg_destination_mgr mgr;
  std::vector<unsigned char>* out;
  unsigned char buf[65536];
};

void dest_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDest*>(cinfo->dest);
  d->mgr.next_output_byte = d->buf;
  d->mgr.free_in_buffer = sizeof d->buf;
}
boolean dest_empty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDest*>(cinfo->dest);
  d->out->insert(d->out->end(), d->buf, d->buf + sizeof d->buf);
  d->mgr.next_output_byte = d->buf;
  d->mgr.free_in_buffer = sizeof d->buf;
  return TRUE;
}
void dest_term(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDest*>(cinfo->dest);
  d->out->insert(d->out->end(), d->buf, d->buf + (sizeof d->buf - d->mgr.free_in_buffer));
}

struct Strip : RowPiece {
  std::vector<unsigned char> file;  // the strip as a JPEG file of its own
  size_t data_begin = 0;            // its entropy-coded data: [data_begin, size - 2)
};

struct Settings {
  int width = 0;
  int quality = 90;
  bool subsample = false;  // 4:2:0
  int restart_interval = 0;
};

// Encodes strip s as a picture of its own; its result or error in s. Keeps
// nothing that libjpeg's jump would skip a destructor of.
void compress_strip(const Settings& settings, Strip& s, jpeg_compress_struct* cinfo,
                    ErrorTrap* trap, VectorDest* dest) {
  s.file.clear();
  s.error.clear();
  cinfo->err = jpeg_std_error(&trap->mgr);
  trap->mgr.error_exit = on_error;
  trap->mgr.output_message = on_message;
  if (setjmp(trap->jump)) {
    s.error = trap->message;
    jpeg_destroy_compress(cinfo);
    return;
  }
  jpeg_create_compress(cinfo);
  dest->out = &s.file;
  dest->mgr.init_destination = dest_init;
  dest->mgr.empty_output_buffer = dest_empty;
  dest->mgr.term_destination = dest_term;
  cinfo->dest = &dest->mgr;
  cinfo->image_width = static_cast<JDIMENSION>(settings.width);
  cinfo->image_height = static_cast<JDIMENSION>(s.rows);
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, settings.quality, TRUE);
  const int luma = settings.subsample ? 2 : 1;
  cinfo->comp_info[0].h_samp_factor = cinfo->comp_info[0].v_samp_factor = luma;
  for (int c = 1; c < 3; ++c) cinfo->comp_info[c].h_samp_factor = cinfo->comp_info[c].v_samp_factor = 1;
  // Only the first strip's headers are kept: its restart interval is the
  // file's. Within a strip it never falls due.
  cinfo->restart_interval = s.first ? static_cast<unsigned>(settings.restart_interval) : 0;
  jpeg_start_compress(cinfo, TRUE);
  const size_t row = static_cast<size_t>(settings.width) * 3;
  JSAMPROW rows[64];
  while (cinfo->next_scanline < cinfo->image_height) {
    JDIMENSION n = 0;
    for (; n < 64 && cinfo->next_scanline + n < cinfo->image_height; ++n) {
      rows[n] = s.raw.data() + (cinfo->next_scanline + n) * row;
    }
    jpeg_write_scanlines(cinfo, rows, n);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
}

// Where the entropy-coded data start: after the SOS segment. 0 when the
// markers do not parse.
size_t scan_data_offset(const std::vector<unsigned char>& f) {
  size_t at = 2;  // past SOI
  while (at + 4 <= f.size() && f[at] == 0xFF) {
    const unsigned marker = f[at + 1];
    const size_t length = (size_t{f[at + 2]} << 8) | f[at + 3];
    if (marker == 0xDA) return at + 2 + length;
    at += 2 + length;
  }
  return 0;
}

// Sets the height in the frame header (SOF0 to SOF2) of the headers in
// f[0, end).
void set_frame_height(std::vector<unsigned char>* f, size_t end, int height) {
  size_t at = 2;
  while (at + 9 <= end && (*f)[at] == 0xFF) {
    const unsigned marker = (*f)[at + 1];
    if (marker >= 0xC0 && marker <= 0xC2) {
      (*f)[at + 5] = static_cast<unsigned char>(height >> 8);
      (*f)[at + 6] = static_cast<unsigned char>(height);
      return;
    }
    at += 2 + ((size_t{(*f)[at + 2]} << 8) | (*f)[at + 3]);
  }
}

class JpegWriter : public RowWriter {
 public:
  JpegWriter(int fd, int threads, int quality)
      : out_(fd),
        workers_(static_cast<size_t>(threads)),
        rows_("JPEG", threads,
              {[this](Strip& s, int worker) { encode(s, worker); },
               [this](Strip& s, std::string* reason) { return emit(s, reason); }, nullptr,
               nullptr}) {
    settings_.quality = quality;
    settings_.subsample = quality < 90;
  }

  bool begin(int width, int height, std::string* reason) override {
    if (width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
      *reason = "JPEG: cannot write: a JPEG picture holds 1 to " +
                std::to_string(JPEG_MAX_DIMENSION) + " pixels a side";
      return false;
    }
    height_ = height;
    settings_.width = width;
    const int mcu = settings_.subsample ? 16 : 8;
    const int mcus_per_row = (width + mcu - 1) / mcu;
    const size_t mcu_row_bytes = static_cast<size_t>(width) * 3 * mcu;
    int mcu_rows = static_cast<int>(std::max<size_t>(1, kStripBytes / mcu_row_bytes));
    mcu_rows = std::max(1, std::min(mcu_rows, kMaxRestartInterval / mcus_per_row));
    const int strip_rows = mcu_rows * mcu;
    // One strip: no restart markers at all.
    settings_.restart_interval = strip_rows < height ? mcu_rows * mcus_per_row : 0;
    rows_.begin(height, static_cast<size_t>(width) * 3, strip_rows);
    return true;
  }

  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) override {
    return rows_.write_rows(src, stride, count, reason);
  }

  bool finish(std::string* reason) override {
    if (!rows_.finish(reason)) return false;
    static const unsigned char kEnd[2] = {0xFF, 0xD9};
    return check_output(out_.write(kEnd, 2) && out_.flush(), reason);
  }

 private:
  struct Worker {
    jpeg_compress_struct cinfo;
    ErrorTrap trap;
    VectorDest dest;
  };

  void encode(Strip& s, int worker) {
    Worker& w = workers_[static_cast<size_t>(worker)];
    compress_strip(settings_, s, &w.cinfo, &w.trap, &w.dest);
    if (!s.error.empty()) return;
    s.data_begin = scan_data_offset(s.file);
    if (s.data_begin == 0 || s.file.size() < s.data_begin + 2) {
      s.error = "no scan in the encoded strip";
      return;
    }
    if (s.first) set_frame_height(&s.file, s.data_begin, height_);
  }

  bool emit(Strip& s, std::string* reason) {
    bool ok = true;
    if (s.first) {
      ok = out_.write(s.file.data(), s.data_begin);
    } else {
      const unsigned char restart[2] = {0xFF, static_cast<unsigned char>(0xD0 + (restarts_++ & 7))};
      ok = out_.write(restart, 2);
    }
    ok = ok && out_.write(s.file.data() + s.data_begin, s.file.size() - 2 - s.data_begin);
    return check_output(ok, reason);
  }

  bool check_output(bool ok, std::string* reason) {
    if (!ok) *reason = "JPEG: " + out_.error_reason();
    return ok;
  }

  ByteOutput out_;
  Settings settings_;
  std::vector<Worker> workers_;
  int height_ = 0;
  unsigned restarts_ = 0;
  // Last: its threads stop before the members they use go.
  PieceRows<Strip> rows_;
};

}  // namespace

std::unique_ptr<RowWriter> open_jpeg_writer(int fd, const WriteOptions& options,
                                            std::string* reason) {
  if (options.quality < 1 || options.quality > 100) {
    *reason = "JPEG: the quality must be 1 to 100";
    return nullptr;
  }
  return std::unique_ptr<RowWriter>(new JpegWriter(
      fd, options.threads > 0 ? options.threads : available_cores(), options.quality));
}

}  // namespace engine
}  // namespace kelvo
