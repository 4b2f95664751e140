// Library calls with their streams redirected, and the tool's failure lines.
#include "library_call.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kelvo {
namespace cli {
namespace {

bool g_verbose = false;
int g_failure_fd = 2;

// The capture of standard error: one memory file per process, emptied before
// each call (a forked worker makes its own, see reset_capture_for_child).
int g_capture_fd = -1;
int g_null_fd = -1;

int capture_fd() {
  if (g_capture_fd < 0) g_capture_fd = memfd_create("kelvoimg-report", MFD_CLOEXEC);
  if (g_capture_fd < 0) {
    std::FILE* f = std::tmpfile();
    if (f) g_capture_fd = dup(fileno(f));
    if (f) std::fclose(f);
  }
  return g_capture_fd;
}

std::string read_capture(int fd, off_t at) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// The report as one line: each "Ierror: " taken out, the lines joined by a
// blank, empty lines dropped.
std::string clean_report(const std::string& text) {
  static const std::string kPrefix = "Ierror: ";
  std::string plain;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, kPrefix.size(), kPrefix) == 0) {
      i += kPrefix.size();
    } else {
      plain += text[i++];
    }
  }
  std::string line;
  size_t start = 0;
  while (start <= plain.size()) {
    size_t end = plain.find_first_of("\r\n", start);
    if (end == std::string::npos) end = plain.size();
    if (end > start) {
      if (!line.empty()) line += ' ';
      line.append(plain, start, end - start);
    }
    start = end + 1;
  }
  return line;
}

}  // namespace

void set_verbose(bool verbose) { g_verbose = verbose; }
bool verbose() { return g_verbose; }
void set_failure_fd(int fd) {
  g_failure_fd = fd;
  // Called in each forked worker: parallel workers must not share the
  // parent's capture file, so each makes its own on first use.
  if (g_capture_fd >= 0) close(g_capture_fd);
  g_capture_fd = -1;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t done = write(fd, p, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

bool write_all(int fd, const std::string& text) { return write_all(fd, text.data(), text.size()); }

std::string failure_line(const std::string& file, const std::string& reason) {
  return "kelvoimg: " + file + ": " + reason + "\n";
}

void report_failure(const std::string& file, const std::string& reason) {
  write_all(g_failure_fd, failure_line(file, reason));
}

int call_library(const std::function<int()>& call, std::string* reason) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int cap = capture_fd();
  if (g_null_fd < 0) g_null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int saved_out = g_verbose ? -1 : dup(1);
  const int saved_err = dup(2);
  if (cap < 0 || saved_err < 0 || (!g_verbose && (saved_out < 0 || g_null_fd < 0))) {
    // No descriptors to spare: run the call as it is.
    if (saved_out >= 0) close(saved_out);
    if (saved_err >= 0) close(saved_err);
    reason->clear();
    const int result = call();
    if (result != 0) *reason = "failed (the library's report is above)";
    return result;
  }
  // Empty the capture and rewind: fd 2 shares the capture's file offset.
  const off_t start = ftruncate(cap, 0) == 0 ? 0 : lseek(cap, 0, SEEK_END);
  lseek(cap, start, SEEK_SET);
  if (saved_out >= 0) dup2(g_null_fd, 1);
  dup2(cap, 2);
  const int result = call();
  std::fflush(stdout);
  std::fflush(stderr);
  if (saved_out >= 0) {
    dup2(saved_out, 1);
    close(saved_out);
  }
  dup2(saved_err, 2);
  close(saved_err);
  const std::string text = read_capture(cap, start);
  if (g_verbose) write_all(2, text);
  *reason = clean_report(text);
  if (result != 0 && reason->empty()) *reason = "failed";
  return result;
}

}  // namespace cli
}  // namespace kelvo
