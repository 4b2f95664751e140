// JPEG XL files through libjxl: a bare codestream or the container, with its
// Exif and "xml " (XMP) boxes, Brotli-compressed ("brob") ones among them.
//
// Reading: the input is fed to the decoder as it asks for it; a picture is
// decoded to its full size (every pass of a progressive file) into
// 8-bit grey or RGB, with alpha (not premultiplied) where the file has it,
// or 16-bit where the file holds more than 8 bits a sample, which is then
// scaled to 8 as 16-bit samples of other formats are, round(s x 255 /
// 65535). An animation is held whole (compressed): its frames are counted
// first, then decoded one by one, each a whole canvas as libjxl coalesces
// them, with its time. The orientation is kept as a tag, never applied
// to the pixels, as for every other format. The profile travels when the
// pixels are in it: a lossless file's own, or the one libjxl describes its
// pixels with (none for sRGB); a lossy (XYB) file whose profile libjxl cannot
// render without a colour manager is decoded to sRGB, and its profile
// dropped. Decoding is bounded by the memory limit, worked out from the
// header before anything is decoded.
//
// Writing: the rows (grey or RGB, with or without alpha) are gathered into
// one picture, encoded at the end at the
// distance --quality maps to (as cjxl maps it) or losslessly, at libjxl's
// default effort, with the profile, the orientation, and Exif and XMP boxes.
// A picture with a profile is coded in the profile's own space rather than
// XYB, so that the profile stays the pixels' own.
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "byte_output.h"
#include "formats.h"
#include "formats/codec_library.h"

