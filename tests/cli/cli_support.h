// Running the kelvoimg program from tests, and pictures in files: P6 and PNG
// writers and readers of the tests' own, and the library's result for a file.
#ifndef KELVOIMG_TESTS_CLI_CLI_SUPPORT_H
#define KELVOIMG_TESTS_CLI_CLI_SUPPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <kelvoimg.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/temp_file.h"

namespace kelvo_cli_test {

using kelvo_test::read_file;
using kelvo_test::TempDir;

struct Result {
  int status;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// The program started with args in folder cwd (or the test's own), not yet
// waited for; closed_fd, if not -1, is closed in the program (standard
// streams left closed by a caller); standard output goes to stdout_path if
// one is given (then out is empty), standard error to stderr_fd if it is not
// -1 (then err is empty); max_file_bytes, if not -1, limits the files the
// program writes (a write past it fails, as on a full disk).
class CliRun {
 public:
  explicit CliRun(const std::vector<std::string>& args, const std::string& cwd = "",
                  int closed_fd = -1, const std::string& stdout_path = "",
                  int stderr_fd = -1, long long max_file_bytes = -1)
      : out_(io_.file("out")), err_(io_.file("err")) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
      const int o = open(stdout_path.empty() ? out_.c_str() : stdout_path.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = stderr_fd >= 0 ? stderr_fd
                                   : open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      if (closed_fd >= 0) close(closed_fd);
      if (max_file_bytes >= 0) {
        const rlimit limit{static_cast<rlim_t>(max_file_bytes),
                           static_cast<rlim_t>(max_file_bytes)};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      std::vector<char*> argv;
      std::string program = KELVOIMG_CLI_PATH;
      argv.push_back(&program[0]);
      std::vector<std::string> copy = args;
      for (std::string& a : copy) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  // A run not waited for (a test that stopped early) is killed.
  ~CliRun() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    wait();
  }
  CliRun(const CliRun&) = delete;
  CliRun& operator=(const CliRun&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the program to end.
  Result wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, read_file(out_), read_file(err_)};
  }

 private:
  TempDir io_;
  std::string out_, err_;
  pid_t pid_ = -1;
};

// Runs the program to its end (the arguments as for CliRun).
inline Result run_cli(const std::vector<std::string>& args, const std::string& cwd = "",
                      int closed_fd = -1, const std::string& stdout_path = "",
                      long long max_file_bytes = -1) {
  return CliRun(args, cwd, closed_fd, stdout_path, -1, max_file_bytes).wait();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// An RGB picture, its top row first, as it is seen and as files hold it.
struct Picture {
  int w = 0;
  int h = 0;
  std::vector<unsigned char> rgb;
  bool operator==(const Picture& o) const { return w == o.w && h == o.h && rgb == o.rgb; }
};

inline std::ostream& operator<<(std::ostream& os, const Picture& p) {
  return os << p.w << " x " << p.h << " picture";
}

// An asymmetric picture of seeded noise, so that flips and swaps show.
inline Picture noise_picture(int w, int h, uint32_t seed) {
  Picture p{w, h, std::vector<unsigned char>(static_cast<size_t>(w) * h * 3)};
  for (unsigned char& b : p.rgb) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<unsigned char>(seed >> 23);
  }
  return p;
}

inline std::string ppm_bytes(const Picture& p) {
  return "P6\n" + std::to_string(p.w) + " " + std::to_string(p.h) + "\n255\n" +
         std::string(p.rgb.begin(), p.rgb.end());
}

// A P6 file's raster as a picture (header: three lines after comments).
inline Picture read_ppm(const std::string& path) {
  const std::string bytes = read_file(path);
  size_t at = 0;
  std::vector<std::string> lines;
  while (lines.size() < 3 && at < bytes.size()) {
    const size_t end = bytes.find('\n', at);
    if (end == std::string::npos) return {};
    const std::string line = bytes.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] != '#') lines.push_back(line);
  }
  Picture p;
  if (lines.size() < 3 || lines[0] != "P6" ||
      std::sscanf(lines[1].c_str(), "%d %d", &p.w, &p.h) != 2) {
    return {};
  }
  p.rgb.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  return p;
}

