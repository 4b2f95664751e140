// WebP files through libwebp, lossy and lossless, still and animated.
//
// Reading: the file (its RIFF size, never more of a stream) is read into
// memory and the picture decoded whole into 8-bit RGB, or RGBA where the
// file has alpha, the colour channels as stored. An animation is decoded
// frame by frame by libwebp's animation decoder into whole canvases, each
// frame's disposal and blending applied. Pictures whose decoding would take
// more than the reader's memory limit are refused from the header.
//
// Writing: lossy at a quality, or lossless. libwebp encodes a whole picture
// at once: the rows are gathered first, so a WebP output is bounded by the
// format's own size limit (16383 pixels a side). Frames go through libwebp's
// animation encoder, with their durations and the loop count.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "byte_output.h"
#include "formats.h"

namespace kelvo {
namespace engine {
namespace {

// ---- Reading.

const char* status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "the file ends before its picture does";
    default: return "cannot decode";
  }
}

uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The ICCP, EXIF and "XMP " chunks of an extended file (one that starts with
// VP8X), each the first of its kind, within the file's bytes.
void read_chunks(const std::vector<unsigned char>& file, Metadata* m) {
  if (file.size() < 30 || std::memcmp(file.data() + 12, "VP8X", 4) != 0) return;
  bool icc = false, exif = false, xmp = false;
  for (size_t at = 12; at + 8 <= file.size();) {
    const unsigned char* p = file.data() + at;
    const uint64_t size = le32(p + 4);
    if (at + 8 + size > file.size()) break;  // cut: what it held is dropped
    const std::string data(reinterpret_cast<const char*>(p + 8), static_cast<size_t>(size));
    if (std::memcmp(p, "ICCP", 4) == 0 && !icc) {
      icc = true;
      m->set_icc(data);
    } else if (std::memcmp(p, "EXIF", 4) == 0 && !exif) {
      exif = true;
      m->set_exif(data);
    } else if (std::memcmp(p, "XMP ", 4) == 0 && !xmp) {
      xmp = true;
      m->set_xmp(data);
    }
    at += 8 + static_cast<size_t>(size) + (size & 1);
  }
}

class WebpReader : public FileReader {
 public:
  explicit WebpReader(std::unique_ptr<ByteInput> in) : in_(std::move(in)) {
    WebPInitDecoderConfig(&config_);
  }
  ~WebpReader() override {
    WebPFreeDecBuffer(&config_.output);
    if (anim_) WebPAnimDecoderDelete(anim_);
  }
  bool open(std::string* reason);
  int width() const override { return width_; }
  int height() const override { return height_; }
  int channels() const override { return alpha_ ? kRgba : kRgb; }
  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override {
    if (count < 0 || next_row_ + count > height_) {
      *reason = "WebP: rows past the picture's end asked for";
      return false;
    }
    const size_t row = static_cast<size_t>(channels()) * static_cast<size_t>(width_);
    for (int i = 0; i < count; ++i, ++next_row_) {
      unsigned char* out = dst + i * stride;
      if (!anim_) {
        const WebPRGBABuffer& rgb = config_.output.u.RGBA;
        std::memcpy(out, rgb.rgba + static_cast<size_t>(rgb.stride) * next_row_, row);
        continue;
      }
      // The canvas is RGBA.
      const uint8_t* in = canvas_ + size_t{4} * width_ * next_row_;
      if (alpha_) {
        std::memcpy(out, in, row);
      } else {
        for (int x = 0; x < width_; ++x) std::memcpy(out + 3 * x, in + 4 * x, 3);
      }
    }
    return true;
  }
  FileFacts facts() const override { return facts_; }
  Pictures pictures() const override { return anim_ ? Pictures::kFrames : Pictures::kOne; }
  int picture_count() const override { return anim_ ? frames_ : 1; }
  bool next_picture(std::string* reason) override {
    reason->clear();
    if (!anim_ || !WebPAnimDecoderHasMoreFrames(anim_)) return false;
    return next_frame(reason);
  }
  int duration_ms() const override { return anim_ ? duration_ : 0; }
  int loop_count() const override { return loop_; }

 private:
  bool open_animation(std::string* reason);
  // The next frame's canvas. False after *reason.
  bool next_frame(std::string* reason) {
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(anim_, &canvas_, &timestamp)) {
      *reason = "WebP: cannot decode a frame";
      return false;
    }
    duration_ = timestamp - timestamp_;
    timestamp_ = timestamp;
    next_row_ = 0;
    return true;
  }

  std::unique_ptr<ByteInput> in_;
  int width_ = 0, height_ = 0, next_row_ = 0;
  bool alpha_ = false;
  // An animation: its decoder over the file's bytes, the current frame's
  // canvas (libwebp's), its time on screen, where it ends, the frame count.
  std::vector<unsigned char> file_;
  WebPAnimDecoder* anim_ = nullptr;
  uint8_t* canvas_ = nullptr;
  int duration_ = 0, timestamp_ = 0, frames_ = 1, loop_ = 0;
  // The decoded picture, in memory that libwebp allocates (and touches only
  // as it decodes).
  WebPDecoderConfig config_;
  FileFacts facts_;
};

// What libwebp allocates to decode a whole picture into 8-bit RGB: the RGB,
// and for a lossless picture the ARGB it decodes into first (4 bytes a
// pixel); a lossy picture's alpha plane is decoded too (a byte a pixel, and
// as much again while a losslessly compressed one is unpacked).
uint64_t decode_bytes(const WebPBitstreamFeatures& f) {
  const uint64_t pixels = uint64_t(f.width) * uint64_t(f.height);
  const uint64_t per_pixel = (f.has_alpha ? 4 : 3) + (f.format == 2 ? 4 : f.has_alpha ? 2 : 0);
  return pixels * per_pixel;
}

bool WebpReader::open(std::string* reason) {
  size_t have = 0;
  const unsigned char* head = in_->peek(12, &have);
  if (have < 12) {
    *reason = "WebP: the file ends before its picture does";
    return false;
  }
  const uint64_t riff = uint64_t{head[4]} | uint64_t{head[5]} << 8 | uint64_t{head[6]} << 16 |
                        uint64_t{head[7]} << 24;
  const uint64_t total = riff + 8;
  // Read in steps, so that a RIFF size far beyond the file costs nothing.
  std::vector<unsigned char> file;
  while (file.size() < total) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(total - file.size(), 1u << 20));
    const size_t at = file.size();
    file.resize(at + step);
    const size_t got = in_->read(file.data() + at, step);
    file.resize(at + got);
    if (got < step) break;
  }
  if (in_->failed()) {
    *reason = in_->error_reason();
    return false;
  }
  WebPBitstreamFeatures& features = config_.input;
  VP8StatusCode status = WebPGetFeatures(file.data(), file.size(), &features);
  if (status == VP8_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
  if (status != VP8_STATUS_OK) {
    *reason = std::string("WebP: ") + status_text(status);
    return false;
  }
  if (features.width <= 0 || features.height <= 0) {
    *reason = "WebP: a picture of " + std::to_string(features.width) + " x " +
              std::to_string(features.height) + " is empty";
    return false;
  }
  alpha_ = features.has_alpha != 0;
  if (features.has_animation) {
    file_ = std::move(file);
    return open_animation(reason);
  }
  if (!within_memory_limit("WebP", decode_bytes(features), reason)) return false;
  width_ = features.width;
  height_ = features.height;
  config_.output.colorspace = alpha_ ? MODE_RGBA : MODE_RGB;
  status = WebPDecode(file.data(), file.size(), &config_);
  if (status == VP8_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
  if (status != VP8_STATUS_OK) {
    *reason = std::string("WebP: ") + status_text(status);
    return false;
  }
  facts_.format = std::string("WebP, ") +
                  (features.format == 2 ? "lossless" : features.format == 1 ? "lossy" : "mixed") +
                  (features.has_alpha ? ", 8-bit RGB and alpha" : ", 8-bit RGB");
  facts_.lines.emplace_back("maximum value", "255");
  read_chunks(file, &metadata_);
  for (auto& line : metadata_.facts()) facts_.lines.push_back(std::move(line));
  return true;
}

// An animation: its canvas size, frame count and loop count, and its first
// frame. The decoder holds the canvas and the one before it as RGBA.
bool WebpReader::open_animation(std::string* reason) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) {
    *reason = "WebP: the library does not match its headers";
    return false;
  }
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPData data = {file_.data(), file_.size()};
  WebPAnimInfo info;
  {
    // The canvas's size first, from the file's header: the memory it takes.
    WebPDemuxer* demux = WebPDemux(&data);
    if (!demux) {
      *reason = "WebP: cannot read the animation";
      return false;
    }
    const uint64_t w = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
    const uint64_t h = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    WebPDemuxDelete(demux);
    if (!within_memory_limit("WebP", w * h * 4 * 3, reason)) return false;
  }
  anim_ = WebPAnimDecoderNew(&data, &options);
  if (!anim_ || !WebPAnimDecoderGetInfo(anim_, &info) || info.frame_count < 1) {
    *reason = "WebP: cannot read the animation";
    return false;
  }
  width_ = static_cast<int>(info.canvas_width);
  height_ = static_cast<int>(info.canvas_height);
  frames_ = static_cast<int>(info.frame_count);
  loop_ = static_cast<int>(info.loop_count);
  facts_.format = std::string("WebP, animation") +
                  (alpha_ ? ", 8-bit RGB and alpha" : ", 8-bit RGB");
  facts_.lines.emplace_back("maximum value", "255");
  facts_.lines.emplace_back("frames", std::to_string(frames_));
  facts_.lines.emplace_back("loop count", loop_count_text(info.loop_count));
  read_chunks(file_, &metadata_);
  for (auto& line : metadata_.facts()) facts_.lines.push_back(std::move(line));
  return next_frame(reason);
}

}  // namespace

