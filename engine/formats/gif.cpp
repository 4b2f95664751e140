// GIF files through giflib.
//
// Reading: every frame as a whole canvas, composed as browsers and vips
// compose it: the canvas is the logical screen (grown to the first frame
// where that frame reaches past it) and starts transparent black; each
// frame's pixels go where its rectangle lies (an interlaced frame's rows in
// their passes' order) and its transparent colour leaves what is below;
// before the next frame, the frame's disposal clears its rectangle to
// transparent (2) or puts back what was there before it (3). The rows are
// RGBA where the file has any transparency (or a first frame that does not
// cover the canvas), RGB otherwise. The file is held in memory (GIF frames
// must all be scanned first: their count, the comments and the loop count
// come from the whole file), within the memory limit with the canvas, which
// is checked from the screen's size before anything is read past it.
//
// Writing: each frame (a whole canvas) quantised to its own palette of at
// most 256 colours: exactly where the frame has that few, otherwise by
// giflib's own median-cut quantiser (GifQuantizeBuffer, which first takes
// each channel to 5 bits); a pixel of alpha 0 becomes the frame's
// transparent colour (one entry kept for it), any other alpha is opaque.
// An animation gets its loop count (the NETSCAPE2.0 extension) and each
// frame its time; the comment goes into comment extensions.
#include <gif_lib.h>

#include <algorithm>
#include <cstdlib>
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

// The file in memory, as giflib reads it.
struct Source {
  const unsigned char* data = nullptr;
  size_t size = 0;
  size_t at = 0;
};

int read_source(GifFileType* gif, GifByteType* out, int n) {
  auto* s = static_cast<Source*>(gif->UserData);
  const size_t k = std::min(static_cast<size_t>(std::max(n, 0)), s->size - s->at);
  std::memcpy(out, s->data + s->at, k);
  s->at += k;
  return static_cast<int>(k);
}

// Bytes a comment may take, all extensions together.
constexpr size_t kCommentBytes = kMaxMetadataBlock;

// What one frame's Graphic Control Extension says.
struct Control {
  int transparent = NO_TRANSPARENT_COLOR;
  int disposal = DISPOSAL_UNSPECIFIED;
  int delay = 0;  // hundredths of a second
};

// The reason of giflib's error code; an allocation giflib could not make is
// thrown as such, the run's out of memory.
std::string gif_reason(int code) {
  if (code == D_GIF_ERR_NOT_ENOUGH_MEM) throw std::bad_alloc();
  if (code == D_GIF_ERR_READ_FAILED || code == D_GIF_ERR_EOF_TOO_SOON) return "GIF: the file ends early";
  const char* text = GifErrorString(code);
  return std::string("GIF: ") + (text ? text : "unknown error");
}

// One walk through the file's records with giflib: extensions as they come,
// each frame's description, its data decoded or skipped.
class Walk {
 public:
  ~Walk() { close(); }
  bool open(const std::string& file, std::string* reason) {
    source_ = {reinterpret_cast<const unsigned char*>(file.data()), file.size(), 0};
    int error = 0;
    gif_ = DGifOpen(&source_, read_source, &error);
    if (!gif_) *reason = gif_reason(error);
    return gif_ != nullptr;
  }
  void close() {
    int error = 0;
    if (gif_) DGifCloseFile(gif_, &error);
    gif_ = nullptr;
  }
  GifFileType* gif() const { return gif_; }
  bool fail(std::string* reason) const {
    *reason = gif_reason(gif_->Error);
    return false;
  }
  // The next frame's description, with the extensions before it read (into
  // control, comments and the loop count). False at the end (*reason empty)
  // or after *reason.
  bool next_frame(Control* control, std::vector<std::string>* comments, size_t* comment_bytes,
                  int* loop_count, bool* whole_frames, std::string* reason);
  // The current frame's data, passed over.
  bool skip_data(std::string* reason) {
    int size = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif_, &size, &block) == GIF_ERROR) return fail(reason);
    while (block) {
      if (DGifGetCodeNext(gif_, &block) == GIF_ERROR) return fail(reason);
    }
    return true;
  }

 private:
  bool read_extension(Control* control, std::vector<std::string>* comments, size_t* comment_bytes,
                      int* loop_count, std::string* reason);
  Source source_;
  GifFileType* gif_ = nullptr;
};

