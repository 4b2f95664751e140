// Loading and saving pictures by file kind.
#include "image_files.h"

#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "library_call.h"
#include "netpbm_header.h"
#include "png_files.h"
#include "rules/storage_rule.h"

namespace kelvo {
namespace cli {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() > n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

constexpr uintptr_t kHugePage = 2u << 20;

// A stream is copied only as far as a picture in it can reach, so that an
// endless one (/dev/zero, `yes`, a writer that never stops) ends in the
// reader's refusal instead of filling memory. PNG streams, whose length no
// header gives, are taken up to kMaxStreamBytes; larger storage than that
// the library refuses anyway. Netpbm streams (the first byte "P", or "#" of
// a comment) are taken through the end of the raster that their header
// announces, as ILoad ignores what follows; a header longer than
// kMaxHeaderBytes (comment lines without end) is refused. Anything else is
// not taken past its first byte, which is all ILoad needs to refuse it.
constexpr uint64_t kMaxStreamBytes = uint64_t{1} << 31;
constexpr size_t kMaxHeaderBytes = size_t{1} << 20;

std::string cannot_read() { return std::string("cannot read: ") + std::strerror(errno); }

// Copies at most n bytes from in to fd; *copied counts them. False when a
// read or write fails.
bool copy_stream(std::FILE* in, int fd, uint64_t n, uint64_t* copied) {
  char buf[1 << 16];
  *copied = 0;
  while (*copied < n) {
    const size_t want = n - *copied < sizeof buf ? static_cast<size_t>(n - *copied) : sizeof buf;
    const size_t got = std::fread(buf, 1, want, in);
    if (got > 0 && !write_all(fd, buf, got)) return false;
    *copied += got;
    if (got < want) return !std::ferror(in);
  }
  return true;
}

// Copies the stream in to the spool fd, no further than its picture reaches
// (see kMaxStreamBytes). False after setting *reason.
bool spool_stream(std::FILE* in, int fd, std::string* reason) {
  const int first = std::fgetc(in);
  uint64_t limit = 1;  // the first byte
  if (first != EOF) std::ungetc(first, in);
  if (first == 0x89) {
    limit = kMaxStreamBytes + 1;  // one byte more tells a stream above the limit
  } else if (first == 'P' || first == '#') {
    NetpbmHeader header;
    std::string why;
    const bool sound = read_netpbm_header(in, &header, &why, kMaxHeaderBytes);
    if (!sound && header.bytes.size() > kMaxHeaderBytes) {
      *reason = why;
      return false;
    }
    if (!write_all(fd, header.bytes.data(), header.bytes.size())) {
      *reason = cannot_read();
      return false;
    }
    // No raster where ILoad refuses the size from the header.
    limit = 0;
    if (sound && kelvo::detail::storage_fits(header.width, header.height)) {
      limit = static_cast<uint64_t>(header.width) * static_cast<uint64_t>(header.height) *
              (header.grey ? 1 : 3);
    }
  }
  uint64_t copied = 0;
  if (!copy_stream(in, fd, limit, &copied)) {
    *reason = cannot_read();
    return false;
  }
  if (first == 0x89 && copied > kMaxStreamBytes) {
    *reason = "the stream is longer than 2 GiB, more than any picture the tool reads";
    return false;
  }
  return true;
}

}  // namespace

bool open_storage(KelvoImg* img, int w, int h, std::string* reason) {
  if (call_library([&] { return img->Iopen(w, h); }, reason) != 0) return false;
  const uintptr_t first = reinterpret_cast<uintptr_t>(storage(img));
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
  if (img->Width() < 1) return nullptr;
  return reinterpret_cast<unsigned char*>(&(*img)(img->OrigX(), img->OrigY()));
}

bool InputFile::open(const std::string& path, std::string* reason) {
  library_path_ = path;
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) {
    *reason = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fileno(file_), &st) == 0 && S_ISREG(st.st_mode)) return true;
  spool_fd_ = memfd_create("kelvoimg-input", MFD_CLOEXEC);
  bool ok = spool_fd_ >= 0;
  if (!ok) *reason = cannot_read();
  ok = ok && spool_stream(file_, spool_fd_, reason);
  std::fclose(file_);
  file_ = nullptr;
  if (!ok) return false;
  library_path_ = "/proc/self/fd/" + std::to_string(spool_fd_);
  file_ = std::fopen(library_path_.c_str(), "rb");
  if (!file_) {
    *reason = cannot_read();
    return false;
  }
  return true;
}

InputFile::~InputFile() {
  close_stream();
  if (spool_fd_ >= 0) close(spool_fd_);
}

void InputFile::close_stream() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

bool InputFile::is_png() {
  unsigned char head[8];
  const size_t n = std::fread(head, 1, sizeof head, file_);
  std::rewind(file_);
  return is_png_signature(head, n);
}

void flip_rows(KelvoImg* img) {
  const size_t row = static_cast<size_t>(img->Width()) * 3;
  unsigned char* base = storage(img);
  if (!base || img->Height() < 2) return;
  std::unique_ptr<unsigned char[]> spare(new (std::nothrow) unsigned char[row]);
  unsigned char* low = base;
  unsigned char* high = base + (static_cast<size_t>(img->Height()) - 1) * row;
  for (; low < high; low += row, high -= row) {
    if (spare) {
      std::memcpy(spare.get(), low, row);
      std::memcpy(low, high, row);
      std::memcpy(high, spare.get(), row);
    } else {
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
  probe.reset();
  flip_rows(img);
  return call_library([&] { return img->IWrite(path.c_str()); }, reason) == 0;
}

}  // namespace cli
}  // namespace kelvo