bool is_webp_signature(const unsigned char* b, size_t n) {
  return n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0;
}

std::unique_ptr<FileReader> open_webp_reader(std::unique_ptr<ByteInput> in,
                                             const ReadOptions& options, Failure* failure) {
  return open_file_reader<WebpReader>(std::move(in), options, failure);
}

namespace {

// ---- Writing.

const char* encode_error(WebPEncodingError e) {
  switch (e) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION:
      return "a WebP picture holds 1 to 16383 pixels a side";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW:
      return "the picture is too large for one WebP partition";
    case VP8_ENC_ERROR_FILE_TOO_BIG:
      return "the file would be larger than 4 GiB";
    case VP8_ENC_ERROR_BAD_WRITE:
      return "";  // the output's own reason
    default:
      return "the encoder failed";
  }
}

int write_out(const uint8_t* data, size_t n, const WebPPicture* picture) {
  return static_cast<ByteOutput*>(picture->custom_ptr)->write(data, n) ? 1 : 0;
}

class WebpWriter : public RowWriter {
 public:
  WebpWriter(int fd, const WriteOptions& options)
      : out_(fd), options_(options), channels_(options.channels) {
    exif_ = options_.metadata.exif_to_write();
  }
  ~WebpWriter() override {
    if (anim_) WebPAnimEncoderDelete(anim_);
  }

