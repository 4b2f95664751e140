// A baseline JPEG's restart intervals decoded on many threads (see
// jpeg_slices.h).
//
// The decompressors here call libjpeg under setjmp, as the reader's own does:
// libjpeg's errors keep their message and jump back into the call that
// failed, and the functions that call libjpeg hold nothing with a destructor
// in their frames.
#include "jpeg_slices.h"

#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "byte_input.h"
#include "ordered_jobs.h"

namespace kelvo {
namespace engine {

namespace {

// round(a * b / 255) for a, b in 0..255.
inline unsigned char mul255(unsigned a, unsigned b) {
  return static_cast<unsigned char>((a * b + 127) / 255);
}

}  // namespace

void jpeg_samples_to_rows(const JpegSamples& samples, const unsigned char* src, unsigned char* dst,
                          size_t width) {
  if (samples.components != 4) {
    std::memcpy(dst, src, width * static_cast<size_t>(samples.components));
    return;
  }
  for (size_t x = 0; x < width; ++x) {
    unsigned c = src[4 * x], m = src[4 * x + 1], y = src[4 * x + 2], k = src[4 * x + 3];
    if (!samples.inverted_cmyk) {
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

bool jpeg_warning_fails(int msg_code, bool ended) {
  return ended || msg_code == JWRN_JPEG_EOF || msg_code == JWRN_HIT_MARKER;
}

void jpeg_decode_failed(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  JpegDecodeTrap* trap = jpeg_trap_of(cinfo);
  trap->message = text;
  trap->out_of_memory = cinfo->err->msg_code == JERR_OUT_OF_MEMORY;
  std::longjmp(trap->jump, 1);
}

namespace {

void on_message(j_common_ptr cinfo, int level) {
  // Warnings (level -1) that say data is missing fail: libjpeg would fill
  // the rest of the picture in. Trace messages (level >= 0) are dropped.
  if (level >= 0) return;
  const bool ended = jpeg_trap_of(cinfo)->ended;
  if (!jpeg_warning_fails(cinfo->err->msg_code, ended)) return;
  // Any warning after the file ended means its data stopped short.
  if (ended) cinfo->err->msg_code = JWRN_JPEG_EOF;
  jpeg_decode_failed(cinfo);
}

void on_output(j_common_ptr) {}

}  // namespace

void jpeg_decode_hooks(j_decompress_ptr cinfo, jpeg_error_mgr* err, JpegDecodeTrap* trap) {
  cinfo->err = jpeg_std_error(err);
  err->error_exit = jpeg_decode_failed;
  err->emit_message = on_message;
  err->output_message = on_output;
  cinfo->client_data = trap;
}

namespace {

// ---- A decompressor over a stream made here: up to two parts in memory,
// then, optionally, the rest of the file, its restart markers renumbered.

constexpr size_t kInputChunk = 64 * 1024;
const JOCTET kEoi[2] = {0xFF, JPEG_EOI};

struct StreamDecoder : JpegDecodeTrap {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  jpeg_source_mgr src;
  bool created = false;

  // The stream.
  const unsigned char* part[2] = {nullptr, nullptr};
  size_t part_size[2] = {0, 0};
  int next_part = 0;
  // After the parts: the rest of the file, or nothing. Without it the
  // parts' end is the file's end (parts_end_file) or a marker's place.
  ByteInput* in = nullptr;
  bool parts_end_file = false;
  // Restart markers read from in are renumbered down by shift (mod 8).
  int shift = 0;
  bool after_ff = false;
  std::vector<unsigned char> chunk;

  JpegSamples samples;
  std::vector<unsigned char> row;  // one row of samples, when they are not RGB

  StreamDecoder() = default;
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;
  ~StreamDecoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

StreamDecoder* stream_of(j_common_ptr cinfo) {
  return static_cast<StreamDecoder*>(jpeg_trap_of(cinfo));
}

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

void renumber(StreamDecoder* d, unsigned char* b, size_t n) {
  if (d->shift == 0) return;
  bool after_ff = d->after_ff;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = b[i];
    if (after_ff && c >= 0xD0 && c <= 0xD7) {
      b[i] = static_cast<unsigned char>(0xD0 + ((c - 0xD0 - d->shift) & 7));
    }
    after_ff = c == 0xFF;
  }
  d->after_ff = after_ff;
}

boolean fill_input(j_decompress_ptr cinfo) {
  StreamDecoder* d = stream_of(reinterpret_cast<j_common_ptr>(cinfo));
  while (d->next_part < 2) {
    const int p = d->next_part++;
    if (d->part_size[p] == 0) continue;
    d->src.next_input_byte = d->part[p];
    d->src.bytes_in_buffer = d->part_size[p];
    return TRUE;
  }
  if (d->in) {
    const size_t got = d->in->read(d->chunk.data(), d->chunk.size());
    if (got > 0) {
      renumber(d, d->chunk.data(), got);
      d->src.next_input_byte = d->chunk.data();
      d->src.bytes_in_buffer = got;
      return TRUE;
    }
    if (d->in->failed()) {
      d->message = d->in->error_reason();
      std::longjmp(d->jump, 1);
    }
  } else if (!d->parts_end_file) {
    // The data stopped at a marker, which the decoder never reads past.
    d->src.next_input_byte = kEoi;
    d->src.bytes_in_buffer = sizeof kEoi;
    return TRUE;
  }
  if (d->ended) {
    cinfo->err->msg_code = JWRN_JPEG_EOF;
    jpeg_decode_failed(reinterpret_cast<j_common_ptr>(cinfo));
  }
  d->ended = true;
  d->src.next_input_byte = kEoi;
  d->src.bytes_in_buffer = sizeof kEoi;
  return TRUE;
}

void skip_input(j_decompress_ptr cinfo, long count) {
  StreamDecoder* d = stream_of(reinterpret_cast<j_common_ptr>(cinfo));
  while (count > 0) {
    if (d->src.bytes_in_buffer == 0) fill_input(cinfo);  // fails by longjmp
    const size_t n = std::min(static_cast<size_t>(count), d->src.bytes_in_buffer);
    d->src.next_input_byte += n;
    d->src.bytes_in_buffer -= n;
    count -= static_cast<long>(n);
  }
}

// Reads the stream's header and starts the decompression, with the output
// colour space of the whole file's. False after d->message.
bool start_stream(StreamDecoder* d, J_COLOR_SPACE stored, J_COLOR_SPACE out) {
  j_decompress_ptr cinfo = &d->cinfo;
  if (!d->created) {
    std::memset(cinfo, 0, sizeof *cinfo);
    jpeg_decode_hooks(cinfo, &d->err, d);
    jpeg_create_decompress(cinfo);  // only fails when out of memory: it exits
    d->created = true;
    d->src.init_source = init_source;
    d->src.fill_input_buffer = fill_input;
    d->src.skip_input_data = skip_input;
    d->src.resync_to_restart = jpeg_resync_to_restart;
    d->src.term_source = term_source;
    cinfo->src = &d->src;
  }
  d->src.next_input_byte = nullptr;
  d->src.bytes_in_buffer = 0;
  d->next_part = 0;
  d->ended = false;
  d->message.clear();
  d->out_of_memory = false;
  d->after_ff = false;
  if (d->in) d->chunk.resize(kInputChunk);
  if (setjmp(d->jump)) return false;
  jpeg_read_header(cinfo, TRUE);
  // The stream has none of the file's JFIF or Adobe markers, from which
  // libjpeg guesses the colour space: it is the file's.
  cinfo->jpeg_color_space = stored;
  cinfo->out_color_space = out;
  jpeg_start_decompress(cinfo);
  return true;
}

// The next count rows into dst (stride apart), or into one scratch row each
// when dst is null. False after d->message.
bool read_stream(StreamDecoder* d, unsigned char* dst, std::ptrdiff_t stride, int count) {
  j_decompress_ptr cinfo = &d->cinfo;
  const size_t width = cinfo->output_width;
  const bool direct = d->samples.components != 4 && dst;
  if (!direct && d->row.size() < width * static_cast<size_t>(d->samples.components)) {
    d->row.resize(width * static_cast<size_t>(d->samples.components));
  }
  if (setjmp(d->jump)) return false;
  int done = 0;
  while (done < count) {
    JDIMENSION got = 0;
    if (direct) {
      JSAMPROW rows[16];
      const int n = count - done < 16 ? count - done : 16;
      for (int i = 0; i < n; ++i) rows[i] = dst + (done + i) * stride;
      got = jpeg_read_scanlines(cinfo, rows, static_cast<JDIMENSION>(n));
    } else {
      JSAMPROW row = d->row.data();
      got = jpeg_read_scanlines(cinfo, &row, 1);
      if (got == 1 && dst) jpeg_samples_to_rows(d->samples, d->row.data(), dst + done * stride, width);
    }
    // The source never suspends: no rows without an error would loop.
    if (got == 0) {
      d->message = "the decoder gave no rows";
      return false;
    }
    done += static_cast<int>(got);
  }
  return true;
}

// ---- The headers of a stream of the file's scan, from what libjpeg read.

// The order in which a DQT segment lists the 64 quantizers.
const unsigned char kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

void put16(std::vector<unsigned char>* out, unsigned v) {
  out->push_back(static_cast<unsigned char>(v >> 8));
  out->push_back(static_cast<unsigned char>(v));
}

void put_marker(std::vector<unsigned char>* out, unsigned marker, size_t length) {
  out->push_back(0xFF);
  out->push_back(static_cast<unsigned char>(marker));
  put16(out, static_cast<unsigned>(length));
}

// SOI, the tables, a frame of height rows, the restart interval and the
// scan's header: everything a decoder needs before the scan's data.
void append_headers(j_decompress_ptr c, int height, std::vector<unsigned char>* out) {
  out->push_back(0xFF);
  out->push_back(0xD8);  // SOI
  for (int t = 0; t < NUM_QUANT_TBLS; ++t) {
    const JQUANT_TBL* q = c->quant_tbl_ptrs[t];
    if (!q) continue;
    const bool wide = std::any_of(q->quantval, q->quantval + 64, [](UINT16 v) { return v > 255; });
    put_marker(out, 0xDB, 2 + 1 + 64 * (wide ? 2 : 1));
    out->push_back(static_cast<unsigned char>((wide ? 0x10 : 0) | t));
    for (int i = 0; i < 64; ++i) {
      const unsigned v = q->quantval[kZigzag[i]];
      if (wide) out->push_back(static_cast<unsigned char>(v >> 8));
      out->push_back(static_cast<unsigned char>(v));
    }
  }
  for (int ac = 0; ac < 2; ++ac) {
    for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
      const JHUFF_TBL* h = ac ? c->ac_huff_tbl_ptrs[t] : c->dc_huff_tbl_ptrs[t];
      if (!h) continue;
      size_t count = 0;
      for (int l = 1; l <= 16; ++l) count += h->bits[l];
      count = std::min<size_t>(count, 256);
      put_marker(out, 0xC4, 2 + 1 + 16 + count);
      out->push_back(static_cast<unsigned char>(ac << 4 | t));
      out->insert(out->end(), h->bits + 1, h->bits + 17);
      out->insert(out->end(), h->huffval, h->huffval + count);
    }
  }
  // Extended sequential, Huffman: libjpeg reads it as it reads baseline.
  put_marker(out, 0xC1, 8 + 3 * static_cast<size_t>(c->num_components));
  out->push_back(8);
  put16(out, static_cast<unsigned>(height));
  put16(out, c->image_width);
  out->push_back(static_cast<unsigned char>(c->num_components));
  for (int i = 0; i < c->num_components; ++i) {
    const jpeg_component_info& comp = c->comp_info[i];
    out->push_back(static_cast<unsigned char>(comp.component_id));
    out->push_back(static_cast<unsigned char>(comp.h_samp_factor << 4 | comp.v_samp_factor));
    out->push_back(static_cast<unsigned char>(comp.quant_tbl_no));
  }
  put_marker(out, 0xDD, 4);
  put16(out, c->restart_interval);
  put_marker(out, 0xDA, 6 + 2 * static_cast<size_t>(c->comps_in_scan));
  out->push_back(static_cast<unsigned char>(c->comps_in_scan));
  for (int i = 0; i < c->comps_in_scan; ++i) {
    const jpeg_component_info* comp = c->cur_comp_info[i];
    out->push_back(static_cast<unsigned char>(comp->component_id));
    out->push_back(static_cast<unsigned char>(comp->dc_tbl_no << 4 | comp->ac_tbl_no));
  }
  out->push_back(0);   // Ss
  out->push_back(63);  // Se
  out->push_back(0);   // Ah, Al
}

// ---- The picture's layout in intervals.

struct Layout {
  int width = 0, height = 0;
  int mcu_rows = 0;          // pixel rows of an MCU row
  int interval_rows = 0;     // MCU rows of an interval
  int intervals = 0;
  bool context = false;      // the colours are upsampled across rows
  int first_row(int interval) const {
    return static_cast<int>(std::min<long long>(height, 1LL * interval * interval_rows * mcu_rows));
  }
};

// False where the picture is not decoded in slices.
bool layout_of(j_decompress_ptr c, Layout* l) {
  if (c->progressive_mode || c->arith_code || c->data_precision != 8) return false;
  if (c->restart_interval == 0 || c->comps_in_scan != c->num_components) return false;
  if (c->Ss != 0 || c->Se != 63 || c->Ah != 0 || c->Al != 0) return false;
  if (c->num_components < 1 || c->num_components > 4) return false;
  int max_v = 1;
  bool context = false;
  for (int i = 0; i < c->num_components; ++i) max_v = std::max(max_v, c->comp_info[i].v_samp_factor);
  for (int i = 0; i < c->num_components; ++i) context = context || c->comp_info[i].v_samp_factor < max_v;
  if (c->num_components == 1 &&
      (c->comp_info[0].h_samp_factor != 1 || c->comp_info[0].v_samp_factor != 1)) {
    return false;
  }
  // Started: libjpeg has laid the scan out in MCUs.
  if (c->MCUs_per_row == 0 || c->restart_interval % c->MCUs_per_row != 0) return false;
  l->width = static_cast<int>(c->image_width);
  l->height = static_cast<int>(c->image_height);
  l->mcu_rows = max_v * DCTSIZE;
  l->interval_rows = static_cast<int>(c->restart_interval / c->MCUs_per_row);
  const long long rows = (1LL * l->height + l->mcu_rows - 1) / l->mcu_rows;
  if (rows != static_cast<long long>(c->MCU_rows_in_scan)) return false;
  l->intervals = static_cast<int>((rows + l->interval_rows - 1) / l->interval_rows);
  l->context = context;
  return l->intervals >= 2;
}

// About this many bytes of RGB a slice: small enough that the slices in
// flight stay a small part of a large picture, large enough that the rows
// decoded for the context above and below cost little beside its own.
constexpr size_t kSliceBytes = size_t{4} << 20;
constexpr size_t kContextSliceBytes = size_t{8} << 20;
// The slices in flight take at most this much, or the picture is read on
// one thread.
constexpr uint64_t kSlicesBudget = uint64_t{384} << 20;
// Entropy-coded data held at once beyond what the slices in flight need:
// an interval longer than this is read on one thread from there.
constexpr size_t kMaxWindowBytes = size_t{256} << 20;

}  // namespace

bool JpegSlices::applies(j_decompress_ptr cinfo) {
  Layout l;
  if (!layout_of(cinfo, &l)) return false;
  // One interval with its context, twice, must fit the budget.
  const uint64_t rows = uint64_t{1} * static_cast<uint64_t>(l.interval_rows + (l.context ? 2 * l.interval_rows : 0)) *
                        static_cast<uint64_t>(l.mcu_rows);
  return 2 * rows * static_cast<uint64_t>(l.width) * 4 <= kSlicesBudget;
}

// ---- The slices.

namespace {

struct Slice {
  std::vector<unsigned char> stream;  // headers and data, a picture of its own
  bool ends_file = false;             // the data's end is the file's end
  int height = 0;                     // the stream's picture
  int skip = 0;                       // its rows above the slice's own
  int rows = 0;                       // the slice's own rows
  std::vector<unsigned char> pixels;  // those rows, as the reader gives them
  std::string error;
};

// Where interval i's data lies in the entropy-coded data, offsets from its
// first byte.
struct Interval {
  uint64_t begin = 0;
  uint64_t end = 0;      // before the marker that ends it (and its fill bytes)
  bool at_eof = false;   // ended by the file's end, not a marker
};

}  // namespace

class JpegSlices::Impl {
 public:
  Impl(j_decompress_ptr cinfo, const JpegSamples& samples, const unsigned char* buffered, size_t n,
       ByteInput* in, int threads)
      : cinfo_(cinfo),
        samples_(samples),
        stored_(cinfo->jpeg_color_space),
        out_space_(cinfo->out_color_space),
        in_(in),
        decoders_(static_cast<size_t>(threads)) {
    layout_of(cinfo, &l_);
    row_bytes_ = static_cast<size_t>(l_.width) * static_cast<size_t>(samples.row_channels());
    const int interval_px = l_.interval_rows * l_.mcu_rows;
    const size_t target = l_.context ? kContextSliceBytes : kSliceBytes;
    per_slice_ = std::max(1, static_cast<int>(target / row_bytes_ / static_cast<size_t>(interval_px)));
    // Enough slices for every thread to take a few.
    per_slice_ = std::min(per_slice_, std::max(1, l_.intervals / (3 * threads)));
    slices_ = (l_.intervals + per_slice_ - 1) / per_slice_;
    const uint64_t slice_bytes = static_cast<uint64_t>(per_slice_ + (l_.context ? 2 : 0)) *
                                 static_cast<uint64_t>(interval_px) * row_bytes_;
    in_flight_ = static_cast<int>(std::max<uint64_t>(
        2, std::min<uint64_t>(static_cast<uint64_t>(threads) + 1, kSlicesBudget / slice_bytes)));
    jobs_.reset(new OrderedJobs<Slice>(threads, static_cast<size_t>(in_flight_),
                                       [this](Slice& s, int worker) { decode(s, worker); }));
    window_.assign(buffered, buffered + n);
    intervals_.reserve(static_cast<size_t>(l_.intervals));
    intervals_.push_back(Interval());
    for (StreamDecoder& d : decoders_) d.samples = samples_;
  }

  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count, std::string* reason) {
    int done = 0;
    while (done < count) {
      if (single_) {
        if (!read_stream(single_.get(), dst + done * stride, stride, count - done)) {
          if (single_->out_of_memory) throw std::bad_alloc();
          *reason = single_->message;
          return false;
        }
        return true;
      }
      if (!current_) {
        if (!next_slice(reason)) return false;
        continue;
      }
      const int n = std::min(count - done, current_->rows - taken_);
      for (int i = 0; i < n; ++i) {
        std::memcpy(dst + (done + i) * stride,
                    current_->pixels.data() + static_cast<size_t>(taken_ + i) * row_bytes_, row_bytes_);
      }
      done += n;
      taken_ += n;
      if (taken_ == current_->rows) {
        jobs_->recycle(std::move(current_));
        taken_ = 0;
      }
    }
    return true;
  }

 private:
  // The first interval of slice s.
  int first_interval(int s) const { return s * per_slice_; }
  int last_interval(int s) const { return std::min(l_.intervals, (s + 1) * per_slice_) - 1; }
  // The first interval the stream of slice s starts at.
  int stream_start(int s) const {
    const int a = first_interval(s);
    return l_.context && a > 0 ? a - 1 : a;
  }

  // The next slice in order into current_; the slices after it started.
  // Where the data is damaged, the rest goes to one decompressor. False
  // after *reason.
  bool next_slice(std::string* reason) {
    while (made_ < slices_ && !jobs_->full()) {
      if (!make_slice()) break;
    }
    if (jobs_->empty()) {
      if (made_ == slices_) {
        *reason = "rows past the picture's end asked for";
        return false;
      }
      return start_single(reason);
    }
    current_ = jobs_->take();
    taken_ = 0;
    if (!current_->error.empty()) {
      *reason = current_->error;
      return false;
    }
    return true;
  }

  // Cuts slice made_ and hands it to a worker; false when the data it needs
  // is not there as it should be.
  bool make_slice() {
    const int s = made_;
    const int a = first_interval(s), e = last_interval(s);
    const bool below = l_.context && e + 1 < l_.intervals;
    // Its own intervals ended by the markers in order, and the one below
    // (for its first MCU row) ended by anything.
    if (!scan(e + 1, below ? e + 2 : e + 1)) return false;
    std::unique_ptr<Slice> slice = jobs_->fresh();
    const int from = stream_start(s);
    const int to = below ? e + 1 : e;
    const int top = l_.first_row(from);
    const int own_top = l_.first_row(a), own_end = l_.first_row(e + 1);
    const int end = below ? std::min(l_.height, own_end + l_.mcu_rows) : own_end;
    slice->height = end - top;
    slice->skip = own_top - top;
    slice->rows = own_end - own_top;
    slice->error.clear();
    slice->stream.clear();
    append_headers(cinfo_, slice->height, &slice->stream);
    for (int i = from; i <= to; ++i) {
      const Interval& v = intervals_[static_cast<size_t>(i)];
      const unsigned char* data = window_.data() + (v.begin - base_);
      slice->stream.insert(slice->stream.end(), data, data + (v.end - v.begin));
      if (i < to) {
        slice->stream.push_back(0xFF);
        slice->stream.push_back(static_cast<unsigned char>(JPEG_RST0 + ((i - from) & 7)));
      }
    }
    slice->ends_file = intervals_[static_cast<size_t>(to)].at_eof;
    if (!slice->ends_file) {
      slice->stream.push_back(0xFF);
      slice->stream.push_back(JPEG_EOI);
    }
    ++made_;
    const size_t next = std::min(static_cast<size_t>(stream_start(std::min(made_, slices_ - 1))),
                                 intervals_.size() - 1);
    forget_before(made_ < slices_ ? intervals_[next].begin : window_end());
    jobs_->submit(std::move(slice));
    return true;
  }

  // On a worker: the slice's stream decoded, its own rows kept.
  void decode(Slice& s, int worker) {
    StreamDecoder* d = &decoders_[static_cast<size_t>(worker)];
    d->part[0] = s.stream.data();
    d->part_size[0] = s.stream.size();
    d->part[1] = nullptr;
    d->part_size[1] = 0;
    d->in = nullptr;
    d->parts_end_file = s.ends_file;
    d->shift = 0;
    s.pixels.resize(static_cast<size_t>(s.rows) * row_bytes_);
    const bool ok = start_stream(d, stored_, out_space_) &&
                    (s.skip == 0 || read_stream(d, nullptr, 0, s.skip)) &&
                    read_stream(d, s.pixels.data(), static_cast<std::ptrdiff_t>(row_bytes_), s.rows);
    if (!ok) s.error = d->message.empty() ? "the decoder failed" : d->message;
    if (d->created) jpeg_abort_decompress(&d->cinfo);
    // Out of libjpeg's frames; OrderedJobs hands it to the reading thread.
    if (!ok && d->out_of_memory) throw std::bad_alloc();
  }

  // From the first slice not cut on, one decompressor reads the rest of the
  // file, started at a restart before it.
  bool start_single(std::string* reason) {
    const int from = made_ < slices_ ? stream_start(made_) : l_.intervals;
    const int top = l_.first_row(from);
    single_.reset(new StreamDecoder());
    StreamDecoder* d = single_.get();
    d->samples = samples_;
    single_head_.clear();
    append_headers(cinfo_, l_.height - top, &single_head_);
    const uint64_t begin = intervals_[static_cast<size_t>(from)].begin;
    unsigned char* data = window_.data() + (begin - base_);
    const size_t n = static_cast<size_t>(window_end() - begin);
    d->shift = from & 7;
    renumber(d, data, n);
    d->part[0] = single_head_.data();
    d->part_size[0] = single_head_.size();
    d->part[1] = data;
    d->part_size[1] = n;
    d->in = in_;
    if (!start_stream(d, stored_, out_space_) ||
        !read_stream(d, nullptr, 0, l_.first_row(first_interval(made_)) - top)) {
      if (d->out_of_memory) throw std::bad_alloc();
      *reason = d->message;
      return false;
    }
    return true;
  }

  uint64_t window_end() const { return base_ + window_.size(); }

  // Drops the data before offset, when that is a good part of the window.
  void forget_before(uint64_t offset) {
    const size_t drop = static_cast<size_t>(offset - base_);
    if (drop < (size_t{1} << 20) || drop < window_.size() / 2) return;
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
    base_ = offset;
    scanned_ -= drop;
  }

  // Reads and cuts the data until `valid` intervals are known to end at the
  // markers in order (the last at anything) and `found` are known to end
  // (any marker or the file's end). False when the data shows they never
  // will: a marker out of order or missing, the file's end, a read error.
  bool scan(int valid, int found) {
    for (;;) {
      if (valid_ >= valid && found_ >= found) return true;
      if (stopped_) return false;
      if (scanned_ == window_.size()) {
        // More data, within the bound.
        if (window_end() - intervals_.back().begin > kMaxWindowBytes) {
          stopped_ = true;
          continue;
        }
        const size_t at = window_.size();
        window_.resize(at + kReadBytes);
        const size_t got = in_->read(window_.data() + at, kReadBytes);
        window_.resize(at + got);
        if (got == 0) {
          end_of_file();
          continue;
        }
      }
      cut();
    }
  }

  static constexpr size_t kReadBytes = size_t{1} << 20;

  // Finds the markers in the bytes not yet looked at.
  void cut() {
    const unsigned char* w = window_.data();
    size_t i = scanned_;
    const size_t n = window_.size();
    while (i < n && !stopped_) {
      if (ff_at_ == kNone) {
        const void* ff = std::memchr(w + i, 0xFF, n - i);
        if (!ff) {
          i = n;
          break;
        }
        i = static_cast<size_t>(static_cast<const unsigned char*>(ff) - w);
        ff_at_ = base_ + i;
        ++i;
        continue;
      }
      const unsigned char c = w[i++];
      if (c == 0xFF) continue;  // fill bytes before a marker
      const uint64_t marker_at = ff_at_;
      ff_at_ = kNone;
      if (c == 0) continue;     // a data byte 0xFF
      end_interval(marker_at, c, base_ + i);
    }
    scanned_ = i;
  }

  // The interval being cut ends before a marker at `at` (code c, the next
  // interval's data after `next`).
  void end_interval(uint64_t at, unsigned c, uint64_t next) {
    const int i = found_;
    Interval& v = intervals_.back();
    v.end = at;
    ++found_;
    const bool last = i == l_.intervals - 1;
    const bool in_order = c == static_cast<unsigned>(JPEG_RST0 + (i & 7));
    if (last || in_order) valid_ = found_;
    if (last || !in_order) {
      stopped_ = true;
      return;
    }
    Interval after;
    after.begin = next;
    intervals_.push_back(after);
  }

  void end_of_file() {
    stopped_ = true;
    if (in_->failed()) return;
    Interval& v = intervals_.back();
    v.end = ff_at_ != kNone ? ff_at_ : window_end();
    v.at_eof = true;
    ++found_;
    if (found_ == l_.intervals) valid_ = found_;
  }

  static constexpr uint64_t kNone = ~uint64_t{0};

  j_decompress_ptr cinfo_;  // the reader's, for its tables
  JpegSamples samples_;
  J_COLOR_SPACE stored_, out_space_;
  ByteInput* in_;
  Layout l_;
  size_t row_bytes_ = 0;
  int per_slice_ = 1;
  int slices_ = 0;
  int in_flight_ = 2;
  int made_ = 0;

  // The data from base_ on, looked at up to scanned_.
  std::vector<unsigned char> window_;
  uint64_t base_ = 0;
  size_t scanned_ = 0;
  uint64_t ff_at_ = kNone;  // where the run of 0xFF bytes being looked at starts
  std::vector<Interval> intervals_;  // those found, and the one being cut
  int found_ = 0, valid_ = 0;
  bool stopped_ = false;

  std::unique_ptr<Slice> current_;
  int taken_ = 0;
  std::unique_ptr<StreamDecoder> single_;
  std::vector<unsigned char> single_head_;

  std::vector<StreamDecoder> decoders_;
  // Last: its threads stop before the members they use go.
  std::unique_ptr<OrderedJobs<Slice>> jobs_;
};

JpegSlices::JpegSlices(j_decompress_ptr cinfo, const JpegSamples& samples,
                       const unsigned char* buffered, size_t n, ByteInput* in, int threads)
    : impl_(new Impl(cinfo, samples, buffered, n, in, threads)) {}

JpegSlices::~JpegSlices() = default;

bool JpegSlices::read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                           std::string* reason) {
  return impl_->read_rows(dst, stride, count, reason);
}

}  // namespace engine
}  // namespace kelvo