// Writes a PNG whose rows hold the given bytes as the format has them.
inline void write_png_rows(const std::string& path, int w, int h, int depth, int color,
                           const std::vector<std::vector<unsigned char>>& rows,
                           bool interlaced = false, const std::vector<png_color>& palette = {},
                           const std::vector<unsigned char>& trns = {}) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    FAIL() << "libpng could not write " << path;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, depth, color,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) {
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  if (!trns.empty()) {
    png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
  }
  png_write_info(png, info);
  std::vector<png_bytep> pointers;
  for (const auto& r : rows) pointers.push_back(const_cast<png_bytep>(r.data()));
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

inline void write_png(const std::string& path, const Picture& p, bool interlaced = false) {
  std::vector<std::vector<unsigned char>> rows;
  for (int r = 0; r < p.h; ++r) {
    const auto* first = p.rgb.data() + static_cast<size_t>(r) * p.w * 3;
    rows.emplace_back(first, first + p.w * 3);
  }
  write_png_rows(path, p.w, p.h, 8, PNG_COLOR_TYPE_RGB, rows, interlaced);
}

// An 8-bit RGB PNG as a picture; empty when it is not one.
inline Picture read_png(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  Picture p;
  if (image.format != PNG_FORMAT_RGB) {
    png_image_free(&image);
    return p;
  }
  p.w = static_cast<int>(image.width);
  p.h = static_cast<int>(image.height);
  p.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) return {};
  return p;
}

// The picture that img's storage shows, as the library keeps a loaded file:
// the last storage row is the picture's top row.
inline Picture picture_of(const KelvoImg& img) {
  Picture p{img.Width(), img.Height(), {}};
  for (int r = img.Height() - 1; r >= 0; --r) {
    for (int x = 0; x < img.Width(); ++x) {
      const KelvoRGBPixel& px = img(img.OrigX() + x, img.OrigY() + r);
      p.rgb.insert(p.rgb.end(), {px.r, px.g, px.b});
    }
  }
  return p;
}

// Loads a P6 file with the library, its progress lines hidden.
inline void library_load(const std::string& path, KelvoImg* img) {
  kelvo_test::OutputCapture quiet;
  ASSERT_EQ(0, img->ILoad(path.c_str()));
}

struct OpCase {
  const char* command;
  const char* name;
  bool deriv;
  KelvoImgDeriv kind;
  IplFilter filter;
};

// Every derivative kind and filter, as the command line names them.
inline const OpCase kOps[] = {
    {"deriv", "dx", true, DerivDx, iplGauss3x3},
    {"deriv", "dy", true, DerivDy, iplGauss3x3},
    {"deriv", "magsqr", true, DerivMagSqr, iplGauss3x3},
    {"deriv", "mag", true, DerivMag, iplGauss3x3},
    {"deriv", "lap", true, DerivLap, iplGauss3x3},
    {"filter", "prewitt-v", false, DerivDx, iplPrewittVert3x3},
    {"filter", "prewitt-h", false, DerivDx, iplPrewittHorz3x3},
    {"filter", "sobel-v", false, DerivDx, iplSobelVert3x3},
    {"filter", "sobel-h", false, DerivDx, iplSobelHorz3x3},
    {"filter", "laplace3", false, DerivDx, iplLaplace3x3},
    {"filter", "laplace5", false, DerivDx, iplLaplace5x5},
    {"filter", "gauss3", false, DerivDx, iplGauss3x3},
    {"filter", "gauss5", false, DerivDx, iplGauss5x5},
    {"filter", "highpass3", false, DerivDx, iplHighPass3x3},
    {"filter", "highpass5", false, DerivDx, iplHighPass5x5},
    {"filter", "sharpen3", false, DerivDx, iplSharpen3x3},
};

}  // namespace kelvo_cli_test

#endif  // KELVOIMG_TESTS_CLI_CLI_SUPPORT_H
