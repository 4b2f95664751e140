// Whole PNG pictures through the engine's row reader and writer.
#include "png_files.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "image_files.h"
#include "rules/storage_rule.h"

namespace kelvo {
namespace cli {

bool read_png(std::FILE* f, KelvoImg* img, std::string* reason, PngFacts* facts) {
  std::fflush(f);
  std::unique_ptr<engine::ByteInput> in(new engine::ByteInput(fileno(f)));
  std::unique_ptr<engine::RowReader> reader = engine::open_png_reader(std::move(in), reason, facts);
  if (!reader) return false;
  const int w = reader->width(), h = reader->height();
  if (!kelvo::detail::storage_fits(w, h)) {
    *reason = "PNG: image too large for its storage (above INT_MAX bytes)";
    return false;
  }
  if (!open_storage(img, w, h, reason)) return false;  // the library's own reason
  const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(w) * 3;
  return reader->read_rows(storage(img) + (h - 1) * row, -row, h, reason);
}

bool write_png(const std::string& path, int w, int h, const unsigned char* top,
               std::ptrdiff_t stride, std::string* reason) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *reason = std::string("cannot create: ") + std::strerror(errno);
    return false;
  }
  bool ok;
  {
    const std::unique_ptr<engine::RowWriter> writer =
        engine::open_png_writer(fileno(f), engine::WriteOptions(), reason);
    ok = writer && writer->begin(w, h, reason) && writer->write_rows(top, stride, h, reason) &&
         writer->finish(reason);
  }
  // A failed close is a failed write: the data may not have reached the file.
  if (std::fclose(f) != 0 && ok) {
    *reason = std::string("PNG: cannot write: ") + std::strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace cli
}  // namespace kelvo