bool Walk::read_extension(Control* control, std::vector<std::string>* comments,
                          size_t* comment_bytes, int* loop_count, std::string* reason) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif_, &code, &block) == GIF_ERROR) return fail(reason);
  bool first = true, looping = false;
  std::string comment;
  while (block) {
    const size_t n = block[0];
    const GifByteType* data = block + 1;
    if (code == GRAPHICS_EXT_FUNC_CODE && first) {
      GraphicsControlBlock gcb;
      if (n == 4 && DGifExtensionToGCB(n, data, &gcb) == GIF_OK) {
        control->transparent = gcb.TransparentColor;
        control->disposal = gcb.DisposalMode;
        control->delay = gcb.DelayTime;
      }
    } else if (code == APPLICATION_EXT_FUNC_CODE && first) {
      looping = n == 11 && (std::memcmp(data, "NETSCAPE2.0", 11) == 0 ||
                            std::memcmp(data, "ANIMEXTS1.0", 11) == 0);
    } else if (code == APPLICATION_EXT_FUNC_CODE && looping && n >= 3 && data[0] == 1) {
      *loop_count = data[1] | data[2] << 8;
      looping = false;
    } else if (code == COMMENT_EXT_FUNC_CODE && *comment_bytes + comment.size() + n <= kCommentBytes) {
      comment.append(reinterpret_cast<const char*>(data), n);
    }
    first = false;
    if (DGifGetExtensionNext(gif_, &block) == GIF_ERROR) return fail(reason);
  }
  // ImageMagick writes a comment set on an animation once before every
  // frame: a copy of one already taken is the same comment, not more of it.
  if (code == COMMENT_EXT_FUNC_CODE && !comment.empty() &&
      std::find(comments->begin(), comments->end(), comment) == comments->end()) {
    *comment_bytes += comment.size();
    comments->push_back(std::move(comment));
  }
  return true;
}

bool Walk::next_frame(Control* control, std::vector<std::string>* comments, size_t* comment_bytes,
                      int* loop_count, bool* whole_frames, std::string* reason) {
  reason->clear();
  *control = Control();
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif_, &type) == GIF_ERROR) {
      // A file whose trailer is missing after whole frames ends there, as
      // browsers read it.
      if (*whole_frames && gif_->Error == D_GIF_ERR_READ_FAILED) return false;
      return fail(reason);
    }
    if (type == TERMINATE_RECORD_TYPE) return false;
    if (type == EXTENSION_RECORD_TYPE) {
      if (!read_extension(control, comments, comment_bytes, loop_count, reason)) return false;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) {
      *reason = "GIF: a block of no known kind";
      return false;
    }
    // giflib keeps every frame's description, which is not needed: the
    // list is let go and counted afresh (giflib would index past it).
    GifFreeSavedImages(gif_);
    gif_->ImageCount = 0;
    if (DGifGetImageDesc(gif_) == GIF_ERROR) return fail(reason);
    *whole_frames = false;
    return true;
  }
}

// Zero-filled memory that the system hands out as it is first written: a
// canvas whose frames never reach its rows (a cut file announcing a large
// screen) costs nothing for them.
class Canvas {
 public:
  Canvas() = default;
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  ~Canvas() { std::free(p_); }
  bool allocate(size_t n) {
    std::free(p_);
    p_ = static_cast<unsigned char*>(std::calloc(n, 1));
    n_ = p_ ? n : 0;
    return p_ != nullptr;
  }
  unsigned char* data() const { return p_; }
  size_t size() const { return n_; }

