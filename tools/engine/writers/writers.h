// The writers of PNG, JPEG, TIFF and WebP behind open_writer. Each writes
// 8-bit RGB rows onto fd, which it does not close; failures come back as
// reasons that start with the format's name, never printed.
#ifndef KELVOIMG_TOOLS_ENGINE_WRITERS_WRITERS_H
#define KELVOIMG_TOOLS_ENGINE_WRITERS_WRITERS_H

#include <memory>
#include <string>

#include "formats.h"
#include "rows.h"

namespace kelvo {
namespace engine {

// PNG, deflate compressed on options.threads threads (0: every core the
// process may use) at options.compression (zlib's level; -1: the default).
std::unique_ptr<RowWriter> open_parallel_png_writer(int fd, const WriteOptions& options,
                                                    std::string* reason);

// Baseline JPEG at options.quality (1 to 100; 4:2:0 below 90, 4:4:4 from
// 90), its strips encoded on options.threads threads.
std::unique_ptr<RowWriter> open_jpeg_writer(int fd, const WriteOptions& options,
                                            std::string* reason);
// TIFF, deflate strips compressed on options.threads threads at
// options.compression (-1: zlib's default).
std::unique_ptr<RowWriter> open_tiff_writer(int fd, const WriteOptions& options,
                                            std::string* reason);
// WebP: lossy at options.quality, or options.lossless.
std::unique_ptr<RowWriter> open_webp_writer(int fd, const WriteOptions& options,
                                            std::string* reason);

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_TOOLS_ENGINE_WRITERS_WRITERS_H
