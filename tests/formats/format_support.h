// Pictures for the format tests: a deterministic photo-like pattern, Netpbm
// files of the tests' own, other programs run on them, and a whole picture
// decoded through the readers.
#ifndef KELVOIMG_TESTS_FORMATS_FORMAT_SUPPORT_H
#define KELVOIMG_TESTS_FORMATS_FORMAT_SUPPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "formats.h"
#include "support/temp_file.h"

namespace kelvo_format_test {

using kelvo_test::read_file;
using kelvo_test::TempDir;

struct Picture {
  int width = 0;
  int height = 0;
  int channels = 3;  // 1 for grey, 3 for RGB, 4 with alpha
  std::vector<unsigned char> pixels;
  // As 8-bit RGB: grey copied into three channels, alpha dropped.
  std::vector<unsigned char> rgb() const {
    if (channels == 3) return pixels;
    std::vector<unsigned char> out(size_t(width) * height * 3);
    for (size_t i = 0; i < size_t(width) * height; ++i) {
      for (int c = 0; c < 3; ++c) out[3 * i + c] = pixels[i * channels + (channels < 3 ? 0 : c)];
    }
    return out;
  }
};

// Smooth gradients with some noise: compresses like a photo, tests every
// sample value's neighbourhood.
inline Picture pattern(int w, int h, int channels = 3, unsigned seed = 1) {
  Picture p{w, h, channels, std::vector<unsigned char>(size_t(w) * h * channels)};
  uint32_t s = seed * 2654435761u + 1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        s = s * 1664525u + 1013904223u;
        const int v = (x * (5 + 3 * c) + y * (7 - 2 * c)) % 256 + int(s >> 29) - 4;
        unsigned char b = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
        if (c == 3) b = static_cast<unsigned char>(1 + (s >> 24) % 255);  // alpha never 0
        p.pixels[(size_t(y) * w + x) * channels + c] = b;
      }
    }
  }
  return p;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// P5 for grey, P6 for RGB, P7 (PAM, RGB_ALPHA) with alpha.
inline void write_netpbm(const std::string& path, const Picture& p) {
  std::string s;
  if (p.channels == 4) {
    s = "P7\nWIDTH " + std::to_string(p.width) + "\nHEIGHT " + std::to_string(p.height) +
        "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  } else {
    s = std::string(p.channels == 1 ? "P5" : "P6") + "\n" + std::to_string(p.width) + " " +
        std::to_string(p.height) + "\n255\n";
  }
  s.append(p.pixels.begin(), p.pixels.end());
  write_file(path, s);
}

// A P5 or P6 file with maximum value 255, as 8-bit RGB; false when it is not one.
inline bool read_netpbm_rgb(const std::string& path, Picture* p) {
  const std::string s = read_file(path);
  int w = 0, h = 0, maxval = 0, n = 0;
  char kind = 0;
  if (std::sscanf(s.c_str(), "P%c %d %d %d%n", &kind, &w, &h, &maxval, &n) != 4) return false;
  if (maxval != 255 || (kind != '5' && kind != '6')) return false;
  const int channels = kind == '5' ? 1 : 3;
  const size_t bytes = size_t(w) * h * channels;
  if (s.size() < size_t(n) + 1 + bytes) return false;
  Picture raw{w, h, channels, std::vector<unsigned char>(s.begin() + n + 1, s.begin() + n + 1 + bytes)};
  *p = Picture{w, h, 3, raw.rgb()};
  return true;
}