 private:
  unsigned char* p_ = nullptr;
  size_t n_ = 0;
};

class GifReader : public FileReader {
 public:
  explicit GifReader(std::unique_ptr<ByteInput> in) : in_(std::move(in)) {}

  bool open(std::string* reason);
  int width() const override { return width_; }
  int height() const override { return height_; }
  int channels() const override { return channels_; }
  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override {
    if (count < 0 || count > height_ - next_) {
      *reason = "GIF: rows past the picture's end asked for";
      return false;
    }
    const size_t w = static_cast<size_t>(width_);
    for (int i = 0; i < count; ++i) {
      const unsigned char* src = canvas_.data() + static_cast<size_t>(next_ + i) * w * 4;
      unsigned char* out = dst + i * stride;
      if (channels_ == kRgba) {
        std::memcpy(out, src, w * 4);
      } else {
        for (size_t x = 0; x < w; ++x) std::memcpy(out + 3 * x, src + 4 * x, 3);
      }
    }
    next_ += count;
    return true;
  }
  FileFacts facts() const override { return facts_; }
  Pictures pictures() const override { return frames_ > 1 ? Pictures::kFrames : Pictures::kOne; }
  int picture_count() const override { return frames_ > 1 ? frames_ : 1; }
  bool next_picture(std::string* reason) override {
    reason->clear();
    if (frames_ <= 1 || drawn_ >= frames_) return false;
    next_ = 0;
    return draw_next(reason);
  }
  int duration_ms() const override { return frames_ > 1 ? control_.delay * 10 : 0; }
  // The times the animation plays (0: for ever), as vips counts them: the
  // loop extension's count is of the repeats after the first showing; no
  // extension, played once.
  int loop_count() const override {
    return loop_count_ < 0 ? 1 : loop_count_ == 0 ? 0 : loop_count_ + 1;
  }

 private:
  bool scan(std::string* reason);
  // The next frame onto the canvas, the previous one disposed of first.
  bool draw_next(std::string* reason);
  bool draw(std::string* reason);

  std::unique_ptr<ByteInput> in_;
  std::string file_;
  Walk walk_;
  int width_ = 0, height_ = 0, next_ = 0;
  int channels_ = kRgb;
  Canvas canvas_;    // RGBA
  Canvas previous_;  // before the current frame, for disposal 3
  Control control_;                      // the current frame's
  int left_ = 0, top_ = 0, frame_width_ = 0, frame_height_ = 0;  // its rectangle
  int frames_ = 0, drawn_ = 0;
  bool needs_previous_ = false;
  int loop_count_ = -1;  // the loop extension's repeats (0: for ever); -1: none
  std::vector<std::string> comments_;
  size_t comment_bytes_ = 0;
  FileFacts facts_;
};

