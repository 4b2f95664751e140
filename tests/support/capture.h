// Captures, byte for byte, what the code under test writes on standard output
// and standard error (file descriptors 1 and 2, so printf, fwrite and
// unbuffered stderr are all seen).
#ifndef KELVOIMG_TESTS_SUPPORT_CAPTURE_H
#define KELVOIMG_TESTS_SUPPORT_CAPTURE_H

#include <unistd.h>

#include <cstdio>
#include <string>

namespace kelvo_test {

class OutputCapture {
 public:
  OutputCapture() {
    std::fflush(stdout);
    std::fflush(stderr);
    out_file_ = std::tmpfile();
    err_file_ = std::tmpfile();
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    dup2(fileno(out_file_), 1);
    dup2(fileno(err_file_), 2);
  }
  ~OutputCapture() {
    restore();
    std::fclose(out_file_);
    std::fclose(err_file_);
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Everything written so far.
  std::string out() { return read_all(out_file_); }
  std::string err() { return read_all(err_file_); }

  // Gives the streams back early (the texts stay readable).
  void restore() {
    if (saved_out_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }

 private:
  static std::string read_all(std::FILE* f) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fileno(f), buf, sizeof buf, at)) > 0) {
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }

  std::FILE* out_file_;
  std::FILE* err_file_;
  int saved_out_;
  int saved_err_;
};

}  // namespace kelvo_test

#endif  // KELVOIMG_TESTS_SUPPORT_CAPTURE_H