  int channels() const override { return channels_; }
  bool holds_pictures() const override { return true; }
  // Frames: their channels and durations. The first frame is held until a
  // second one comes, so that a lone picture is written as a still.
  bool set_picture(const PictureInfo& picture, std::string* reason) override {
    if (picture.channels != kRgb && picture.channels != kRgba) {
      *reason = "WebP: a WebP holds RGB or RGBA rows";
      return false;
    }
    if (pictures_ > 0 && !add_frame(reason)) return false;
    ++pictures_;
    channels_ = picture.channels;
    duration_ = picture.duration_ms;
    return true;
  }

  bool begin(int width, int height, std::string* reason) override {
    if (width <= 0 || height <= 0 || width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) {
      *reason = std::string("WebP: cannot write: ") + encode_error(VP8_ENC_ERROR_BAD_DIMENSION);
      return false;
    }
    if (anim_ && (width != width_ || height != height_)) {
      *reason = "WebP: cannot write: the frames of an animation share one size";
      return false;
    }
    width_ = width;
    height_ = height;
    rows_ = 0;
    rgb_.clear();
    rgb_.reserve(static_cast<size_t>(width) * height * channels_);
    return true;
  }

  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) override {
    if (count > height_ - rows_) {
      *reason = "WebP: cannot write: more rows than the picture has";
      return false;
    }
    const size_t row = static_cast<size_t>(width_) * channels_;
    for (int i = 0; i < count; ++i) rgb_.insert(rgb_.end(), src + i * stride, src + i * stride + row);
    rows_ += count;
    return true;
  }

  bool finish(std::string* reason) override {
    if (rows_ != height_) {
      *reason = "WebP: cannot write: the picture has rows missing";
      return false;
    }
    if (anim_) return finish_animation(reason);
    WebPConfig config;
    WebPPicture picture;
    if (!set_up(&config, &picture, reason)) return false;
    // With metadata the encoded picture is wrapped in an extended file
    // afterwards, so it is kept in memory first.
    const bool extended = !options_.metadata.icc.empty() || !exif_.empty() ||
                          !options_.metadata.xmp.empty();
    WebPMemoryWriter memory;
    WebPMemoryWriterInit(&memory);
    picture.writer = extended ? WebPMemoryWrite : write_out;
    picture.custom_ptr = extended ? static_cast<void*>(&memory) : &out_;
    bool ok = import_rows(&picture);
    std::vector<unsigned char>().swap(rgb_);
    ok = ok && WebPEncode(&config, &picture) != 0;
    const WebPEncodingError error = picture.error_code;
    WebPPictureFree(&picture);
    if (ok && extended) ok = write_extended(memory.mem, memory.size);
    WebPMemoryWriterClear(&memory);
    if (!ok && (error == VP8_ENC_ERROR_OUT_OF_MEMORY || error == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY)) {
      throw std::bad_alloc();
    }
    if (!ok || !out_.flush()) {
      const std::string why = ok ? "" : encode_error(error);
      *reason = why.empty() ? "WebP: " + out_.error_reason() : "WebP: cannot write: " + why;
      return false;
    }
    return true;
  }

 private:
  bool set_up(WebPConfig* config, WebPPicture* picture, std::string* reason) const {
    if (!WebPConfigInit(config) || !WebPPictureInit(picture)) {
      *reason = "WebP: cannot write: the library does not match its headers";
      return false;
    }
    config->quality = static_cast<float>(options_.quality);
    config->lossless = options_.lossless ? 1 : 0;
    // libwebp's own threads, for the parts of the work it can share out.
    config->thread_level = options_.threads == 1 ? 0 : 1;
    // Lossless keeps the colours exactly, also where they cannot be seen.
    if (options_.lossless) config->exact = 1;
    picture->use_argb = options_.lossless || anim_ ? 1 : 0;
    picture->width = width_;
    picture->height = height_;
    return true;
  }

  bool import_rows(WebPPicture* picture) {
    const int stride = width_ * channels_;
    return (channels_ == kRgba ? WebPPictureImportRGBA(picture, rgb_.data(), stride)
                               : WebPPictureImportRGB(picture, rgb_.data(), stride)) != 0;
  }

  // The frame gathered so far into the animation encoder, which starts
  // with the first.
  bool add_frame(std::string* reason) {
    if (rows_ != height_) {
      *reason = "WebP: cannot write: the picture has rows missing";
      return false;
    }
    if (!anim_) {
      WebPAnimEncoderOptions options;
      if (!WebPAnimEncoderOptionsInit(&options)) {
        *reason = "WebP: cannot write: the library does not match its headers";
        return false;
      }
      options.anim_params.loop_count = options_.loop_count;
      options.allow_mixed = 0;
      anim_ = WebPAnimEncoderNew(width_, height_, &options);
      if (!anim_) {
        *reason = "WebP: cannot write: out of memory";
        return false;
      }
    }
    WebPConfig config;
    WebPPicture picture;
    if (!set_up(&config, &picture, reason)) return false;
    bool ok = import_rows(&picture) &&
              WebPAnimEncoderAdd(anim_, &picture, timestamp_, &config) != 0;
    WebPPictureFree(&picture);
    if (!ok) {
      *reason = std::string("WebP: cannot write: ") + WebPAnimEncoderGetError(anim_);
      return false;
    }
    timestamp_ += duration_;
    return true;
  }

  // The last frame, the animation put together, with the profile, EXIF and
  // XMP chunks where there are any.
  bool finish_animation(std::string* reason) {
    if (!add_frame(reason)) return false;
    WebPData data;
    WebPDataInit(&data);
    if (!WebPAnimEncoderAdd(anim_, nullptr, timestamp_, nullptr) ||
        !WebPAnimEncoderAssemble(anim_, &data)) {
      *reason = std::string("WebP: cannot write: ") + WebPAnimEncoderGetError(anim_);
      return false;
    }
    const Metadata& m = options_.metadata;
    if (!m.icc.empty() || !exif_.empty() || !m.xmp.empty()) {
      WebPMux* mux = WebPMuxCreate(&data, 1);
      bool ok = mux != nullptr;
      const auto put = [&](const char* fourcc, const std::string& d) {
        if (d.empty() || !ok) return;
        const WebPData chunk = {reinterpret_cast<const uint8_t*>(d.data()), d.size()};
        ok = WebPMuxSetChunk(mux, fourcc, &chunk, 1) == WEBP_MUX_OK;
      };
      put("ICCP", m.icc);
      put("EXIF", exif_);
      put("XMP ", m.xmp);
      WebPData assembled;
      WebPDataInit(&assembled);
      ok = ok && WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
      if (mux) WebPMuxDelete(mux);
      if (ok) {
        WebPDataClear(&data);
        data = assembled;
      }
    }
    const bool ok = out_.write(data.bytes, data.size) && out_.flush();
    WebPDataClear(&data);
    if (!ok) *reason = "WebP: " + out_.error_reason();
    return ok;
  }

  // RIFF, VP8X with its flags and the canvas size, ICCP, the encoder's
  // picture chunks, EXIF, "XMP ": the order decoders expect.
  bool write_extended(const uint8_t* encoded, size_t n) {
    if (n < 12) return out_.write(encoded, n);
    const Metadata& m = options_.metadata;
    // The encoder's own chunks; an extended header of its own (alpha) is
    // replaced, its alpha flag kept.
    const uint8_t* body = encoded + 12;
    size_t body_bytes = n - 12;
    unsigned char flags = 0;
    if (body_bytes >= 18 && std::memcmp(body, "VP8X", 4) == 0) {
      flags = body[8] & 0x10;
      body += 18;
      body_bytes -= 18;
    }
    const auto put32 = [](std::string* s, uint64_t v) {
      for (int i = 0; i < 4; ++i) *s += static_cast<char>(v >> (8 * i));
    };
    const auto chunk_bytes = [](const std::string& d) {
      return d.empty() ? 0 : 8 + d.size() + (d.size() & 1);
    };
    const auto append_chunk = [&](std::string* s, const char* fourcc, const std::string& d) {
      if (d.empty()) return;
      s->append(fourcc, 4);
      put32(s, d.size());
      *s += d;
      if (d.size() & 1) *s += '\0';
    };
    if (!m.icc.empty()) flags |= 0x20;
    if (!exif_.empty()) flags |= 0x08;
    if (!m.xmp.empty()) flags |= 0x04;
    const uint64_t total =
        4 + 18 + chunk_bytes(m.icc) + body_bytes + chunk_bytes(exif_) + chunk_bytes(m.xmp);
    if (total > 0xFFFFFFF0u) return false;
    std::string head = "RIFF";
    put32(&head, total);
    head += "WEBPVP8X";
    put32(&head, 10);
    head += static_cast<char>(flags);
    head.append(3, '\0');
    for (int v : {width_ - 1, height_ - 1}) {
      for (int i = 0; i < 3; ++i) head += static_cast<char>(v >> (8 * i));
    }
    append_chunk(&head, "ICCP", m.icc);
    std::string tail;
    append_chunk(&tail, "EXIF", exif_);
    append_chunk(&tail, "XMP ", m.xmp);
    return out_.write(head.data(), head.size()) && out_.write(body, body_bytes) &&
           out_.write(tail.data(), tail.size());
  }

  ByteOutput out_;
  WriteOptions options_;
  std::string exif_;
  int channels_;
  int pictures_ = 0;  // set_picture calls
  int duration_ = 0;  // of the frame being gathered
  int timestamp_ = 0;  // where it starts
  WebPAnimEncoder* anim_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int rows_ = 0;
  std::vector<unsigned char> rgb_;
};

}  // namespace

std::unique_ptr<RowWriter> open_webp_writer(int fd, const WriteOptions& options,
                                            std::string* reason) {
  if (options.quality < 1 || options.quality > 100) {
    *reason = "WebP: the quality must be 1 to 100";
    return nullptr;
  }
  if (options.channels != kRgb && options.channels != kRgba) {
    *reason = "WebP: a WebP holds RGB or RGBA rows";
    return nullptr;
  }
  return std::unique_ptr<RowWriter>(new WebpWriter(fd, options));
}

namespace {
std::string webp_library_version() {
  const int v = WebPGetDecoderVersion();
  return std::to_string(v >> 16 & 0xFF) + "." + std::to_string(v >> 8 & 0xFF) + "." +
         std::to_string(v & 0xFF);
}
}  // namespace

extern const FormatEntry kWebpFormat = {
    Format::kWebp, "webp", "WebP", nullptr, {".webp", nullptr},
    is_webp_signature, open_webp_reader, open_webp_writer,
    kTakesQuality | kTakesLossless,
    kHoldsAlpha | kHoldsFrames,
    kKeepsIcc | kKeepsExif | kKeepsXmp | kKeepsOrientation,
    false, "libwebp", webp_library_version};

}  // namespace engine
}  // namespace kelvo
