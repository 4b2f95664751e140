// WebP through libwebp, lossy at a quality or lossless. libwebp encodes a
// whole picture at once: the rows are gathered first, so a WebP output is
// bounded by the format's own size limit (16383 pixels a side).
#include <webp/encode.h>

#include <string>
#include <vector>

#include "byte_output.h"
#include "writers.h"

namespace kelvo {
namespace engine {
namespace {

// Gathers RGB rows in memory and turns them into one WebP stream on a file descriptor. A writer is
// used in order: begin fixes the size, write_rows packs rows until the height is reached, and
// finish encodes once. During the encode libwebp hands its output to write_out, which passes it to
// the writer's ByteOutput. Failures inside libwebp become text through encode_error, where an
// empty text means that the ByteOutput knows the reason.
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

// Returning 0 makes libwebp give up the encode with VP8_ENC_ERROR_BAD_WRITE.
int write_out(const uint8_t* data, size_t n, const WebPPicture* picture) {
  return static_cast<ByteOutput*>(picture->custom_ptr)->write(data, n) ? 1 : 0;
}

class WebpWriter : public RowWriter {
 public:
  WebpWriter(int fd, const WriteOptions& options) : out_(fd), options_(options) {}

  bool begin(int width, int height, std::string* reason) override {
    if (width <= 0 || height <= 0 || width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) {
      *reason = std::string("WebP: cannot write: ") + encode_error(VP8_ENC_ERROR_BAD_DIMENSION);
      return false;
    }
    width_ = width;
    height_ = height;
    // At the largest size this asks for 16383 * 16383 * 3 = 805,208,067 bytes.
    rgb_.reserve(static_cast<size_t>(width) * height * 3);
    return true;
  }

  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) override {
    // Checked before anything is appended, so a refused call leaves the gathered rows as they
    // were.
    if (count > height_ - rows_) {
      *reason = "WebP: cannot write: more rows than the picture has";
      return false;
    }
    const size_t row = static_cast<size_t>(width_) * 3;
    // Drops padding between rows: at width 5 and stride 16, 15 bytes are taken from offsets 0, 16,
    // 32.
    for (int i = 0; i < count; ++i) rgb_.insert(rgb_.end(), src + i * stride, src + i * stride + row);
    rows_ += count;
    return true;
  }

  bool finish(std::string* reason) override {
    // The import below reads height_ full rows, so fewer would take it past the end of rgb_.
    if (rows_ != height_) {
      *reason = "WebP: cannot write: the picture has rows missing";
      return false;
    }
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) {
      *reason = "WebP: cannot write: the library does not match its headers";
      return false;
    }
    // For lossless, libwebp reads this as effort, not as loss.
    config.quality = static_cast<float>(options_.quality);
    config.lossless = options_.lossless ? 1 : 0;
    // libwebp's own threads, for the parts of the work it can share out.
    config.thread_level = options_.threads == 1 ? 0 : 1;
    // Lossless keeps the colours exactly, also where they cannot be seen.
    if (options_.lossless) config.exact = 1;
    // Must be set before the import, which converts to ARGB or to YUV by it; YUV would already
    // lose colour.
    picture.use_argb = options_.lossless ? 1 : 0;
    picture.width = width_;
    picture.height = height_;
    picture.writer = write_out;
    picture.custom_ptr = &out_;
    bool ok = WebPPictureImportRGB(&picture, rgb_.data(), width_ * 3) != 0;
    // The picture holds its own converted copy by now; swapping frees the rows before the encode
    // needs memory, where clear() would keep the capacity.
    std::vector<unsigned char>().swap(rgb_);
    ok = ok && WebPEncode(&config, &picture) != 0;
    const WebPEncodingError error = picture.error_code;
    WebPPictureFree(&picture);
    // The flush runs only after a good encode; if it fails, why stays empty and the reason comes
    // from out_.
    if (!ok || !out_.flush()) {
      const std::string why = ok ? "" : encode_error(error);
      *reason = why.empty() ? "WebP: " + out_.error_reason() : "WebP: cannot write: " + why;
      return false;
    }
    return true;
  }

 private:
  ByteOutput out_;
  WriteOptions options_;
  int width_ = 0;
  int height_ = 0;
  // Rows gathered so far; until finish, rgb_ holds rows_ * width_ * 3 bytes.
  int rows_ = 0;
  std::vector<unsigned char> rgb_;
};

}  // namespace

std::unique_ptr<RowWriter> open_webp_writer(int fd, const WriteOptions& options,
                                            std::string* reason) {
  // Applies to lossless output too.
  if (options.quality < 1 || options.quality > 100) {
    *reason = "WebP: the quality must be 1 to 100";
    return nullptr;
  }
  return std::unique_ptr<RowWriter>(new WebpWriter(fd, options));
}

}  // namespace engine
}  // namespace kelvo
