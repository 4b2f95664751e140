// A baseline JPEG's restart intervals decoded on many threads, to the same
// pixels as one libjpeg decoder over the whole file.
//
// Where the file is one Huffman-coded sequential scan whose restart interval
// is a whole number of MCU rows, its entropy-coded data is cut at the restart
// markers into slices of whole intervals. Each slice is decoded by a
// decompressor of its own, as a picture of its own: the file's tables, a
// frame of the slice's height and the slice's data. Where the colours are
// upsampled across rows (4:2:0, 4:4:0: libjpeg's fancy upsampling reads the
// chroma row above and below), the interval above and the MCU row below the
// slice are decoded with it and their rows dropped, so that every kept row
// sees the chroma rows it sees in the whole picture. Within an interval the
// decoder starts afresh (the DC predictions, the bit reader), and the IDCT
// and colour conversion work block by block: the kept rows are exactly the
// whole decoder's.
//
// Slices are read and cut on the reader's thread, decoded on workers, and
// handed on in order; memory is the slices in flight. The markers are checked
// as the data is cut: a marker out of order, missing, or any other marker or
// the end of the file before the last interval means the data is damaged.
// Everything from the first slice not yet cut is then decoded on one thread
// by one decompressor that starts at a restart before it and reads on through
// the file as the whole decoder would (its restart markers renumbered from
// there, which libjpeg's resynchronisation cannot tell from the original
// ones), so the verdict and the pixels are those of the one-thread read.
#ifndef KELVOIMG_ENGINE_FORMATS_JPEG_SLICES_H
#define KELVOIMG_ENGINE_FORMATS_JPEG_SLICES_H

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>
#include <memory>
#include <string>

namespace kelvo {
namespace engine {

class ByteInput;

// How the decoder's output samples become the reader's rows: grey and RGB
// as they are, CMYK (inverted as Adobe's programs store it, or not)
// multiplied out by K into RGB.
struct JpegSamples {
  int components = 3;
  bool inverted_cmyk = false;
  // Bytes of a row's pixel as the reader gives it: 1 for grey, else 3.
  int row_channels() const { return components == 1 ? 1 : 3; }
};
// One row of width pixels of the decoder's samples into the reader's row.
void jpeg_samples_to_rows(const JpegSamples& samples, const unsigned char* src, unsigned char* dst,
                          size_t width);

// Whether a warning of libjpeg's (its msg_code) fails the read: those that
// say data is missing, and any warning once the file has ended (ended: the
// end of the input was met and an end marker put in its place).
bool jpeg_warning_fails(int msg_code, bool ended);

// What a decompressor's error hooks leave for the code that called libjpeg:
// libjpeg's failures may not return, so the hooks store the message and jump
// back to jump. A decoder derives from it; jpeg_decode_hooks points the
// decompressor's client_data at it. No C++ object may be alive in a frame
// that the jump leaves.
struct JpegDecodeTrap {
  std::jmp_buf jump;
  std::string message;
  bool out_of_memory = false;  // libjpeg's memory manager could not allocate
  // The end of the input was met and an end marker put in its place: any
  // warning after it fails (see jpeg_warning_fails).
  bool ended = false;
};
// Sets err up (jpeg_std_error) with hooks that fail on every error and on the
// warnings that jpeg_warning_fails names, drop the others and the trace
// messages, and print nothing; cinfo->err and client_data then lead to them.
void jpeg_decode_hooks(j_decompress_ptr cinfo, jpeg_error_mgr* err, JpegDecodeTrap* trap);
// The trap cinfo's hooks fill.
inline JpegDecodeTrap* jpeg_trap_of(j_common_ptr cinfo) {
  return static_cast<JpegDecodeTrap*>(cinfo->client_data);
}
// Fails the decoding as libjpeg's own errors do: stores the message of
// cinfo->err's msg_code and jumps.
[[noreturn]] void jpeg_decode_failed(j_common_ptr cinfo);

class JpegSlices {
 public:
  // Whether the picture whose header cinfo has read (not yet started) is
  // decoded in slices: one sequential Huffman-coded scan of 8-bit samples,
  // a restart interval of whole MCU rows and more than one interval.
  static bool applies(j_decompress_ptr cinfo);

  // The decoding of the picture in cinfo (applies() is true, the output
  // colour space set), whose entropy-coded data begins with the n bytes at
  // buffered and goes on in in. threads >= 2.
  JpegSlices(j_decompress_ptr cinfo, const JpegSamples& samples, const unsigned char* buffered,
             size_t n, ByteInput* in, int threads);
  ~JpegSlices();
  JpegSlices(const JpegSlices&) = delete;
  JpegSlices& operator=(const JpegSlices&) = delete;

  // The next count rows, as FileReader::read_rows. A failure's reason is the
  // decoder's message, without the format's name.
  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count, std::string* reason);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_ENGINE_FORMATS_JPEG_SLICES_H