namespace kelvo {
namespace engine {
namespace {

// libjxl and its thread pool, loaded when a JPEG XL file is first read or
// written: linked, highway (which libjxl uses) would time its clock at the
// start of every run.
#define KELVOIMG_JXL_FUNCTIONS(X)                   \
  X(JxlColorEncodingSetToSRGB)                      \
  X(JxlDecoderCloseInput)                           \
  X(JxlDecoderCreate)                               \
  X(JxlDecoderDestroy)                              \
  X(JxlDecoderGetBasicInfo)                         \
  X(JxlDecoderGetBoxType)                           \
  X(JxlDecoderGetColorAsEncodedProfile)             \
  X(JxlDecoderGetColorAsICCProfile)                 \
  X(JxlDecoderGetICCProfileSize)                    \
  X(JxlDecoderImageOutBufferSize)                   \
  X(JxlDecoderProcessInput)                         \
  X(JxlDecoderReleaseBoxBuffer)                     \
  X(JxlDecoderReleaseInput)                         \
  X(JxlDecoderRewind)                               \
  X(JxlDecoderGetFrameHeader)                       \
  X(JxlDecoderSetBoxBuffer)                         \
  X(JxlDecoderSetDecompressBoxes)                   \
  X(JxlDecoderSetImageOutBuffer)                    \
  X(JxlDecoderSetInput)                             \
  X(JxlDecoderSetKeepOrientation)                   \
  X(JxlDecoderSetParallelRunner)                    \
  X(JxlDecoderSetPreferredColorProfile)             \
  X(JxlDecoderSetUnpremultiplyAlpha)                \
  X(JxlDecoderSkipCurrentFrame)                     \
  X(JxlDecoderSubscribeEvents)                      \
  X(JxlDecoderVersion)                              \
  X(JxlEncoderAddBox)                               \
  X(JxlEncoderAddImageFrame)                        \
  X(JxlEncoderCloseBoxes)                           \
  X(JxlEncoderCloseInput)                           \
  X(JxlEncoderCreate)                               \
  X(JxlEncoderDestroy)                              \
  X(JxlEncoderFrameSettingsCreate)                  \
  X(JxlEncoderGetError)                             \
  X(JxlEncoderInitBasicInfo)                        \
  X(JxlEncoderInitFrameHeader)                      \
  X(JxlEncoderProcessOutput)                        \
  X(JxlEncoderSetBasicInfo)                         \
  X(JxlEncoderSetColorEncoding)                     \
  X(JxlEncoderSetFrameDistance)                     \
  X(JxlEncoderSetFrameHeader)                       \
  X(JxlEncoderSetFrameLossless)                     \
  X(JxlEncoderSetICCProfile)                        \
  X(JxlEncoderSetParallelRunner)                    \
  X(JxlEncoderUseBoxes)                             \
  X(JxlThreadParallelRunner)                        \
  X(JxlThreadParallelRunnerCreate)                  \
  X(JxlThreadParallelRunnerDefaultNumWorkerThreads) \
  X(JxlThreadParallelRunnerDestroy)

struct JxlApi {
  KELVOIMG_JXL_FUNCTIONS(KELVOIMG_CODEC_POINTER)
  std::string error;  // empty once every function is found
};

const JxlApi& jxl_api() {
  static const JxlApi api = load_codec<JxlApi>(
      {KELVOIMG_LIBJXL_SONAME, KELVOIMG_LIBJXL_THREADS_SONAME},
      [](JxlApi* a, CodecLoader* l) { KELVOIMG_JXL_FUNCTIONS(KELVOIMG_CODEC_SYMBOL) });
  return api;
}

// Whether libjxl is there to use; when not, *reason says why.
bool jxl_loaded(std::string* reason) {
  if (jxl_api().error.empty()) return true;
  *reason = "JPEG XL: " + jxl_api().error;
  return false;
}

constexpr unsigned char kContainer[12] = {0,   0,   0,    0x0C, 'J',  'X',
                                          'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};

struct DecoderFree {
  void operator()(JxlDecoder* d) const { jxl_api().JxlDecoderDestroy(d); }
};
struct RunnerFree {
  void operator()(void* r) const { jxl_api().JxlThreadParallelRunnerDestroy(r); }
};

// What decoding takes, from the header, as measured with libjxl: an 8-bit
// XYB picture without extra channels is rendered group by group into the
// rows handed out (4 bytes a pixel for each colour channel at most besides
// them); any other keeps a whole frame of 32-bit samples and the channels it
// is decoded from, 12 bytes a pixel for each channel.
uint64_t decode_bytes(const JxlBasicInfo& info) {
  const uint64_t pixels = uint64_t{info.xsize} * info.ysize;
  const uint64_t out = (info.bits_per_sample > 8 ? 2 : 1) *
                       (uint64_t{info.num_color_channels} + (info.alpha_bits ? 1 : 0));
  if (!info.uses_original_profile && info.num_extra_channels == 0 && info.bits_per_sample <= 8) {
    return pixels * (4 * 3 + out);
  }
  const uint64_t channels = uint64_t{info.num_color_channels} + info.num_extra_channels;
  return pixels * (12 * std::max<uint64_t>(channels, 3) + out);
}

bool is_srgb(const JxlColorEncoding& c) {
  return c.color_space == JXL_COLOR_SPACE_RGB && c.white_point == JXL_WHITE_POINT_D65 &&
         c.primaries == JXL_PRIMARIES_SRGB && c.transfer_function == JXL_TRANSFER_FUNCTION_SRGB;
}

class JxlReader : public FileReader {
 public:
  explicit JxlReader(std::unique_ptr<ByteInput> in) : in_(std::move(in)) {}
  bool open(std::string* reason);
  int width() const override { return width_; }
  int height() const override { return height_; }
  int channels() const override { return channels_; }
  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override;
  FileFacts facts() const override { return facts_; }
  // An animation's frames, each a whole canvas (libjxl coalesces them).
  Pictures pictures() const override {
    return durations_.size() > 1 ? Pictures::kFrames : Pictures::kOne;
  }
  int picture_count() const override {
    return durations_.empty() ? 1 : static_cast<int>(durations_.size());
  }
  bool next_picture(std::string* reason) override;
  int duration_ms() const override {
    return current_ < durations_.size() ? durations_[current_] : 0;
  }
  int loop_count() const override { return static_cast<int>(info_.animation.num_loops); }

 private:
  enum class Box { kNone, kExif, kXmp, kSkip };
  bool feed(std::string* reason);
  // Runs the decoder to the next frame's last row (*image true) or to the
  // file's end (*image false).
  bool advance(bool* image, std::string* reason);
  // An animation: the whole file read, its frames counted, and the decoder
  // started again from the file's first byte.
  bool count_frames(std::string* reason);
  bool configure(int events);
  void start_box();
  bool grow_box();
  void end_box();
  bool on_color();
  // The reason of the decoder's error; an allocation of libjxl's that
  // failed is thrown as such, the run's out of memory.
  std::string failure() const;

  // libjxl's allocations, whose failure is told apart from the file's faults.
  static void* allocate(void* opaque, size_t n) {
    void* p = std::malloc(n);
    if (!p) static_cast<JxlReader*>(opaque)->out_of_memory_ = true;
    return p;
  }
  static void release(void*, void* p) { std::free(p); }
  bool out_of_memory_ = false;
  JxlMemoryManager memory_{this, allocate, release};

  std::unique_ptr<ByteInput> in_;
  std::unique_ptr<JxlDecoder, DecoderFree> dec_;
  std::unique_ptr<void, RunnerFree> runner_;
  std::vector<uint8_t> input_;
  bool input_set_ = false, eof_ = false, closed_ = false;
  // The bytes read so far, kept until the header shows whether the file is
  // an animation, and then the whole file, which is decoded twice.
  std::vector<uint8_t> whole_;
  bool keep_whole_ = true;
  std::vector<int> durations_;  // an animation's frames' times in ms
  size_t current_ = 0;          // the frame the rows are of
  JxlBasicInfo info_{};
  bool have_info_ = false;
  bool have_image_ = false;
  Box box_ = Box::kNone;
  std::vector<uint8_t> box_bytes_;
  bool have_exif_ = false, have_xmp_ = false;
  std::string exif_;
  std::vector<uint8_t> pixels_;
  int sample_bytes_ = 1;
  int channels_ = kRgb;
  int width_ = 0, height_ = 0, next_row_ = 0;
  FileFacts facts_;
};

// More of the input for the decoder: what it has not yet taken, and the
// next block. At the input's end the decoder is told so once the picture is
// decoded (boxes after it may reach the end); before, the file is cut.
bool JxlReader::feed(std::string* reason) {
  if (closed_) {
    *reason = "JPEG XL: the file ends before its picture does";
    return false;
  }
  const size_t left = input_set_ ? jxl_api().JxlDecoderReleaseInput(dec_.get()) : 0;
  input_.erase(input_.begin(), input_.end() - static_cast<std::ptrdiff_t>(left));
  size_t got = 0;
  if (!eof_) {
    const size_t at = input_.size();
    const size_t step = size_t{1} << 20;
    input_.resize(at + step);
    got = in_->read(input_.data() + at, step);
    input_.resize(at + got);
    if (keep_whole_) whole_.insert(whole_.end(), input_.begin() + at, input_.end());
    if (in_->failed()) {
      *reason = in_->error_reason();
      return false;
    }
    eof_ = got < step;
  }
  jxl_api().JxlDecoderSetInput(dec_.get(), input_.data(), input_.size());
  input_set_ = true;
  if (got == 0) {
    if (!have_image_ || closed_) {
      *reason = "JPEG XL: the file ends before its picture does";
      return false;
    }
    jxl_api().JxlDecoderCloseInput(dec_.get());
    closed_ = true;
  }
  return true;
}

void JxlReader::start_box() {
  JxlBoxType type;
  box_ = Box::kNone;
  if (jxl_api().JxlDecoderGetBoxType(dec_.get(), type, JXL_TRUE) != JXL_DEC_SUCCESS) return;
  if (std::memcmp(type, "Exif", 4) == 0 && !have_exif_) {
    box_ = Box::kExif;
  } else if (std::memcmp(type, "xml ", 4) == 0 && !have_xmp_) {
    box_ = Box::kXmp;
  } else {
    return;
  }
  box_bytes_.assign(size_t{64} << 10, 0);
  jxl_api().JxlDecoderSetBoxBuffer(dec_.get(), box_bytes_.data(), box_bytes_.size());
}

// Room for more of the box; one grown past the block limit is given
// scratch room only, and dropped.
bool JxlReader::grow_box() {
  const size_t left = jxl_api().JxlDecoderReleaseBoxBuffer(dec_.get());
  if (box_ == Box::kNone) return false;
  const size_t used = box_bytes_.size() - left;
  if (box_ == Box::kSkip || box_bytes_.size() > kMaxMetadataBlock + 4) {
    box_ = Box::kSkip;
    jxl_api().JxlDecoderSetBoxBuffer(dec_.get(), box_bytes_.data(), box_bytes_.size());
    return true;
  }
  box_bytes_.resize(box_bytes_.size() * 2);
  jxl_api().JxlDecoderSetBoxBuffer(dec_.get(), box_bytes_.data() + used, box_bytes_.size() - used);
  return true;
}

void JxlReader::end_box() {
  if (box_ == Box::kNone) return;
  const size_t left = jxl_api().JxlDecoderReleaseBoxBuffer(dec_.get());
  const std::string data(reinterpret_cast<const char*>(box_bytes_.data()),
                         box_bytes_.size() - left);
  if (box_ == Box::kExif) {
    // The box starts with the offset of its TIFF header.
    have_exif_ = true;
    if (data.size() >= 4) {
      const uint32_t skip = uint32_t{static_cast<unsigned char>(data[0])} << 24 |
                            uint32_t{static_cast<unsigned char>(data[1])} << 16 |
                            uint32_t{static_cast<unsigned char>(data[2])} << 8 |
                            uint32_t{static_cast<unsigned char>(data[3])};
      if (skip <= data.size() - 4) exif_ = data.substr(4 + skip);
    }
  } else if (box_ == Box::kXmp) {
    have_xmp_ = true;
    metadata_.set_xmp(data);
  }
  box_ = Box::kNone;
  std::vector<uint8_t>().swap(box_bytes_);
}

// The colour of the pixels the decoder will give, and the profile that
// says so.
bool JxlReader::on_color() {
  JxlDecoder* d = dec_.get();
  JxlColorEncoding original;
  const bool encoded =
      jxl_api().JxlDecoderGetColorAsEncodedProfile(d, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                                   &original) == JXL_DEC_SUCCESS;
  if (!info_.uses_original_profile && !encoded) {
    // XYB pixels for an arbitrary profile: without a colour manager libjxl
    // renders them only into a space it names; sRGB is the one a file
    // without a profile means.
    JxlColorEncoding srgb;
    jxl_api().JxlColorEncodingSetToSRGB(&srgb, info_.num_color_channels == 1);
    jxl_api().JxlDecoderSetPreferredColorProfile(d, &srgb);
  }
  JxlColorEncoding data;
  if (jxl_api().JxlDecoderGetColorAsEncodedProfile(d, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                                   &data) == JXL_DEC_SUCCESS &&
      is_srgb(data)) {
    return true;
  }
  size_t size = 0;
  if (jxl_api().JxlDecoderGetICCProfileSize(d, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) !=
          JXL_DEC_SUCCESS ||
      size == 0 || size > kMaxMetadataBlock) {
    return true;
  }
  std::string icc(size, '\0');
  if (jxl_api().JxlDecoderGetColorAsICCProfile(d, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                               reinterpret_cast<uint8_t*>(&icc[0]),
                                               size) == JXL_DEC_SUCCESS) {
    metadata_.set_icc(std::move(icc));
  }
  return true;
}

std::string JxlReader::failure() const {
  if (out_of_memory_) throw std::bad_alloc();
  if (!have_info_) return "JPEG XL: the header is invalid";
  return "JPEG XL: the picture data is invalid";
}

bool JxlReader::open(std::string* reason) {
  dec_.reset(jxl_api().JxlDecoderCreate(&memory_));
  if (!dec_) throw std::bad_alloc();
  JxlDecoder* d = dec_.get();
  // libjxl's own threads decode the groups of a frame.
  const size_t threads =
      std::min<size_t>(jxl_api().JxlThreadParallelRunnerDefaultNumWorkerThreads(), 8);
  if (threads > 1) {
    runner_.reset(jxl_api().JxlThreadParallelRunnerCreate(nullptr, threads));
    if (runner_)
      jxl_api().JxlDecoderSetParallelRunner(d, jxl_api().JxlThreadParallelRunner, runner_.get());
  }
  if (!configure(JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME |
                 JXL_DEC_FULL_IMAGE | JXL_DEC_BOX)) {
    *reason = "JPEG XL: the library does not match its headers";
    return false;
  }
  bool container = false;
  {
    size_t have = 0;
    const unsigned char* head = in_->peek(sizeof kContainer, &have);
    container = have >= sizeof kContainer && std::memcmp(head, kContainer, sizeof kContainer) == 0;
  }
  bool image = false;
  if (!advance(&image, reason)) return false;
  if (!image) {
    *reason = "JPEG XL: the file ends before its picture does";
    return false;
  }
  if (durations_.empty()) {
    // A still picture: boxes after it (Exif, XMP) are read to the end.
    if (!advance(&image, reason)) return false;
    runner_.reset();
    dec_.reset();
    std::vector<uint8_t>().swap(input_);
  }
  if (!exif_.empty() && metadata_.set_exif(exif_)) {
    // The codestream's orientation is the one that counts; the EXIF block
    // written beside the pixels says the same.
    if (metadata_.orientation != static_cast<int>(info_.orientation)) {
      metadata_.exif = exif_with_orientation(metadata_.exif, static_cast<int>(info_.orientation));
    }
  }
  metadata_.orientation =
      info_.orientation > 1 && info_.orientation <= 8 ? static_cast<int>(info_.orientation) : 0;
  const bool grey = info_.num_color_channels == 1;
  facts_.format = std::string("JPEG XL") + (container ? ", container" : ", codestream") + ", " +
                  std::to_string(info_.bits_per_sample) +
                  (info_.exponent_bits_per_sample ? "-bit float " : "-bit ") +
                  (grey ? "grey" : "RGB") + (info_.alpha_bits ? " and alpha" : "") +
                  (info_.uses_original_profile ? "" : ", XYB");
  facts_.lines.emplace_back(
      "maximum value", std::to_string(info_.exponent_bits_per_sample || info_.bits_per_sample > 16
                                          ? 65535u
                                          : (1u << info_.bits_per_sample) - 1));
  if (info_.have_animation) {
    facts_.lines.emplace_back("loop count", loop_count_text(info_.animation.num_loops));
  }
  for (auto& line : metadata_.facts()) facts_.lines.push_back(std::move(line));
  return true;
}

// The events asked for and how the pixels come: again after each rewind,
// which forgets them.
bool JxlReader::configure(int events) {
  JxlDecoder* d = dec_.get();
  jxl_api().JxlDecoderSetDecompressBoxes(d, JXL_TRUE);
  // Alpha as every other format gives it: not premultiplied.
  jxl_api().JxlDecoderSetUnpremultiplyAlpha(d, JXL_TRUE);
  return jxl_api().JxlDecoderSubscribeEvents(d, events) == JXL_DEC_SUCCESS &&
         jxl_api().JxlDecoderSetKeepOrientation(d, JXL_TRUE) == JXL_DEC_SUCCESS;
}

bool JxlReader::advance(bool* image, std::string* reason) {
  JxlDecoder* d = dec_.get();
  *image = false;
  for (;;) {
    const JxlDecoderStatus status = jxl_api().JxlDecoderProcessInput(d);
    switch (status) {
      case JXL_DEC_NEED_MORE_INPUT:
        if (!feed(reason)) return false;
        break;
      case JXL_DEC_BASIC_INFO: {
        if (jxl_api().JxlDecoderGetBasicInfo(d, &info_) != JXL_DEC_SUCCESS) {
          *reason = failure();
          return false;
        }
        if (have_info_) break;  // the second time, after the frames were counted
        have_info_ = true;
        if (info_.xsize == 0 || info_.ysize == 0 || info_.xsize > 0x7FFFFFFF ||
            info_.ysize > 0x7FFFFFFF) {
          *reason = "JPEG XL: a picture of " + std::to_string(info_.xsize) + " x " +
                    std::to_string(info_.ysize) + " is not read";
          return false;
        }
        if (!within_memory_limit("JPEG XL", decode_bytes(info_), reason)) return false;
        width_ = static_cast<int>(info_.xsize);
        height_ = static_cast<int>(info_.ysize);
        sample_bytes_ = info_.bits_per_sample > 8 ? 2 : 1;
        channels_ = with_alpha(info_.num_color_channels == 1 ? kGrey : kRgb, info_.alpha_bits > 0);
        if (info_.have_animation) return count_frames(reason) && advance(image, reason);
        keep_whole_ = false;
        std::vector<uint8_t>().swap(whole_);
        break;
      }
      case JXL_DEC_COLOR_ENCODING: on_color(); break;
      case JXL_DEC_FRAME: break;
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        const JxlPixelFormat format{static_cast<uint32_t>(channels_),
                                    sample_bytes_ == 2 ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                                    JXL_NATIVE_ENDIAN, 0};
        size_t bytes = 0;
        if (jxl_api().JxlDecoderImageOutBufferSize(d, &format, &bytes) != JXL_DEC_SUCCESS ||
            bytes != size_t{info_.xsize} * info_.ysize * channels_ * sample_bytes_) {
          *reason = failure();
          return false;
        }
        pixels_.resize(bytes);
        if (jxl_api().JxlDecoderSetImageOutBuffer(d, &format, pixels_.data(), bytes) !=
            JXL_DEC_SUCCESS) {
          *reason = failure();
          return false;
        }
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        have_image_ = true;
        *image = true;
        return true;
      case JXL_DEC_BOX:
        end_box();
        start_box();
        break;
      case JXL_DEC_BOX_NEED_MORE_OUTPUT: grow_box(); break;
      case JXL_DEC_SUCCESS: end_box(); return true;
      case JXL_DEC_ERROR:
      default:
        if (have_image_ && closed_) {
          // A box cut by the file's end: dropped, the picture is whole.
          jxl_api().JxlDecoderReleaseBoxBuffer(d);
          box_ = Box::kNone;
          return true;
        }
        *reason = failure();
        return false;
    }
  }
}

bool JxlReader::count_frames(std::string* reason) {
  // The rest of the file, held whole: the frames are counted first, so that
  // a file of several is known as one before its first row.
  while (!eof_) {
    const size_t at = whole_.size();
    const size_t step = size_t{1} << 20;
    whole_.resize(at + step);
    const size_t got = in_->read(whole_.data() + at, step);
    whole_.resize(at + got);
    if (in_->failed()) {
      *reason = in_->error_reason();
      return false;
    }
    eof_ = got < step;
    if (!within_memory_limit("JPEG XL", decode_bytes(info_) + whole_.size(), reason)) return false;
  }
  keep_whole_ = false;
  JxlDecoder* d = dec_.get();
  const auto restart = [&](int events) {
    jxl_api().JxlDecoderReleaseInput(d);
    jxl_api().JxlDecoderRewind(d);
    configure(events);
    jxl_api().JxlDecoderSetInput(d, whole_.data(), whole_.size());
    jxl_api().JxlDecoderCloseInput(d);
    input_set_ = false;  // the decoder reads whole_, never input_
    closed_ = true;
  };
  // Frame headers only: no pixels are decoded.
  restart(JXL_DEC_FRAME);
  const double tps = info_.animation.tps_numerator
                         ? double(info_.animation.tps_denominator) / info_.animation.tps_numerator
                         : 0;
  for (bool counting = true; counting;) {
    switch (jxl_api().JxlDecoderProcessInput(d)) {
      case JXL_DEC_FRAME: {
        JxlFrameHeader header;
        const bool known = jxl_api().JxlDecoderGetFrameHeader(d, &header) == JXL_DEC_SUCCESS;
        // Ticks of up to 2^32 at a rate of up to 2^32 per tick: a time past
        // what an int of milliseconds holds is held as the longest one.
        const double ms = known ? header.duration * tps * 1000 + 0.5 : 0;
        durations_.push_back(static_cast<int>(std::min(ms, double(std::numeric_limits<int>::max()))));
        break;
      }
      case JXL_DEC_SUCCESS: counting = false; break;
      default:
        // A damaged or cut frame: the frames before it are the file's,
        // and decoding it fails with its own reason.
        counting = false;
        break;
    }
  }
  if (durations_.empty()) durations_.push_back(0);
  restart(JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE |
          JXL_DEC_BOX);
  std::vector<uint8_t>().swap(input_);
  return true;
}

bool JxlReader::next_picture(std::string* reason) {
  reason->clear();
  if (!dec_ || current_ + 1 >= durations_.size()) return false;
  bool image = false;
  if (!advance(&image, reason)) return false;
  if (!image) {
    *reason = "JPEG XL: frame " + std::to_string(current_ + 2) + " is missing";
    return false;
  }
  ++current_;
  next_row_ = 0;
  return true;
}

bool JxlReader::read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                          std::string* reason) {
  if (count < 0 || next_row_ + count > height_) {
    *reason = "JPEG XL: rows past the picture's end asked for";
    return false;
  }
  const size_t row = static_cast<size_t>(channels_) * static_cast<size_t>(width_);
  for (int i = 0; i < count; ++i, ++next_row_) {
    const uint8_t* src = pixels_.data() + row * sample_bytes_ * static_cast<size_t>(next_row_);
    unsigned char* out = dst + i * stride;
    if (sample_bytes_ == 1) {
      std::memcpy(out, src, row);
      continue;
    }
    const uint16_t* s = reinterpret_cast<const uint16_t*>(src);
    for (size_t x = 0; x < row; ++x) out[x] = static_cast<unsigned char>((s[x] + 128u) / 257u);
  }
  return true;
}

}  // namespace

bool is_jxl_signature(const unsigned char* b, size_t n) {
  if (n >= 2 && b[0] == 0xFF && b[1] == 0x0A) return true;
  return n >= sizeof kContainer && std::memcmp(b, kContainer, sizeof kContainer) == 0;
}

std::unique_ptr<FileReader> open_jxl_reader(std::unique_ptr<ByteInput> in,
                                            const ReadOptions& options, Failure* failure) {
  std::string reason;
  if (!jxl_loaded(&reason)) {
    failure->set(FailureKind::kRefused, reason);
    return nullptr;
  }
  return open_file_reader<JxlReader>(std::move(in), options, failure);
}

namespace {

// ---- Writing.

// cjxl's mapping of a quality to a distance: 100 is 0.1 (visually
// lossless, not lossless), 90 is libjxl's default of 1, 30 is 6.4, and below
// 30 the distance grows faster, to 15 at 1.
float jxl_distance(int quality) {
  if (quality >= 30) return 0.1f + static_cast<float>(100 - quality) * 0.09f;
  return 6.4f + static_cast<float>(std::pow(2.5, (30 - quality) / 5.0) / 6.25);
}

struct EncoderFree {
  void operator()(JxlEncoder* e) const { jxl_api().JxlEncoderDestroy(e); }
};

const char* encode_error(JxlEncoderError e) {
  switch (e) {
    case JXL_ENC_ERR_OOM: return "out of memory";
    case JXL_ENC_ERR_BAD_INPUT: return "the encoder refused its input";
    case JXL_ENC_ERR_NOT_SUPPORTED: return "not supported by libjxl";
    default: return "the encoder failed";
  }
}

// Writes one picture, or the frames of an animation with their times (in
// ticks of a millisecond) and its loop count. The first picture is held
// until a second one comes, so that a lone picture is written as a still;
// libjxl then takes each frame as it is gathered and writes the file when
// the last has come.
class JxlWriter : public RowWriter {
 public:
  JxlWriter(int fd, const WriteOptions& options)
      : out_(fd), options_(options), channels_(options.channels) {}

