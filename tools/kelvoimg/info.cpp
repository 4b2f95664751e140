// `kelvoimg info`. P5 and P6 headers are read by the library's rules, PNG
// files decoded as the tool loads them, and every other format through its
// row reader, which tells what it knows of the file. IN "-" is standard
// input, read once, as a stream.
#include "info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "byte_input.h"
#include "formats.h"
#include "formats.h"

#include "library_call.h"
#include "netpbm_header.h"

namespace kelvo {
namespace cli {
namespace {

constexpr size_t kShownBytes = 16;

std::string hex_bytes(const unsigned char* bytes, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%s%02x", i ? " " : "", bytes[i]);
    s += buf;
  }
  return s;
}

const char* png_colour(int color_type) {
  switch (color_type) {
    case 0: return "grey";
    case 2: return "RGB";
    case 3: return "palette";
    case 4: return "grey and alpha";
    case 6: return "RGB and alpha";
    default: return "unknown colour type";
  }
}

bool netpbm_info(const std::string& path, std::FILE* f) {
  NetpbmHeader header;
  std::string reason;
  if (!read_netpbm_header(f, &header, &reason)) {
    report_failure(path, reason);
    return false;
  }
  unsigned char raster[kShownBytes];
  const size_t got = std::fread(raster, 1, sizeof raster, f);
  std::printf("file: %s\n", path.c_str());
  std::printf("format: %s\n", header.grey ? "P5 (binary grey map)" : "P6 (binary pixel map)");
  std::printf("size: %lld x %lld\n", header.width, header.height);
  std::printf("maximum value: %s\n", header.maxval.c_str());
  for (const std::string& c : header.comments) std::printf("comment: %s\n", c.c_str());
  std::printf("raster: %s\n", got ? hex_bytes(raster, got).c_str() : "(none)");
  return true;
}

// Reads every row, so that a damaged file fails as it does in a command,
// and keeps the first.
bool png_info(const std::string& path, std::unique_ptr<engine::ByteInput> in) {
  engine::PngFacts facts;
  std::string reason;
  std::unique_ptr<engine::FileReader> reader = engine::open_png_reader(std::move(in), &reason, &facts);
  std::vector<unsigned char> first, row;
  if (reader) {
    row.resize(static_cast<size_t>(reader->width()) * 3);
    for (int y = 0; y < reader->height(); ++y) {
      if (!reader->read_rows(row.data(), 0, 1, &reason)) {
        reader.reset();
        break;
      }
      if (y == 0) first = row;
    }
  }
  if (!reader) {
    report_failure(path, reason);
    return false;
  }
  std::printf("file: %s\n", path.c_str());
  std::printf("format: PNG, %d-bit %s%s\n", facts.bit_depth, png_colour(facts.color_type),
              facts.interlaced ? ", interlaced" : "");
  std::printf("size: %d x %d\n", facts.width, facts.height);
  std::printf("maximum value: %d\n", facts.color_type == 3 ? 255 : (1 << facts.bit_depth) - 1);
  for (std::string c : facts.texts) {
    for (char& ch : c) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    std::printf("comment: %s\n", c.c_str());
  }
  for (const auto& line : facts.metadata_lines) {
    std::printf("%s: %s\n", line.first.c_str(), line.second.c_str());
  }
  // The first row as the tool reads it: 8-bit RGB, the file's first row.
  std::printf("raster: %s\n",
              hex_bytes(first.data(), first.size() < kShownBytes ? first.size() : kShownBytes).c_str());
  return true;
}

// JPEG, TIFF, WebP and the Netpbm files that ILoad does not read: the
// reader's facts and its first row. Every row is read, as for PNG, so that
// a damaged or cut file fails here as it does in a command.
bool reader_info(const std::string& path, std::unique_ptr<engine::FileReader> reader) {
  std::string reason;
  std::vector<unsigned char> first(static_cast<size_t>(reader->width()) * 3), row;
  bool ok = reader->read_rows(first.data(), 0, 1, &reason);
  if (ok && reader->height() > 1) row.resize(first.size());
  for (int y = 1; ok && y < reader->height(); ++y) ok = reader->read_rows(row.data(), 0, 1, &reason);
  if (!ok) {
    report_failure(path, reason);
    return false;
  }
  const std::vector<unsigned char>& row0 = first;
  const engine::FileFacts facts = reader->facts();
  std::printf("file: %s\n", path.c_str());
  std::printf("format: %s\n", facts.format.c_str());
  std::printf("size: %d x %d\n", reader->width(), reader->height());
  for (const auto& line : facts.lines) {
    std::printf("%s: %s\n", line.first.c_str(), line.second.c_str());
  }
  std::printf("raster: %s\n",
              hex_bytes(row0.data(), row0.size() < kShownBytes ? row0.size() : kShownBytes).c_str());
  return true;
}

// A stdio stream over the buffered input, so that the PNG and Netpbm code,
// which reads a FILE, takes the bytes already looked at too.
ssize_t cookie_read(void* cookie, char* buf, size_t n) {
  auto* in = static_cast<engine::ByteInput*>(cookie);
  const size_t got = in->read(buf, n);
  if (got == 0 && in->failed()) {
    errno = in->errno_value();
    return -1;
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

bool run_info(const std::string& path) {
  const bool stdin_input = path == "-";
  const int fd = stdin_input ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report_failure(path, std::string("cannot open: ") + std::strerror(errno));
    return false;
  }
  struct Closer {
    int fd;
    bool own;
    ~Closer() {
      if (own) close(fd);
    }
  } closer{fd, !stdin_input};
  auto in = std::make_unique<engine::ByteInput>(fd);
  std::string reason;
  size_t n = 0;
  const unsigned char* head = in->peek(engine::kSignatureBytes, &n);
  if (engine::is_png_signature(head, n)) return png_info(path, std::move(in));
  // A read error (a folder, an I/O error) is told as such, not as content
  // of no known format.
  if (in->failed()) {
    report_failure(path, in->error_reason());
    return false;
  }
  {
    std::unique_ptr<engine::FileReader> reader = engine::open_compressed_reader(&in, &reason);
    if (!reader && !in) {
      report_failure(path, reason);
      return false;
    }
    // P5 and P6 that ILoad's rules take keep the lines they always showed
    // (raw raster bytes); the other Netpbm kinds, and P5 and P6 headers that
    // only the general rules take, are read as pictures.
    if (!reader && engine::is_netpbm_signature(head, n) &&
        (head[1] <= '4' || (engine::parse_netpbm_header(in.get()).ok &&
                            !engine::iload_takes_header(in.get())))) {
      reader = engine::open_netpbm_reader_any(std::move(in), &reason);
      if (!reader) {
        report_failure(path, reason);
        return false;
      }
    }
    if (reader) return reader_info(path, std::move(reader));
  }
  cookie_io_functions_t io = {cookie_read, nullptr, nullptr, nullptr};
  std::FILE* f = fopencookie(in.get(), "r", io);
  if (!f) {
    report_failure(path, std::string("cannot read: ") + std::strerror(errno));
    return false;
  }
  const bool ok = netpbm_info(path, f);
  std::fclose(f);
  return ok;
}

}  // namespace cli
}  // namespace kelvo
