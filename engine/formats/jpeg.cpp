// JPEG files through libjpeg-turbo's libjpeg API.
//
// Reading: with the library's default decoding (accurate integer DCT, fancy
// upsampling), so that the pixels are those djpeg and other libjpeg-turbo
// programs decode. Every error, and the warnings that mean the data ended
// before the picture did, end the read with the decoder's message; other
// warnings are dropped. A baseline picture whose restart intervals are whole
// MCU rows is decoded on the run's threads, interval by interval, to the same
// pixels and verdicts (jpeg_slices.h).
//
// Writing: baseline JPEG, its strips encoded on many threads. The picture is
// cut into strips of whole MCU rows. Each strip is encoded on a worker by
// its own compressor as a picture of its own, with the same settings
// (quality, sampling, the standard Huffman tables); the strips'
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
// libjpeg's error handler, which prints and exits, is replaced by one that
// keeps the message and jumps back into the call that failed. The functions
// that call libjpeg under setjmp hold nothing with a destructor in their
// frames.
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "byte_output.h"
#include "engine.h"
#include "formats.h"
#include "jpeg_slices.h"
#include "ordered_jobs.h"

namespace kelvo {
namespace engine {
namespace {

// ---- Reading.

constexpr size_t kInputChunk = 64 * 1024;
// COM markers kept, at most: as much as any block (the writer splits a
// longer comment into many markers, and reads it back whole).
constexpr size_t kCommentBytes = kMaxMetadataBlock;

struct Decoder : JpegDecodeTrap {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  jpeg_source_mgr src;
  // COM markers: at most kCommentBytes of them are kept, so that a stream
  // of comments cannot grow memory.
  std::vector<std::string> comments;
  size_t comment_bytes = 0;
  // The APP1 and APP2 blocks kept: the first EXIF and XMP, and the ICC
  // profile's chunks by their number (1 to 255), within kMaxMetadataBlock.
  std::vector<unsigned char> segment;
  std::string exif, xmp;
  bool saw_exif = false, saw_xmp = false;
  // APP13 Photoshop blocks: their resources, joined (a long block spans
  // several markers), within kMaxMetadataBlock.
  std::string iptc;
  bool iptc_bad = false;
  std::vector<std::string> icc_chunks;
  int icc_count = 0;
  size_t icc_bytes = 0;
  bool icc_bad = false;
  ByteInput* in = nullptr;
  std::vector<unsigned char> chunk;
  // A Huffman-coded picture in one scan is decoded as its rows are asked
  // for, so the end of the file may come after the last row's data but
  // before the EOI marker: a marker is then put in its place, as libjpeg's
  // own sources do, and any warning after it (data missing for a row) fails
  // the read (ended). Elsewhere the end of the file always fails: a picture in
  // several scans is read whole first and a missing scan is not warned of,
  // and the arithmetic decoder reads zeros past the end without a warning.
  bool single_scan = false;
};

Decoder* decoder_of(j_common_ptr cinfo) { return static_cast<Decoder*>(jpeg_trap_of(cinfo)); }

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
      jpeg_decode_failed(reinterpret_cast<j_common_ptr>(cinfo));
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

// Reads the data of the marker that starts, keeping its first keep bytes
// in d->segment; the rest is skipped.
void read_segment(j_decompress_ptr cinfo, size_t keep) {
  Decoder* d = decoder_of(reinterpret_cast<j_common_ptr>(cinfo));
  const int hi = next_byte(cinfo);
  const int lo = next_byte(cinfo);
  size_t length = static_cast<size_t>(std::max(((hi << 8) | lo) - 2, 0));
  d->segment.clear();
  jpeg_source_mgr* src = cinfo->src;
  while (length > 0) {
    if (src->bytes_in_buffer == 0) (*src->fill_input_buffer)(cinfo);  // fails by longjmp
    const size_t n = std::min(length, src->bytes_in_buffer);
    const size_t kept = std::min(n, keep - std::min(keep, d->segment.size()));
    d->segment.insert(d->segment.end(), src->next_input_byte, src->next_input_byte + kept);
    src->next_input_byte += n;
    src->bytes_in_buffer -= n;
    length -= n;
  }
}

bool starts_with(const std::vector<unsigned char>& s, const char* sig, size_t n) {
  return s.size() >= n && std::memcmp(s.data(), sig, n) == 0;
}

constexpr char kExifSignature[] = "Exif\0";           // and a second NUL
constexpr char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";  // and a NUL
constexpr char kIccSignature[] = "ICC_PROFILE";      // and a NUL, number, count

// Reads a COM marker, keeping what fits within kCommentBytes.
boolean read_comment(j_decompress_ptr cinfo) {
  Decoder* d = decoder_of(reinterpret_cast<j_common_ptr>(cinfo));
  read_segment(cinfo, kCommentBytes - d->comment_bytes);
  if (d->comment_bytes < kCommentBytes) {
    d->comments.emplace_back(d->segment.begin(), d->segment.end());
    d->comment_bytes += d->segment.size();
  }
  return TRUE;
}

// APP1: EXIF or XMP; only the first of each is kept.
boolean read_app1(j_decompress_ptr cinfo) {
  Decoder* d = decoder_of(reinterpret_cast<j_common_ptr>(cinfo));
  read_segment(cinfo, 65535);
  const std::vector<unsigned char>& s = d->segment;
  if (starts_with(s, kExifSignature, 6) && !d->saw_exif) {
    d->saw_exif = true;
    d->exif.assign(s.begin() + 6, s.end());
  } else if (starts_with(s, kXmpSignature, sizeof kXmpSignature) && !d->saw_xmp) {
    d->saw_xmp = true;
    d->xmp.assign(s.begin() + sizeof kXmpSignature, s.end());
  }
  return TRUE;
}

constexpr char kPhotoshopSignature[] = "Photoshop 3.0";  // and a NUL

// APP13: Photoshop's image resources (IPTC among them); the resources of
// every such marker, in order, make one block.
boolean read_app13(j_decompress_ptr cinfo) {
  Decoder* d = decoder_of(reinterpret_cast<j_common_ptr>(cinfo));
  read_segment(cinfo, 65535);
  const std::vector<unsigned char>& s = d->segment;
  if (!starts_with(s, kPhotoshopSignature, sizeof kPhotoshopSignature)) return TRUE;
  if (d->iptc.size() + s.size() > kMaxMetadataBlock) {
    d->iptc_bad = true;
    return TRUE;
  }
  d->iptc.append(s.begin() + sizeof kPhotoshopSignature, s.end());
  return TRUE;
}

// APP2: a chunk of the ICC profile. Chunks that disagree on the count, come
// twice or grow past the bound make the profile malformed.
boolean read_app2(j_decompress_ptr cinfo) {
  Decoder* d = decoder_of(reinterpret_cast<j_common_ptr>(cinfo));
  read_segment(cinfo, 65535);
  const std::vector<unsigned char>& s = d->segment;
  constexpr size_t head = sizeof kIccSignature + 2;
  if (!starts_with(s, kIccSignature, sizeof kIccSignature) || s.size() < head) return TRUE;
  const int number = s[head - 2], count = s[head - 1];
  if (d->icc_count == 0) {
    d->icc_count = count;
    d->icc_chunks.assign(static_cast<size_t>(count) + 1, std::string());
  }
  d->icc_bytes += s.size() - head;
  // After the header the profile has been put together and its chunks let
  // go: a chunk between later scans has no place.
  if (count == 0 || count != d->icc_count || number < 1 || number > count ||
      static_cast<size_t>(number) >= d->icc_chunks.size() || !d->icc_chunks[static_cast<size_t>(number)].empty() || s.size() == head ||
      d->icc_bytes > kMaxMetadataBlock) {
    d->icc_bad = true;
    return TRUE;
  }
  d->icc_chunks[static_cast<size_t>(number)].assign(s.begin() + head, s.end());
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

// A picture in several scans is decoded whole, as DCT coefficients: libjpeg
// holds every component's blocks (64 coefficients of 2 bytes each), padded
// to whole MCUs, from the first scan to the last. The header has given the
// components' sizes in blocks.
uint64_t coefficient_bytes(j_decompress_ptr cinfo) {
  uint64_t bytes = 0;
  for (int c = 0; c < cinfo->num_components; ++c) {
    const jpeg_component_info& comp = cinfo->comp_info[c];
    const uint64_t h = static_cast<uint64_t>(comp.h_samp_factor);
    const uint64_t v = static_cast<uint64_t>(comp.v_samp_factor);
    const uint64_t across = (comp.width_in_blocks + h - 1) / h * h;
    const uint64_t down = (comp.height_in_blocks + v - 1) / v * v;
    bytes += across * down * sizeof(JBLOCK);
  }
  return bytes;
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
  int channels() const override { return samples_.components == 1 ? kGrey : kRgb; }
  int height() const override { return static_cast<int>(d_.cinfo.output_height); }
  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override;
  FileFacts facts() const override { return facts_; }
  void use_threads(int threads) override { threads_ = threads; }

 private:
  // After libjpeg's jump back: an allocation that failed is thrown as such,
  // out of libjpeg's frames.
  bool fail(std::string* reason) {
    failed_ = true;
    if (d_.out_of_memory) throw std::bad_alloc();
    *reason = "JPEG: " + d_.message;
    return false;
  }
  void describe();
  void keep_metadata();

  std::unique_ptr<ByteInput> in_;
  Decoder d_;
  bool created_ = false;
  bool failed_ = false;
  JpegSamples samples_;
  std::vector<unsigned char> row_;
  FileFacts facts_;
  int threads_ = 1;
  bool started_ = false;  // a row asked for
  std::unique_ptr<JpegSlices> slices_;
  int slice_rows_ = 0;    // the rows the slices gave
};

bool JpegReader::open(std::string* reason) {
  j_decompress_ptr cinfo = &d_.cinfo;
  std::memset(cinfo, 0, sizeof *cinfo);
  jpeg_decode_hooks(cinfo, &d_.err, &d_);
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
  jpeg_set_marker_processor(cinfo, JPEG_APP0 + 1, read_app1);
  jpeg_set_marker_processor(cinfo, JPEG_APP0 + 2, read_app2);
  jpeg_set_marker_processor(cinfo, JPEG_APP0 + 13, read_app13);
  jpeg_read_header(cinfo, TRUE);
  keep_metadata();

  const J_COLOR_SPACE stored = cinfo->jpeg_color_space;
  switch (stored) {
    case JCS_GRAYSCALE:
      cinfo->out_color_space = JCS_GRAYSCALE;
      samples_.components = 1;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo->out_color_space = JCS_CMYK;
      samples_.components = 4;
      samples_.inverted_cmyk = cinfo->saw_Adobe_marker;
      break;
    default:
      cinfo->out_color_space = JCS_RGB;
      samples_.components = 3;
      break;
  }
  const bool whole = jpeg_has_multiple_scans(cinfo);
  d_.single_scan = !whole && !cinfo->arith_code;
  if (whole && !within_memory_limit("JPEG", coefficient_bytes(cinfo), reason)) {
    failed_ = true;
    return false;
  }

  describe();
  jpeg_start_decompress(cinfo);
  if (samples_.components == 4) row_.resize(size_t{cinfo->output_width} * 4);
  return true;
}

void JpegReader::describe() {
  j_decompress_ptr cinfo = &d_.cinfo;
  const J_COLOR_SPACE stored = cinfo->jpeg_color_space;
  facts_.format = std::string("JPEG, ") + (cinfo->progressive_mode ? "progressive" :
                                           cinfo->arith_code ? "arithmetic" : "baseline") +
                  ", " + std::to_string(cinfo->data_precision) + "-bit " + colour_name(stored);
  if (samples_.inverted_cmyk) facts_.format += " (Adobe, inverted)";
  std::string sampling;
  for (int c = 0; c < cinfo->num_components; ++c) {
    const jpeg_component_info& comp = cinfo->comp_info[c];
    if (c) sampling += " ";
    sampling += std::to_string(comp.h_samp_factor) + "x" + std::to_string(comp.v_samp_factor);
  }
  facts_.lines.emplace_back("components", std::to_string(cinfo->num_components));
  facts_.lines.emplace_back("sampling", sampling);
  if (cinfo->restart_interval > 0) {
    facts_.lines.emplace_back("restart interval", std::to_string(cinfo->restart_interval) + " MCUs");
  }
  facts_.lines.emplace_back("maximum value", "255");
  for (const std::string& c : d_.comments) facts_.lines.emplace_back("comment", one_line(c));
  for (auto& line : metadata_.facts()) facts_.lines.push_back(std::move(line));
}

// The blocks read with the header, checked, into metadata_.
void JpegReader::keep_metadata() {
  j_decompress_ptr cinfo = &d_.cinfo;
  for (const std::string& c : d_.comments) metadata_.comment += c;
  if (d_.saw_exif) metadata_.set_exif(std::move(d_.exif));
  metadata_.set_xmp(std::move(d_.xmp));
  if (!d_.iptc.empty() && !d_.iptc_bad) metadata_.set_iptc(std::move(d_.iptc));
  std::string().swap(d_.iptc);
  if (d_.icc_count > 0 && !d_.icc_bad) {
    std::string icc;
    bool whole = true;
    for (int i = 1; i <= d_.icc_count; ++i) {
      whole = whole && !d_.icc_chunks[static_cast<size_t>(i)].empty();
      icc += d_.icc_chunks[static_cast<size_t>(i)];
    }
    if (whole) metadata_.set_icc(std::move(icc));
  }
  std::vector<std::string>().swap(d_.icc_chunks);
  // JFIF's density; 1:1 without a unit is libjpeg's default and says nothing.
  const unsigned unit = cinfo->density_unit;
  if (cinfo->saw_JFIF_marker && cinfo->X_density > 0 && cinfo->Y_density > 0 && unit <= 2 &&
      (unit != 0 || cinfo->X_density != cinfo->Y_density)) {
    static const ResolutionUnit kUnits[3] = {ResolutionUnit::kNone, ResolutionUnit::kInch,
                                             ResolutionUnit::kCentimetre};
    metadata_.resolution = {double(cinfo->X_density), double(cinfo->Y_density), kUnits[unit]};
  }
  // Cameras write JFIF without a unit and their dpi in EXIF.
  metadata_.take_exif_resolution();
}

bool JpegReader::read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                           std::string* reason) {
  if (failed_) {
    *reason = "JPEG: the decoder has already failed";
    return false;
  }
  j_decompress_ptr cinfo = &d_.cinfo;
  const long long read = slices_ ? slice_rows_ : static_cast<long long>(cinfo->output_scanline);
  if (count < 0 || read + count > static_cast<long long>(cinfo->output_height)) {
    *reason = "JPEG: rows past the picture's end asked for";
    return false;
  }
  if (!started_) {
    started_ = true;
    // Restart intervals on the run's threads, from the data after the
    // scan's header on (the decompressor has read no further).
    if (threads_ > 1 && JpegSlices::applies(cinfo)) {
      slices_.reset(new JpegSlices(cinfo, samples_, d_.src.next_input_byte, d_.src.bytes_in_buffer,
                                   in_.get(), threads_));
    }
  }
  if (slices_) {
    bool ok = false;
    try {
      ok = slices_->read_rows(dst, stride, count, &d_.message);
    } catch (...) {  // out of memory: the reader is done
      failed_ = true;
      throw;
    }
    if (!ok) return fail(reason);
    slice_rows_ += count;
    return true;
  }
  if (setjmp(d_.jump)) return fail(reason);
  int done = 0;
  while (done < count) {
    unsigned char* out = dst + done * stride;
    JDIMENSION got = 0;
    if (samples_.components != 4) {  // grey and RGB rows as libjpeg gives them
      JSAMPROW rows[16];
      const int n = count - done < 16 ? count - done : 16;
      for (int i = 0; i < n; ++i) rows[i] = dst + (done + i) * stride;
      got = jpeg_read_scanlines(cinfo, rows, static_cast<JDIMENSION>(n));
    } else {
      JSAMPROW row = row_.data();
      got = jpeg_read_scanlines(cinfo, &row, 1);
      if (got == 1) jpeg_samples_to_rows(samples_, row_.data(), out, cinfo->output_width);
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

bool is_jpeg_signature(const unsigned char* b, size_t n) {
  return n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

std::unique_ptr<FileReader> open_jpeg_reader(std::unique_ptr<ByteInput> in,
                                             const ReadOptions& options, Failure* failure) {
  return open_file_reader<JpegReader>(std::move(in), options, failure);
}

namespace {

// ---- Writing.

constexpr size_t kStripBytes = size_t{512} << 10;  // raw RGB per strip, about
constexpr int kMaxRestartInterval = 65535;          // MCUs, the DRI field's range

struct ErrorTrap {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool out_of_memory;
};

[[noreturn]] void on_write_error(j_common_ptr cinfo) {
  auto* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, trap->message);
  trap->out_of_memory = cinfo->err->msg_code == JERR_OUT_OF_MEMORY;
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

// The blocks the first strip carries behind its JFIF header, made ready
// before any worker starts.
struct Markers {
  std::string exif;  // the TIFF-structure block, without "Exif\0\0"
  std::string xmp;
  std::string icc;
  std::string iptc;  // Photoshop's resources, without "Photoshop 3.0\0"
  std::string comment;
  // JFIF's density: unit 0 (a ratio), 1 (per inch), 2 (per centimetre).
  bool has_density = false;
  unsigned char density_unit = 0;
  unsigned x_density = 1, y_density = 1;
};

// Largest data of one marker, its length field's two bytes off.
constexpr size_t kMaxMarkerData = 65533;

// What the blocks in m that have no place in a JPEG leave out, one line each
// to note (when note is set).
Markers markers_for(const Metadata& m, const std::function<void(const std::string&)>& note) {
  Markers k;
  const auto dropped = [&](const char* what, size_t bytes, const char* why) {
    if (note) note("JPEG: " + std::string(what) + " of " + std::to_string(bytes) + " bytes " + why + ": not written");
  };
  k.exif = m.exif_to_write();
  // One APP1 holds the block; a larger one (from PNG or WebP) has no place.
  if (k.exif.size() + 6 > kMaxMarkerData) {
    dropped("the EXIF block", k.exif.size(), "passes one JPEG marker");
    k.exif = m.orientation > 1 ? minimal_exif(m.orientation) : "";
  }
  if (m.xmp.size() + 29 <= kMaxMarkerData) {
    k.xmp = m.xmp;
  } else {
    dropped("the XMP packet", m.xmp.size(), "passes one JPEG marker");
  }
  if (m.iptc.size() + sizeof kPhotoshopSignature <= kMaxMarkerData) {
    k.iptc = m.iptc;
  } else {
    dropped("the IPTC block", m.iptc.size(), "passes one JPEG marker");
  }
  // At most 255 chunks of 65,519 bytes: a larger profile has no place.
  if (m.icc.size() <= size_t{255} * 65519) {
    k.icc = m.icc;
  } else {
    dropped("the ICC profile", m.icc.size(), "passes 255 JPEG markers");
  }
  k.comment = m.comment;
  const Resolution r = m.resolution.for_inch_or_centimetre();
  if (r.known() && r.unit != ResolutionUnit::kMetre && r.x < 65535.5 && r.y < 65535.5 &&
      r.x >= 0.5 && r.y >= 0.5) {
    k.has_density = true;
    k.density_unit = r.unit == ResolutionUnit::kInch ? 1 : r.unit == ResolutionUnit::kCentimetre ? 2 : 0;
    k.x_density = static_cast<unsigned>(std::lround(r.x));
    k.y_density = static_cast<unsigned>(std::lround(r.y));
  }
  return k;
}

struct Settings {
  int width = 0;
  int channels = kRgb;  // kGrey or kRgb
  int quality = 90;
  bool subsample = false;  // 4:2:0
  int restart_interval = 0;
  const Markers* markers = nullptr;
};

// APP1 EXIF and XMP, APP2 ICC_PROFILE chunks (libjpeg numbers them 1 to N,
// at most 65,519 bytes each) and COM, after the JFIF header.
void write_markers(j_compress_ptr cinfo, const Markers& k) {
  std::vector<unsigned char>& buf = *static_cast<std::vector<unsigned char>*>(cinfo->client_data);
  const auto app = [&](const char* sig, size_t sig_bytes, const std::string& data) {
    buf.assign(sig, sig + sig_bytes);
    buf.insert(buf.end(), data.begin(), data.end());
    jpeg_write_marker(cinfo, JPEG_APP0 + 1, buf.data(), static_cast<unsigned>(buf.size()));
  };
  if (!k.exif.empty()) app("Exif\0", 6, k.exif);
  if (!k.xmp.empty()) app("http://ns.adobe.com/xap/1.0/", 29, k.xmp);
  if (!k.iptc.empty()) {
    buf.assign(kPhotoshopSignature, kPhotoshopSignature + sizeof kPhotoshopSignature);
    buf.insert(buf.end(), k.iptc.begin(), k.iptc.end());
    jpeg_write_marker(cinfo, JPEG_APP0 + 13, buf.data(), static_cast<unsigned>(buf.size()));
  }
  if (!k.icc.empty()) {
    jpeg_write_icc_profile(cinfo, reinterpret_cast<const JOCTET*>(k.icc.data()),
                           static_cast<unsigned>(k.icc.size()));
  }
  for (size_t at = 0; at < k.comment.size(); at += kMaxMarkerData) {
    const size_t n = std::min(kMaxMarkerData, k.comment.size() - at);
    jpeg_write_marker(cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(k.comment.data() + at),
                      static_cast<unsigned>(n));
  }
}

// Encodes strip s as a picture of its own; its result or error in s. Keeps
// nothing that libjpeg's jump would skip a destructor of.
void compress_strip(const Settings& settings, Strip& s, jpeg_compress_struct* cinfo,
                    ErrorTrap* trap, VectorDest* dest, std::vector<unsigned char>* marker_buf) {
  s.file.clear();
  s.error.clear();
  cinfo->err = jpeg_std_error(&trap->mgr);
  trap->mgr.error_exit = on_write_error;
  trap->mgr.output_message = on_message;
  trap->out_of_memory = false;
  if (setjmp(trap->jump)) {
    s.error = trap->message;
    jpeg_destroy_compress(cinfo);
    // Handed to the writer's thread, out of libjpeg's frames.
    if (trap->out_of_memory) throw std::bad_alloc();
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
  const bool grey = settings.channels == kGrey;
  cinfo->input_components = grey ? 1 : 3;
  cinfo->in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, settings.quality, TRUE);
  const int luma = settings.subsample && !grey ? 2 : 1;
  cinfo->comp_info[0].h_samp_factor = cinfo->comp_info[0].v_samp_factor = luma;
  for (int c = 1; c < cinfo->num_components; ++c) {
    cinfo->comp_info[c].h_samp_factor = cinfo->comp_info[c].v_samp_factor = 1;
  }
  // Only the first strip's headers are kept: its restart interval is the
  // file's. Within a strip it never falls due.
  cinfo->restart_interval = s.first ? static_cast<unsigned>(settings.restart_interval) : 0;
  const Markers* markers = s.first ? settings.markers : nullptr;
  if (markers && markers->has_density) {
    cinfo->density_unit = markers->density_unit;
    cinfo->X_density = static_cast<UINT16>(markers->x_density);
    cinfo->Y_density = static_cast<UINT16>(markers->y_density);
  }
  jpeg_start_compress(cinfo, TRUE);
  if (markers) {
    cinfo->client_data = marker_buf;
    write_markers(cinfo, *markers);
  }
  const size_t row = static_cast<size_t>(settings.width) * settings.channels;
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
  JpegWriter(int fd, int threads, int quality, const Metadata& metadata, int channels,
             const std::function<void(const std::string&)>& note)
      : out_(fd),
        markers_(markers_for(metadata, note)),
        workers_(static_cast<size_t>(threads)),
        rows_("JPEG", threads,
              {[this](Strip& s, int worker) { encode(s, worker); },
               [this](Strip& s, std::string* reason) { return emit(s, reason); }, nullptr,
               nullptr}) {
    settings_.quality = quality;
    settings_.subsample = quality < 90 && channels != kGrey;
    settings_.markers = &markers_;
    settings_.channels = channels;
  }

  int channels() const override { return settings_.channels; }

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
    const size_t mcu_row_bytes = static_cast<size_t>(width) * settings_.channels * mcu;
    int mcu_rows = static_cast<int>(std::max<size_t>(1, kStripBytes / mcu_row_bytes));
    mcu_rows = std::max(1, std::min(mcu_rows, kMaxRestartInterval / mcus_per_row));
    const int strip_rows = mcu_rows * mcu;
    // One strip: no restart markers at all.
    settings_.restart_interval = strip_rows < height ? mcu_rows * mcus_per_row : 0;
    rows_.begin(height, static_cast<size_t>(width) * settings_.channels, strip_rows);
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
    std::vector<unsigned char> marker_buf;
  };

  void encode(Strip& s, int worker) {
    Worker& w = workers_[static_cast<size_t>(worker)];
    compress_strip(settings_, s, &w.cinfo, &w.trap, &w.dest, &w.marker_buf);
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
  Markers markers_;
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
  if (options.channels != kGrey && options.channels != kRgb) {
    *reason = "JPEG: a JPEG holds grey or RGB rows";
    return nullptr;
  }
  return std::unique_ptr<RowWriter>(new JpegWriter(
      fd, threads_for(options.threads), options.quality,
      options.metadata, options.channels, options.note));
}

namespace {
// libjpeg-turbo tells its version only as it was built: its header's.
std::string jpeg_library_version() {
  const int v = LIBJPEG_TURBO_VERSION_NUMBER;
  return std::to_string(v / 1000000) + "." + std::to_string(v / 1000 % 1000) + "." +
         std::to_string(v % 1000);
}
}  // namespace

extern const FormatEntry kJpegFormat = {
    Format::kJpeg, "jpeg", "JPEG", nullptr, {".jpg", ".jpeg", nullptr},
    is_jpeg_signature, open_jpeg_reader, open_jpeg_writer,
    kTakesQuality,
    kHoldsGrey,
    kKeepsIcc | kKeepsExif | kKeepsXmp | kKeepsComment | kKeepsIptc | kKeepsResolution |
        kKeepsOrientation,
    false, "libjpeg-turbo", jpeg_library_version};

}  // namespace engine
}  // namespace kelvo