  int channels() const override { return channels_; }
  bool holds_pictures() const override { return true; }

  bool set_picture(const PictureInfo& picture, std::string* reason) override {
    if (pictures_ > 0) {
      if (!encoder_ && !start(true, reason)) return false;
      if (!add_frame(false, reason)) return false;
      if (picture.channels != channels_) {
        *reason = "JPEG XL: cannot write: the frames of an animation share their channels";
        return false;
      }
    }
    ++pictures_;
    channels_ = picture.channels;
    duration_ = picture.duration_ms;
    return true;
  }

  bool begin(int width, int height, std::string* reason) override {
    if (width <= 0 || height <= 0) {
      *reason = "JPEG XL: cannot write: a picture of " + std::to_string(width) + " x " +
                std::to_string(height) + " is empty";
      return false;
    }
    if (encoder_ && (width != width_ || height != height_)) {
      *reason = "JPEG XL: cannot write: the frames of an animation share one size";
      return false;
    }
    width_ = width;
    height_ = height;
    rows_ = 0;
    rgb_.resize(static_cast<size_t>(width) * height * static_cast<size_t>(channels_));
    return true;
  }

  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) override {
    if (count > height_ - rows_) {
      *reason = "JPEG XL: cannot write: more rows than the picture has";
      return false;
    }
    const size_t row = static_cast<size_t>(width_) * static_cast<size_t>(channels_);
    for (int i = 0; i < count; ++i, ++rows_) {
      std::memcpy(rgb_.data() + row * static_cast<size_t>(rows_), src + i * stride, row);
    }
    return true;
  }