// command with each key replaced by its value, in one pass over command,
// so that a value (a path) is never searched again.
inline std::string expand(const std::string& command,
                          const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (size_t i = 0; i < command.size();) {
    bool hit = false;
    for (const auto& kv : values) {
      if (command.compare(i, kv.first.size(), kv.first) == 0) {
        out += kv.second;
        i += kv.first.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += command[i++];
  }
  return out;
}

inline int sh(const std::string& command) {
  const int status = std::system(("( " + command + " ) >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

inline bool have_program(const std::string& name) {
  return sh("command -v " + name) == 0;
}

struct Decoded {
  bool ok = false;
  std::string reason;
  int width = 0, height = 0;
  int channels = 3;
  // The rows as the reader gives them, in its channels, and as RGB (grey as
  // three equal channels, alpha dropped).
  std::vector<unsigned char> pixels;
  std::vector<unsigned char> rgb;
  kelvo::engine::FileFacts facts;
};

// A memory limit of bytes, its refusal naming the tool's option.
inline kelvo::engine::ReadOptions memory_limit(uint64_t bytes) {
  kelvo::engine::ReadOptions options;
  options.memory_limit = bytes;
  options.memory_limit_option = "--memory-limit";
  return options;
}

// Decodes a whole picture from fd through the reader open_reader picks,
// in slices of a few rows, alternately bottom up (negative stride), read as
// options says.
inline Decoded decode_fd(int fd, const kelvo::engine::ReadOptions& options = {}) {
  Decoded d;
  std::unique_ptr<kelvo::engine::RowReader> reader = kelvo::engine::open_reader(fd, options, &d.reason);
  if (!reader) return d;
  if (auto* file = dynamic_cast<kelvo::engine::FileReader*>(reader.get())) d.facts = file->facts();
  d.width = reader->width();
  d.height = reader->height();
  d.channels = reader->channels();
  const size_t row = size_t(d.width) * d.channels;
  d.pixels.assign(row * d.height, 0);
  int y = 0, slice = 1;
  while (y < d.height) {
    const int n = std::min(slice, d.height - y);
    bool ok;
    if (slice % 2) {
      ok = reader->read_rows(d.pixels.data() + y * row, std::ptrdiff_t(row), n, &d.reason);
    } else {
      ok = reader->read_rows(d.pixels.data() + (y + n - 1) * row, -std::ptrdiff_t(row), n,
                             &d.reason);
      // Rows arrived top first into descending addresses: put them back.
      for (int i = 0; i < n / 2; ++i) {
        std::swap_ranges(d.pixels.begin() + (y + i) * row, d.pixels.begin() + (y + i + 1) * row,
                         d.pixels.begin() + (y + n - 1 - i) * row);
      }
    }
    if (!ok) return d;
    y += n;
    slice = slice % 5 + 1;
  }
  const size_t pixels = size_t(d.width) * d.height;
  d.rgb.resize(pixels * 3);
  const bool grey = d.channels <= 2;
  for (size_t i = 0; i < pixels; ++i) {
    for (int c = 0; c < 3; ++c) d.rgb[3 * i + c] = d.pixels[i * d.channels + (grey ? 0 : c)];
  }
  d.ok = true;
  return d;
}

// With KELVOIMG_SEED_DIR set, every file the tests decode is also kept
// there, named by its content: the fuzz target's seed corpus.
inline void keep_seed(const std::string& path) {
  const char* dir = std::getenv("KELVOIMG_SEED_DIR");
  if (!dir || !*dir) return;
  const std::string bytes = read_file(path);
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  char name[32];
  std::snprintf(name, sizeof name, "/%016llx", static_cast<unsigned long long>(h));
  write_file(dir + std::string(name), bytes);
}

inline Decoded decode_file(const std::string& path,
                           const kelvo::engine::ReadOptions& options = {}) {
  keep_seed(path);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Decoded d;
    d.reason = "cannot open " + path;
    return d;
  }
  Decoded d = decode_fd(fd, options);
  close(fd);
  return d;
}

// The same bytes through a pipe, written by a thread of its own in writes of
// 777 bytes, and decoded by decode(fd of the pipe's reading end).
template <typename Decode>
Decoded decode_pipe_with(const std::string& path, const Decode& decode) {
  const std::string bytes = read_file(path);
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (pipe(fds) != 0) return Decoded();
  std::thread writer([&] {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = write(fds[1], bytes.data() + off, std::min<size_t>(bytes.size() - off, 777));
      if (n <= 0) break;
      off += size_t(n);
    }
    close(fds[1]);
  });
  Decoded d = decode(fds[0]);
  close(fds[0]);  // a reader that stopped early makes the writer's next write fail
  writer.join();
  return d;
}

inline Decoded decode_pipe(const std::string& path) {
  return decode_pipe_with(path, [](int fd) { return decode_fd(fd); });
}

// Index of the first differing byte, or -1.
inline long first_difference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return long(i);
  }
  return -1;
}

// The largest difference between two pictures' samples; 256 when their
// sizes differ.
inline int largest_difference(const std::vector<unsigned char>& a,
                              const std::vector<unsigned char>& b) {
  if (a.size() != b.size()) return 256;
  int most = 0;
  for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(int(a[i]) - int(b[i])));
  return most;
}

// The value of a reader's `info` line key, or "-".
inline std::string fact(const Decoded& d, const std::string& key) {
  for (const auto& kv : d.facts.lines) {
    if (kv.first == key) return kv.second;
  }
  return "-";
}

// What the reader keeps of the file at path beside its pixels.
inline kelvo::engine::Metadata metadata_of(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string reason;
  std::unique_ptr<kelvo::engine::FileReader> reader =
      kelvo::engine::open_reader(fd, kelvo::engine::ReadOptions(), &reason);
  kelvo::engine::Metadata m;
  if (reader) m = reader->metadata();
  close(fd);
  return m;
}

#ifdef KELVOIMG_CLI_PATH
// What a run of the program gave: its exit status and both streams.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the tool with args; standard input from stdin_path when given (a
// pipe fed by `cat` when piped, so that the tool sees a stream).
inline ToolRun run_tool(const std::vector<std::string>& args, const std::string& stdin_path = "",
                       bool piped = true) {
  TempDir io;
  std::string cmd;
  if (!stdin_path.empty() && piped) cmd = "cat '" + stdin_path + "' | ";
  cmd += KELVOIMG_CLI_PATH;
  for (const std::string& a : args) cmd += " '" + a + "'";
  if (!stdin_path.empty() && !piped) cmd += " < '" + stdin_path + "'";
  cmd += " > '" + io.file("out") + "' 2> '" + io.file("err") + "'";
  const int status = std::system(cmd.c_str());
  ToolRun r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  r.out = read_file(io.file("out"));
  r.err = read_file(io.file("err"));
  return r;
}
#endif

}  // namespace kelvo_format_test

#endif  // KELVOIMG_TESTS_FORMATS_FORMAT_SUPPORT_H
