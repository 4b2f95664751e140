// Pictures for the writer tests, and a writer run into a temporary file.
#ifndef KELVOIMG_TESTS_WRITERS_WRITER_SUPPORT_H
#define KELVOIMG_TESTS_WRITERS_WRITER_SUPPORT_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "formats.h"
#include "support/temp_file.h"

namespace kelvo_test {

// 8-bit RGB rows, top row first, width * 3 bytes each.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;  // rows of `channels` bytes a pixel
  int channels = 3;
  const unsigned char* row(int y) const {
    return rgb.data() + static_cast<size_t>(y) * width * channels;
  }
};

// Smooth gradients with a little noise and one sharp edge: every PNG filter
// wins somewhere, and lossy codecs stay close.
inline Picture photo_like(int w, int h, unsigned seed = 1, int noise = 6) {
  Picture p{w, h, std::vector<unsigned char>(static_cast<size_t>(w) * h * 3)};
  uint32_t state = seed * 2654435761u + 1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        state = state * 1664525u + 1013904223u;
        const int n = noise ? static_cast<int>(state >> 24) % (2 * noise + 1) - noise : 0;
        int v = (x * (c + 1) * 3 + y * (3 - c) * 2) % 400;
        if (v > 200) v = 400 - v;
        if (x > w / 2 && y > h / 3) v = 255 - v;
        v += 20 + n;
        p.rgb[(static_cast<size_t>(y) * w + x) * 3 + c] =
            static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return p;
}

// Runs a writer of options over pic into a file in dir, rows handed over in
// batches of `batch` (the first bottom up through a negative stride when
// batch > 1). The file's bytes, or "" after *reason.
inline std::string write_picture(const TempDir& dir, const Picture& pic,
                                 const kelvo::engine::WriteOptions& options, std::string* reason,
                                 int batch = 7) {
  const std::string path = dir.file("out");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    *reason = "cannot create";
    return "";
  }
  bool ok;
  {
    std::unique_ptr<kelvo::engine::RowWriter> w = kelvo::engine::open_writer(fd, options, reason);
    ok = w && w->begin(pic.width, pic.height, reason);
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(pic.width) * pic.channels;
    for (int y = 0; ok && y < pic.height; y += batch) {
      const int n = std::min(batch, pic.height - y);
      if (y == 0 && n > 1) {
        // The same rows, stored bottom up in a copy.
        std::vector<unsigned char> flipped(static_cast<size_t>(row) * n);
        for (int i = 0; i < n; ++i) {
          std::copy(pic.row(y + i), pic.row(y + i) + row, flipped.data() + (n - 1 - i) * row);
        }
        ok = w->write_rows(flipped.data() + (n - 1) * row, -row, n, reason);
      } else {
        ok = w->write_rows(pic.row(y), row, n, reason);
      }
    }
    ok = ok && w->finish(reason);
  }
  close(fd);
  return ok ? read_file(path) : std::string();
}

// The picture in file, through the engine's own reader for its format.
inline Picture read_back(const TempDir& dir, const std::string& file, std::string* reason) {
  const std::string path = dir.file("back");
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
      std::fwrite(file.data(), 1, file.size(), f);
      std::fclose(f);
    }
  }
  Picture p;
  const int fd = open(path.c_str(), O_RDONLY);
  std::unique_ptr<kelvo::engine::RowReader> r = kelvo::engine::open_reader(fd, kelvo::engine::ReadOptions(), reason);
  if (r) {
    p.width = r->width();
    p.height = r->height();
    p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
    if (!r->read_rows(p.rgb.data(), static_cast<std::ptrdiff_t>(p.width) * 3, p.height, reason)) {
      p = Picture();
    }
  }
  close(fd);
  return p;
}

// Peak signal-to-noise ratio of b against a, in dB (a and b of one size).
inline double psnr(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * a.size() / sum);
}

// Runs a shell command; its exit status.
inline int shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

}  // namespace kelvo_test

#endif  // KELVOIMG_TESTS_WRITERS_WRITER_SUPPORT_H
