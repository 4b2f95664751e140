/*
 * Runs library calls with the thread's text caught by a capture set only around the call, then
 * folds the caught errors into a one-line reason and picks a failure kind.
 */
#include "reports.h"

#include <cstdio>

namespace kelvo {
namespace engine {

std::string one_line_report(const std::string& text) {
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
    // With "a\r\nb" the piece between the two breaks is empty and skipped, giving "a b".
    if (end > start) {
      if (!line.empty()) line += ' ';
      line.append(plain, start, end - start);
    }
    start = end + 1;
  }
  return line;
}

void ReportCapture::take(detail::ReportStream stream, const char* text, size_t n) {
  if (stream == detail::ReportStream::kErr) errors_.append(text, n);
  if (verbose_) detail::write_standard(stream, text, n);
}

int call_library(const std::function<int()>& call, bool verbose, std::string* reason) {
  Failure failure;
  const int result = call_library(call, verbose, &failure);
  *reason = failure.reason;
  return result;
}

int call_library(const std::function<int()>& call, bool verbose, Failure* failure) {
  std::string* reason = &failure->reason;
  ReportCapture capture(verbose);
  int result;
  {
    const detail::ScopedReportSink scope(&capture);
    result = call();
  }
  // The lines let through leave with the call, before the caller's own.
  if (verbose) std::fflush(stdout);
  *reason = capture.report();
  // A call that succeeded may still leave a report here, so success shows in the result, not in an
  // empty reason.
  if (result != 0 && reason->empty()) *reason = "failed";
  // A success leaves the kind untouched, so it tells something only beside a nonzero result.
  if (result != 0) {
    failure->kind = capture.saw_out_of_memory() ? FailureKind::kOutOfMemory : FailureKind::kRefused;
  }
  return result;
}

}  // namespace engine
}  // namespace kelvo