bool GifReader::open(std::string* reason) {
  // The header and the screen: the canvas's least size, checked first.
  size_t n = 0;
  const unsigned char* head = in_->peek(13, &n);
  if (n < 13) {
    if (in_->failed()) failure_kind_ = FailureKind::kIo;
    *reason = in_->failed() ? "GIF: " + in_->error_reason() : "GIF: the file ends early";
    return false;
  }
  const std::string version(reinterpret_cast<const char*>(head), 6);
  const uint64_t screen = (uint64_t{head[6]} | uint64_t{head[7]} << 8) * (uint64_t{head[8]} | uint64_t{head[9]} << 8);
  if (!within_memory_limit("GIF", 4 * screen, reason)) return false;
  // The whole file, within what the limit leaves beside the canvas.
  const uint64_t limit = read_options().memory_limit;
  std::vector<unsigned char> chunk(size_t{1} << 16);
  for (;;) {
    const size_t got = in_->read(chunk.data(), chunk.size());
    if (got == 0) break;
    if (file_.size() + got + 4 * screen > limit) {
      return within_memory_limit("GIF", file_.size() + got + 4 * screen, reason);
    }
    file_.append(reinterpret_cast<const char*>(chunk.data()), got);
  }
  if (in_->failed()) {
    failure_kind_ = FailureKind::kIo;
    *reason = "GIF: " + in_->error_reason();
    return false;
  }
  if (!scan(reason)) return false;
  for (const std::string& c : comments_) metadata_.comment += c;
  facts_.format = version;
  if (!walk_.open(file_, reason)) return false;
  if (!draw_next(reason)) return false;
  // Every GIF is a palette; transparency is what gives the rows alpha.
  facts_.format += channels_ == kRgba ? ", palette with transparency" : ", palette";
  if (walk_.gif()->Image.Interlace) facts_.format += ", interlaced";
  // One frame is a lone picture, told as other formats tell one.
  if (frames_ > 1) facts_.lines.emplace_back("frames", std::to_string(frames_));
  if (loop_count_ >= 0) {
    facts_.lines.emplace_back("loop count", loop_count_text(static_cast<uint64_t>(loop_count_)));
  }
  for (const std::string& c : comments_) facts_.lines.emplace_back("comment", one_line(c));
  return true;
}

// The first walk: frames counted, the canvas sized and checked, comments,
// the loop count and whether anything is transparent found.
bool GifReader::scan(std::string* reason) {
  if (!walk_.open(file_, reason)) return false;
  GifFileType* gif = walk_.gif();
  bool whole = false, transparent = false;
  Control control;
  while (walk_.next_frame(&control, &comments_, &comment_bytes_, &loop_count_, &whole, reason)) {
    const GifImageDesc& d = gif->Image;
    if (frames_ == 0) {
      width_ = std::max(gif->SWidth, d.Left + d.Width);
      height_ = std::max(gif->SHeight, d.Top + d.Height);
      transparent = d.Left > 0 || d.Top > 0 || d.Left + d.Width < width_ || d.Top + d.Height < height_;
    }
    transparent = transparent || control.transparent != NO_TRANSPARENT_COLOR;
    needs_previous_ = needs_previous_ || control.disposal == DISPOSE_PREVIOUS;
    if (!walk_.skip_data(reason)) return false;
    ++frames_;
    whole = true;
  }
  if (!reason->empty()) return false;
  if (frames_ == 0) {
    *reason = "GIF: the file holds no picture";
    return false;
  }
  if (width_ <= 0 || height_ <= 0) {
    *reason = "GIF: the picture is empty";
    return false;
  }
  const uint64_t canvas = uint64_t{4} * static_cast<uint64_t>(width_) * static_cast<uint64_t>(height_);
  if (!within_memory_limit("GIF", file_.size() + canvas * (needs_previous_ ? 2 : 1), reason)) return false;
  channels_ = transparent ? kRgba : kRgb;
  if (!canvas_.allocate(static_cast<size_t>(canvas)) ||
      (needs_previous_ && !previous_.allocate(static_cast<size_t>(canvas)))) {
    throw std::bad_alloc();  // the run's out of memory, as every reader's
  }
  walk_.close();
  return true;
}