  bool finish(std::string* reason) override;

 private:
  // The encoder set up for the file (an animation or a still), with the
  // profile, or as sRGB where libjxl refuses the profile.
  bool start(bool animation, std::string* reason);
  bool set_up(bool animation, bool icc, bool* icc_refused, std::string* reason);
  // The gathered rows handed to the encoder as the next frame.
  bool add_frame(bool last, std::string* reason);
  bool fail(JxlEncoder* enc, std::string* reason) {
    const JxlEncoderError error = jxl_api().JxlEncoderGetError(enc);
    if (error == JXL_ENC_ERR_OOM) throw std::bad_alloc();  // the run's out of memory
    *reason = std::string("JPEG XL: cannot write: ") + encode_error(error);
    return false;
  }

  ByteOutput out_;
  WriteOptions options_;
  int channels_;
  int width_ = 0, height_ = 0, rows_ = 0;
  std::vector<uint8_t> rgb_;  // in channels_
  int pictures_ = 0;          // set_picture calls so far
  int duration_ = 0;          // of the frame being gathered, in ms
  bool animation_ = false;
  std::unique_ptr<void, RunnerFree> runner_;  // outlives the encoder that uses it
  std::unique_ptr<JxlEncoder, EncoderFree> encoder_;
  JxlEncoderFrameSettings* settings_ = nullptr;  // owned by encoder_
};

bool JxlWriter::finish(std::string* reason) {
  if (rows_ != height_) {
    *reason = "JPEG XL: cannot write: the picture has rows missing";
    return false;
  }
  if (!encoder_ && !start(false, reason)) return false;
  if (!add_frame(true, reason)) return false;
  JxlEncoder* enc = encoder_.get();
  jxl_api().JxlEncoderCloseInput(enc);
  std::vector<uint8_t> chunk(size_t{1} << 20);
  for (;;) {
    uint8_t* next = chunk.data();
    size_t room = chunk.size();
    const JxlEncoderStatus status = jxl_api().JxlEncoderProcessOutput(enc, &next, &room);
    if (!out_.write(chunk.data(), chunk.size() - room)) break;
    if (status == JXL_ENC_SUCCESS) break;
    if (status != JXL_ENC_NEED_MORE_OUTPUT) return fail(enc, reason);
  }
  if (out_.failed() || !out_.flush()) {
    *reason = "JPEG XL: " + out_.error_reason();
    return false;
  }
  return true;
}

bool JxlWriter::start(bool animation, std::string* reason) {
  // libjxl parses a profile and refuses some that other formats carry
  // (one without a description, say): the picture is then written without
  // it, as sRGB, before anything reached the output.
  bool refused = false;
  const bool icc = !options_.metadata.icc.empty() && !is_grey(channels_);
  if (set_up(animation, icc, &refused, reason)) return true;
  return refused && set_up(animation, false, &refused, reason);
}

bool JxlWriter::set_up(bool animation, bool icc, bool* icc_refused, std::string* reason) {
  encoder_.reset(jxl_api().JxlEncoderCreate(nullptr));
  settings_ = nullptr;
  animation_ = animation;
  if (!encoder_) throw std::bad_alloc();
  JxlEncoder* enc = encoder_.get();
  const int threads =
      options_.threads == 0
          ? static_cast<int>(jxl_api().JxlThreadParallelRunnerDefaultNumWorkerThreads())
          : options_.threads;
  if (threads > 1 && !runner_) {
    runner_.reset(jxl_api().JxlThreadParallelRunnerCreate(nullptr, static_cast<size_t>(threads)));
  }
  if (runner_) {
    jxl_api().JxlEncoderSetParallelRunner(enc, jxl_api().JxlThreadParallelRunner, runner_.get());
  }
  const Metadata& m = options_.metadata;
  const std::string exif = m.exif_to_write();
  const bool boxes = !exif.empty() || !m.xmp.empty();
  if (boxes && jxl_api().JxlEncoderUseBoxes(enc) != JXL_ENC_SUCCESS) return fail(enc, reason);
  JxlBasicInfo info;
  jxl_api().JxlEncoderInitBasicInfo(&info);
  info.xsize = static_cast<uint32_t>(width_);
  info.ysize = static_cast<uint32_t>(height_);
  info.bits_per_sample = 8;
  const bool grey = is_grey(channels_);
  info.num_color_channels = grey ? 1 : 3;
  if (has_alpha(channels_)) {
    info.alpha_bits = 8;
    info.num_extra_channels = 1;
  }
  if (animation) {
    info.have_animation = JXL_TRUE;
    info.animation.tps_numerator = 1000;  // a tick is a millisecond
    info.animation.tps_denominator = 1;
    info.animation.num_loops = static_cast<uint32_t>(std::max(0, options_.loop_count));
  }
  // A profile is kept byte for byte with the samples coded in its space
  // (libjxl's XYB would need a colour manager to give them back in it).
  info.uses_original_profile = options_.lossless || icc ? JXL_TRUE : JXL_FALSE;
  if (m.orientation >= 1 && m.orientation <= 8) {
    info.orientation = static_cast<JxlOrientation>(m.orientation);
  }
  if (jxl_api().JxlEncoderSetBasicInfo(enc, &info) != JXL_ENC_SUCCESS) return fail(enc, reason);
  JxlColorEncoding srgb;
  jxl_api().JxlColorEncodingSetToSRGB(&srgb, grey ? JXL_TRUE : JXL_FALSE);
  const JxlEncoderStatus colour =
      icc ? jxl_api().JxlEncoderSetICCProfile(enc, reinterpret_cast<const uint8_t*>(m.icc.data()),
                                              m.icc.size())
          : jxl_api().JxlEncoderSetColorEncoding(enc, &srgb);
  if (colour != JXL_ENC_SUCCESS) {
    *icc_refused = icc;
    return fail(enc, reason);
  }
  if (!exif.empty()) {
    std::string box(4, '\0');  // the TIFF header follows at once
    box += exif;
    if (jxl_api().JxlEncoderAddBox(enc, "Exif", reinterpret_cast<const uint8_t*>(box.data()),
                                   box.size(), JXL_FALSE) != JXL_ENC_SUCCESS) {
      return fail(enc, reason);
    }
  }
  if (!m.xmp.empty() &&
      jxl_api().JxlEncoderAddBox(enc, "xml ", reinterpret_cast<const uint8_t*>(m.xmp.data()),
                                 m.xmp.size(), JXL_FALSE) != JXL_ENC_SUCCESS) {
    return fail(enc, reason);
  }
  if (boxes) jxl_api().JxlEncoderCloseBoxes(enc);
  settings_ = jxl_api().JxlEncoderFrameSettingsCreate(enc, nullptr);
  if (!settings_) return fail(enc, reason);
  const JxlEncoderStatus mode =
      options_.lossless
          ? jxl_api().JxlEncoderSetFrameLossless(settings_, JXL_TRUE)
          : jxl_api().JxlEncoderSetFrameDistance(settings_, jxl_distance(options_.quality));
  if (mode != JXL_ENC_SUCCESS) return fail(enc, reason);
  return true;
}

bool JxlWriter::add_frame(bool last, std::string* reason) {
  JxlEncoder* enc = encoder_.get();
  if (animation_) {
    // A frame of no time is drawn together with the next one in JPEG XL
    // (its readers show them as one): every frame but the last is given at
    // least a tick, so that each stays a frame.
    JxlFrameHeader header;
    jxl_api().JxlEncoderInitFrameHeader(&header);
    header.duration = static_cast<uint32_t>(std::max(last ? 0 : 1, duration_));
    if (jxl_api().JxlEncoderSetFrameHeader(settings_, &header) != JXL_ENC_SUCCESS) {
      return fail(enc, reason);
    }
  }
  const JxlPixelFormat format{static_cast<uint32_t>(channels_), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN,
                              0};
  if (jxl_api().JxlEncoderAddImageFrame(settings_, &format, rgb_.data(), rgb_.size()) !=
      JXL_ENC_SUCCESS) {
    return fail(enc, reason);
  }
  if (last) std::vector<uint8_t>().swap(rgb_);
  return true;
}

}  // namespace

std::unique_ptr<RowWriter> open_jxl_writer(int fd, const WriteOptions& options,
                                           std::string* reason) {
  if (options.quality < 1 || options.quality > 100) {
    *reason = "JPEG XL: the quality must be 1 to 100";
    return nullptr;
  }
  if (!jxl_loaded(reason)) return nullptr;
  return std::unique_ptr<RowWriter>(new JxlWriter(fd, options));
}

namespace {
std::string jxl_library_version() {
  if (!jxl_api().error.empty()) return "not found";
  const uint32_t v = jxl_api().JxlDecoderVersion();
  return std::to_string(v / 1000000) + "." + std::to_string(v / 1000 % 1000) + "." +
         std::to_string(v % 1000);
}
}  // namespace

extern const FormatEntry kJxlFormat = {
    Format::kJxl, "jxl", "JPEG XL", nullptr, {".jxl", nullptr},
    is_jxl_signature, open_jxl_reader, open_jxl_writer,
    kTakesQuality | kTakesLossless,
    kHoldsGrey | kHoldsAlpha | kHoldsFrames,
    kKeepsIcc | kKeepsExif | kKeepsXmp | kKeepsOrientation,
    false, "libjxl", jxl_library_version};

}  // namespace engine
}  // namespace kelvo
