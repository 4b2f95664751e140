/*
 * Picks a compressed file's reader from its peeked first bytes, and keeps the process-wide pixel
 * limit for pictures decoded whole.
 */
#include "readers.h"

#include <atomic>
#include <cstring>

namespace kelvo {
namespace engine {
namespace {

// Loads and stores are relaxed, as no other data is published through this number.
std::atomic<uint64_t> g_whole_picture_limit{kWholePictureDefaultLimit};

}  // namespace

uint64_t whole_picture_pixel_limit() { return g_whole_picture_limit.load(std::memory_order_relaxed); }

void set_whole_picture_pixel_limit(uint64_t pixels) {
  g_whole_picture_limit.store(pixels, std::memory_order_relaxed);
}

bool is_jpeg_signature(const unsigned char* b, size_t n) {
  return n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

bool is_tiff_signature(const unsigned char* b, size_t n) {
  if (n < 4) return false;
  // Classic TIFF (42) and BigTIFF (43), either byte order.
  return (b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
         (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43));
}

bool is_webp_signature(const unsigned char* b, size_t n) {
  // Bytes 4 to 7 are the RIFF size, which varies by file, so they are not compared.
  return n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0;
}

std::unique_ptr<FileReader> open_compressed_reader(std::unique_ptr<ByteInput>* in,
                                                   std::string* reason) {
  // Cleared so that null with an empty reason means no signature matched. The input then stays
  // with the caller, while a match moves it away even if opening fails.
  reason->clear();
  size_t n = 0;
  const unsigned char* b = (*in)->peek(kSignatureBytes, &n);
  if (is_jpeg_signature(b, n)) return open_jpeg_reader(std::move(*in), reason);
  if (is_tiff_signature(b, n)) return open_tiff_reader(std::move(*in), reason);
  if (is_webp_signature(b, n)) return open_webp_reader(std::move(*in), reason);
  return nullptr;
}

}  // namespace engine
}  // namespace kelvo