bool GifReader::draw_next(std::string* reason) {
  // What the frame before leaves.
  const size_t w = static_cast<size_t>(width_);
  if (drawn_ > 0 && control_.disposal == DISPOSE_BACKGROUND) {
    // Its rectangle cleared: to transparent where the frame had a
    // transparent colour, to the screen's background colour otherwise (as
    // vips and Pillow dispose of it).
    unsigned char fill[4] = {0, 0, 0, 0};
    const ColorMapObject* map = walk_.gif()->SColorMap;
    const int background = walk_.gif()->SBackGroundColor;
    if (control_.transparent == NO_TRANSPARENT_COLOR && map && map->Colors && background >= 0 &&
        background < map->ColorCount) {
      fill[0] = map->Colors[background].Red;
      fill[1] = map->Colors[background].Green;
      fill[2] = map->Colors[background].Blue;
      fill[3] = 255;
    }
    for (int y = std::max(top_, 0); y < std::min(top_ + frame_height_, height_); ++y) {
      const int x0 = std::max(left_, 0), x1 = std::min(left_ + frame_width_, width_);
      unsigned char* row = canvas_.data() + static_cast<size_t>(y) * w * 4;
      for (int x = x0; x < x1; ++x) std::memcpy(row + 4 * static_cast<size_t>(x), fill, 4);
    }
  } else if (drawn_ > 0 && control_.disposal == DISPOSE_PREVIOUS && previous_.data()) {
    std::memcpy(canvas_.data(), previous_.data(), canvas_.size());
  }
  // The comments and the loop count were taken by the scan.
  bool whole = drawn_ > 0;
  std::vector<std::string> comments;
  size_t comment_bytes = 0;
  int loop_count = 0;
  if (!walk_.next_frame(&control_, &comments, &comment_bytes, &loop_count, &whole, reason)) {
    if (reason->empty()) *reason = "GIF: the file holds fewer frames than it did";
    return false;
  }
  if (control_.disposal == DISPOSE_PREVIOUS && previous_.data()) {
    std::memcpy(previous_.data(), canvas_.data(), canvas_.size());
  }
  if (!draw(reason)) return false;
  ++drawn_;
  return true;
}

bool GifReader::draw(std::string* reason) {
  GifFileType* gif = walk_.gif();
  const GifImageDesc& d = gif->Image;
  left_ = d.Left;
  top_ = d.Top;
  frame_width_ = d.Width;
  frame_height_ = d.Height;
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
  if (!map || !map->Colors) {
    *reason = "GIF: a frame without a colour table";
    return false;
  }
  std::vector<GifPixelType> line(static_cast<size_t>(std::max(d.Width, 1)));
  // Interlaced rows come in four passes: every 8th from 0, every 8th from
  // 4, every 4th from 2, every 2nd from 1.
  static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  const int passes = d.Interlace ? 4 : 1;
  const size_t w = static_cast<size_t>(width_);
  for (int pass = 0; pass < passes; ++pass) {
    const int start = d.Interlace ? kStart[pass] : 0, step = d.Interlace ? kStep[pass] : 1;
    for (int r = start; r < d.Height; r += step) {
      if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return walk_.fail(reason);
      const int y = d.Top + r;
      if (y < 0 || y >= height_) continue;
      unsigned char* row = canvas_.data() + static_cast<size_t>(y) * w * 4;
      for (int i = 0; i < d.Width; ++i) {
        const int x = d.Left + i;
        if (x < 0 || x >= width_) continue;
        const int index = line[static_cast<size_t>(i)];
        if (index == control_.transparent) continue;
        unsigned char* p = row + 4 * static_cast<size_t>(x);
        if (index < map->ColorCount) {
          const GifColorType& c = map->Colors[index];
          p[0] = c.Red;
          p[1] = c.Green;
          p[2] = c.Blue;
        } else {
          p[0] = p[1] = p[2] = 0;  // past the table: black, as browsers show it
        }
        p[3] = 255;
      }
    }
  }
  return true;
}

// ---- Writing.

int write_output(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<ByteOutput*>(gif->UserData);
  return n > 0 && out->write(data, static_cast<size_t>(n)) ? n : 0;
}

// The smallest number of bits a colour table of count entries takes (1 to 8).
int table_bits(int count) {
  int bits = 1;
  while ((1 << bits) < count) ++bits;
  return bits;
}

// One frame quantised: its table and each pixel's index.
struct Quantised {
  std::vector<GifColorType> table;
  std::vector<GifPixelType> indices;
  int transparent = NO_TRANSPARENT_COLOR;
};

