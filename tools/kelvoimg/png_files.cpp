// Whole PNG pictures through the engine's PNG writer.
#include "png_files.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "image_files.h"

namespace kelvo {
namespace cli {

bool write_png(const std::string& path, int w, int h, const unsigned char* top,
               std::ptrdiff_t stride, std::string* reason) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *reason = std::string("cannot create: ") + std::strerror(errno);
    return false;
  }
  engine::WriteOptions options;
  options.format = engine::Format::kPng;
  bool ok;
  {
    const std::unique_ptr<engine::RowWriter> writer =
        engine::open_writer(fileno(f), options, reason);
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
