// Library calls with their reports taken on the calling thread, and the
// tool's failure lines.
#include "library_call.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/diagnostics.h"

namespace kelvo {
namespace cli {
namespace {

bool g_verbose = false;
int g_failure_fd = 2;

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

// The calling thread's library text during one call: what it writes on
// standard error is kept, and with verbose everything also goes on to the
// standard streams as the library would write it.
class ReportCapture final : public detail::ReportSink {
 public:
  explicit ReportCapture(bool pass_on) : pass_on_(pass_on) {}
  void take(detail::ReportStream stream, const char* text, size_t n) override {
    if (stream == detail::ReportStream::kErr) errors_.append(text, n);
    if (pass_on_) detail::write_standard(stream, text, n);
  }
  const std::string& errors() const { return errors_; }

 private:
  const bool pass_on_;
  std::string errors_;
};

}  // namespace

void set_verbose(bool verbose) { g_verbose = verbose; }
bool verbose() { return g_verbose; }
void set_failure_fd(int fd) { g_failure_fd = fd; }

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
  return call_library(call, reason, g_verbose);
}

int call_library(const std::function<int()>& call, std::string* reason, bool verbose) {
  ReportCapture capture(verbose);
  int result;
  {
    const detail::ScopedReportSink scope(&capture);
    result = call();
  }
  // The lines let through leave with the call, before the caller's own.
  if (verbose) std::fflush(stdout);
  *reason = clean_report(capture.errors());
  if (result != 0 && reason->empty()) *reason = "failed";
  return result;
}

}  // namespace cli
}  // namespace kelvo