// The opaque pixels' colours when there are at most limit of them, into q;
// false when there are more. alpha (or null) marks the transparent pixels
// (0), which are left out.
bool exact_colours(const std::vector<GifByteType>& red, const std::vector<GifByteType>& green,
                   const std::vector<GifByteType>& blue, const std::vector<GifByteType>* alpha,
                   size_t limit, Quantised* q) {
  // Which of the 2^24 colours occur, as bits; stops past the limit.
  std::vector<uint64_t> seen(size_t{1} << 18, 0);
  std::vector<uint32_t> colours;
  const size_t n = red.size();
  const auto colour = [&](size_t i) { return uint32_t{red[i]} << 16 | uint32_t{green[i]} << 8 | blue[i]; };
  for (size_t i = 0; i < n; ++i) {
    if (alpha && (*alpha)[i] == 0) continue;
    const uint32_t c = colour(i);
    uint64_t& word = seen[c >> 6];
    if (word & (uint64_t{1} << (c & 63))) continue;
    word |= uint64_t{1} << (c & 63);
    colours.push_back(c);
    if (colours.size() > limit) return false;
  }
  std::sort(colours.begin(), colours.end());
  q->table.clear();
  for (uint32_t c : colours) {
    q->table.push_back({static_cast<GifByteType>(c >> 16), static_cast<GifByteType>(c >> 8),
                        static_cast<GifByteType>(c)});
  }
  q->indices.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (alpha && (*alpha)[i] == 0) continue;
    q->indices[i] = static_cast<GifPixelType>(
        std::lower_bound(colours.begin(), colours.end(), colour(i)) - colours.begin());
  }
  return true;
}

class GifWriter : public RowWriter {
 public:
  GifWriter(int fd, const WriteOptions& options)
      : out_(fd), comment_(options.metadata.comment), channels_(options.channels),
        loop_count_(options.loop_count) {}
  ~GifWriter() override {
    int error = 0;
    if (gif_) EGifCloseFile(gif_, &error);
  }

  int channels() const override { return channels_; }
  bool holds_pictures() const override { return true; }
  // Frames: their channels and times. Each frame is written once the next
  // one comes (or at the end), so that a lone picture is no animation.
  bool set_picture(const PictureInfo& picture, std::string* reason) override {
    if (picture.channels != kRgb && picture.channels != kRgba) {
      *reason = "GIF: a GIF holds RGB or RGBA rows";
      return false;
    }
    if (pictures_ > 0) animated_ = true;
    if (pictures_ > 0 && !put_frame(reason)) return false;
    ++pictures_;
    channels_ = picture.channels;
    duration_ = picture.duration_ms;
    return true;
  }

