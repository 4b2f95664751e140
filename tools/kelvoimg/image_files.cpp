// Loading and saving pictures by file kind.
#include "image_files.h"

#include <strings.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "library_call.h"
#include "png_files.h"

namespace kelvo {
namespace cli {
namespace {

// Sizes a library picture's pixel storage and writes it out by the path's extension. Both ways of
// saving put the last storage row first in the file: PNG output walks the rows with a negative
// stride and leaves the picture untouched, while the library's writer needs the rows reversed in
// place beforehand. Both rely on rows packed at width * 3 bytes from the address storage() gives.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  // The strict > rejects a name that is nothing but the extension, such as ".png".
  return s.size() > n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

constexpr uintptr_t kHugePage = 2u << 20;

}  // namespace

bool open_storage(KelvoImg* img, int w, int h, std::string* reason) {
  if (call_library([&] { return img->Iopen(w, h); }, reason) != 0) return false;
  const uintptr_t first = reinterpret_cast<uintptr_t>(storage(img));
  // Start rounds up and end rounds down, so the advice covers only whole 2 MiB pages inside the
  // storage: 6 MiB starting at 3 MiB gives 4 to 8 MiB.
  const uintptr_t begin = (first + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (first + static_cast<uintptr_t>(w) * 3 * static_cast<uintptr_t>(h)) &
                        ~(kHugePage - 1);
  // Only a hint: where the kernel gives no huge pages, 4 KiB pages serve.
  if (first && end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  return true;
}

OutputKind output_kind(const std::string& path) {
  if (ends_with(path, ".ppm")) return OutputKind::kPpm;
  if (ends_with(path, ".png")) return OutputKind::kPng;
  return OutputKind::kNone;
}

unsigned char* storage(KelvoImg* img) {
  // Without columns there is no origin pixel to take the address of.
  if (img->Width() < 1) return nullptr;
  return reinterpret_cast<unsigned char*>(&(*img)(img->OrigX(), img->OrigY()));
}

void flip_rows(KelvoImg* img) {
  const size_t row = static_cast<size_t>(img->Width()) * 3;
  unsigned char* base = storage(img);
  if (!base || img->Height() < 2) return;
  std::unique_ptr<unsigned char[]> spare(new (std::nothrow) unsigned char[row]);
  unsigned char* low = base;
  unsigned char* high = base + (static_cast<size_t>(img->Height()) - 1) * row;
  // With an odd height the pointers meet on the middle row, which stays put.
  for (; low < high; low += row, high -= row) {
    if (spare) {
      std::memcpy(spare.get(), low, row);
      std::memcpy(low, high, row);
      std::memcpy(high, spare.get(), row);
    } else {
      // Without memory for a spare row, the swap goes byte by byte in place.
      std::swap_ranges(low, low + row, high);
    }
  }
}

bool save_image(const std::string& path, KelvoImg* img, std::string* reason) {
  const int w = img->Width(), h = img->Height();
  if (output_kind(path) == OutputKind::kPng) {
    const unsigned char* base = storage(img);
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(w) * 3;
    return write_png(path, w, h, base ? base + (h - 1) * row : nullptr, -row, reason);
  }
  // Opened here first for a plain reason when the file cannot be created.
  File probe(std::fopen(path.c_str(), "wb"));
  if (!probe) {
    *reason = std::string("cannot create: ") + std::strerror(errno);
    return false;
  }
  // Closed before IWrite opens the same path by name.
  probe.reset();
  flip_rows(img);
  return call_library([&] { return img->IWrite(path.c_str()); }, reason) == 0;
}

}  // namespace cli
}  // namespace kelvo