  bool begin(int width, int height, std::string* reason) override {
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
      *reason = "GIF: cannot write: a GIF picture holds 1 to 65535 pixels a side";
      return false;
    }
    if (frames_ > 0 && (width != width_ || height != height_)) {
      *reason = "GIF: cannot write: the frames of an animation share one size";
      return false;
    }
    width_ = width;
    height_ = height;
    rows_ = 0;
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    red_.resize(n);
    green_.resize(n);
    blue_.resize(n);
    alpha_.resize(channels_ == kRgba ? n : 0);
    return true;
  }

  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) override {
    if (count < 0 || count > height_ - rows_) {
      *reason = "GIF: cannot write: more rows than the picture has";
      return false;
    }
    const size_t w = static_cast<size_t>(width_);
    const size_t pixel = static_cast<size_t>(channels_);
    for (int i = 0; i < count; ++i) {
      const unsigned char* row = src + i * stride;
      const size_t at = static_cast<size_t>(rows_ + i) * w;
      for (size_t x = 0; x < w; ++x) {
        red_[at + x] = row[pixel * x];
        green_[at + x] = row[pixel * x + 1];
        blue_[at + x] = row[pixel * x + 2];
        if (pixel == 4) alpha_[at + x] = row[pixel * x + 3];
      }
    }
    rows_ += count;
    return true;
  }

  bool finish(std::string* reason) override {
    if (!put_frame(reason)) return false;
    int error = 0;
    GifFileType* gif = gif_;
    gif_ = nullptr;
    if (EGifCloseFile(gif, &error) == GIF_ERROR) return fail(error, reason);
    if (!out_.flush()) {
      *reason = "GIF: " + out_.error_reason();
      return false;
    }
    return true;
  }

 private:
  bool fail(int code, std::string* reason) {
    if (code == E_GIF_ERR_NOT_ENOUGH_MEM) throw std::bad_alloc();
    if (out_.failed()) {
      *reason = "GIF: " + out_.error_reason();
    } else {
      const char* text = GifErrorString(code);
      *reason = std::string("GIF: cannot write: ") + (text ? text : "unknown error");
    }
    return false;
  }
  bool quantise(Quantised* q, std::string* reason);
  bool start(std::string* reason);
  // The frame gathered so far, written.
  bool put_frame(std::string* reason);

  ByteOutput out_;
  std::string comment_;
  int channels_;
  int loop_count_;
  GifFileType* gif_ = nullptr;
  int width_ = 0, height_ = 0, rows_ = 0;
  int pictures_ = 0, frames_ = 0, duration_ = 0;
  bool animated_ = false;  // a second picture has come
  std::vector<GifByteType> red_, green_, blue_, alpha_;
};

bool GifWriter::quantise(Quantised* q, std::string* reason) {
  const std::vector<GifByteType>* alpha = nullptr;
  if (!alpha_.empty() && std::find(alpha_.begin(), alpha_.end(), 0) != alpha_.end()) alpha = &alpha_;
  // One entry is kept for the transparent colour.
  const size_t colours = alpha ? 255 : 256;
  if (!exact_colours(red_, green_, blue_, alpha, colours, q)) {
    int size = static_cast<int>(colours);
    q->table.assign(256, GifColorType{0, 0, 0});
    q->indices.resize(red_.size());
    if (GifQuantizeBuffer(static_cast<unsigned>(width_), static_cast<unsigned>(height_), &size,
                          red_.data(), green_.data(), blue_.data(), q->indices.data(),
                          q->table.data()) == GIF_ERROR) {
      *reason = "GIF: cannot write: the colours could not be quantised";
      return false;
    }
    q->table.resize(static_cast<size_t>(std::max(size, 1)));
  }
  if (alpha) {
    q->transparent = static_cast<int>(q->table.size());
    q->table.push_back(GifColorType{0, 0, 0});
    for (size_t i = 0; i < alpha_.size(); ++i) {
      if (alpha_[i] == 0) q->indices[i] = static_cast<GifPixelType>(q->transparent);
    }
  }
  return true;
}

// The screen, the loop count of an animation and the comment.
bool GifWriter::start(std::string* reason) {
  int error = 0;
  gif_ = EGifOpen(&out_, write_output, &error);
  if (!gif_) return fail(error, reason);
  const bool animation = animated_;
  EGifSetGifVersion(gif_, animation || channels_ == kRgba || !comment_.empty());
  bool ok = EGifPutScreenDesc(gif_, width_, height_, 8, 0, nullptr) == GIF_OK;
  // Played loop_count_ times (0: for ever): the extension counts the
  // repeats; an animation played once has none.
  if (ok && animation && loop_count_ != 1) {
    const int repeats = loop_count_ <= 0 ? 0 : std::min(loop_count_ - 1, 65535);
    const unsigned char loop[3] = {1, static_cast<unsigned char>(repeats & 0xFF),
                                   static_cast<unsigned char>(repeats >> 8 & 0xFF)};
    ok = EGifPutExtensionLeader(gif_, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(gif_, 11, "NETSCAPE2.0") == GIF_OK &&
         EGifPutExtensionBlock(gif_, 3, loop) == GIF_OK && EGifPutExtensionTrailer(gif_) == GIF_OK;
  }
  // A comment's bytes go in sub-blocks of 255, NULs and all.
  if (ok && !comment_.empty()) {
    ok = EGifPutExtensionLeader(gif_, COMMENT_EXT_FUNC_CODE) == GIF_OK;
    for (size_t at = 0; ok && at < comment_.size(); at += 255) {
      const size_t n = std::min<size_t>(255, comment_.size() - at);
      ok = EGifPutExtensionBlock(gif_, static_cast<int>(n), comment_.data() + at) == GIF_OK;
    }
    ok = ok && EGifPutExtensionTrailer(gif_) == GIF_OK;
  }
  return ok || fail(gif_->Error, reason);
}

bool GifWriter::put_frame(std::string* reason) {
  if (rows_ != height_ || width_ == 0) {
    *reason = "GIF: cannot write: the picture has rows missing";
    return false;
  }
  Quantised q;
  if (!quantise(&q, reason)) return false;
  if (!gif_ && !start(reason)) return false;
  const int bits = table_bits(static_cast<int>(q.table.size()));
  q.table.resize(size_t{1} << bits, GifColorType{0, 0, 0});
  ColorMapObject* map = GifMakeMapObject(1 << bits, q.table.data());
  if (!map) throw std::bad_alloc();
  bool ok = true;
  if (animated_ || q.transparent != NO_TRANSPARENT_COLOR) {
    // Each frame is a whole canvas: one with transparent pixels clears the
    // canvas after it, so that the next one's show through to what is below.
    GraphicsControlBlock gcb;
    gcb.DisposalMode = q.transparent != NO_TRANSPARENT_COLOR ? DISPOSE_BACKGROUND : DISPOSE_DO_NOT;
    gcb.UserInputFlag = false;
    gcb.DelayTime = (duration_ + 5) / 10;
    gcb.TransparentColor = q.transparent;
    GifByteType block[4];
    EGifGCBToExtension(&gcb, block);
    ok = EGifPutExtension(gif_, GRAPHICS_EXT_FUNC_CODE, 4, block) == GIF_OK;
  }
  ok = ok && EGifPutImageDesc(gif_, 0, 0, width_, height_, false, map) == GIF_OK;
  GifFreeMapObject(map);
  for (int y = 0; ok && y < height_; ++y) {
    ok = EGifPutLine(gif_, q.indices.data() + static_cast<size_t>(y) * static_cast<size_t>(width_),
                     width_) == GIF_OK;
  }
  if (!ok) return fail(gif_->Error, reason);
  ++frames_;
  return true;
}

}  // namespace

bool is_gif_signature(const unsigned char* b, size_t n) {
  return n >= 6 && std::memcmp(b, "GIF8", 4) == 0 && (b[4] == '7' || b[4] == '9') && b[5] == 'a';
}

std::unique_ptr<FileReader> open_gif_reader(std::unique_ptr<ByteInput> in,
                                            const ReadOptions& options, Failure* failure) {
  return open_file_reader<GifReader>(std::move(in), options, failure);
}

std::unique_ptr<RowWriter> open_gif_writer(int fd, const WriteOptions& options,
                                           std::string* /*reason*/) {
  return std::unique_ptr<RowWriter>(new GifWriter(fd, options));
}

namespace {
std::string gif_library_version() {
  return std::to_string(GIFLIB_MAJOR) + "." + std::to_string(GIFLIB_MINOR) + "." +
         std::to_string(GIFLIB_RELEASE);
}
}  // namespace

extern const FormatEntry kGifFormat = {
    Format::kGif, "gif", "GIF", nullptr, {".gif", nullptr},
    is_gif_signature, open_gif_reader, open_gif_writer,
    0,
    kHoldsAlpha | kHoldsFrames,
    kKeepsComment,
    false, "giflib", gif_library_version};

}  // namespace engine
}  // namespace kelvo
