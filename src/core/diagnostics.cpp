// Failure reports, the one way out for the library's text, and the class's
// coordinate checks.
#include "core/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <kelvoimg.h>

namespace kelvo {
namespace detail {

#ifdef KELVOIMG_EMBEDDED
namespace {
thread_local ReportSink* t_sink = nullptr;

// The formatted text to the sink: on the stack when short, else in a block
// of its own (cut to the stack's size if even that cannot be had).
void report_to(ReportSink* sink, ReportStream stream, const char* format, va_list ap) {
  char small[512];
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(small, sizeof small, format, ap);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(again);
    sink->take(stream, small, static_cast<size_t>(n));
    return;
  }
  char* big = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (big) std::vsnprintf(big, static_cast<size_t>(n) + 1, format, again);
  va_end(again);
  sink->take(stream, big ? big : small, big ? static_cast<size_t>(n) : sizeof small - 1);
  std::free(big);
}
}  // namespace

ReportSink* set_report_sink(ReportSink* sink) {
  ReportSink* before = t_sink;
  t_sink = sink;
  return before;
}

void write_standard(ReportStream stream, const char* text, size_t n) {
  if (stream == ReportStream::kErr) std::fflush(stdout);
  std::fwrite(text, 1, n, stream == ReportStream::kErr ? stderr : stdout);
}
#endif

void report(ReportStream stream, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
#ifdef KELVOIMG_EMBEDDED
  if (t_sink) {
    report_to(t_sink, stream, format, ap);
    va_end(ap);
    return;
  }
#endif
  if (stream == ReportStream::kErr) {
    std::fflush(stdout);
    std::vfprintf(stderr, format, ap);
  } else {
    std::vfprintf(stdout, format, ap);
  }
  va_end(ap);
}

}  // namespace detail
}  // namespace kelvo

int KelvoImg::Ierror(const char* message) const {
  kelvo::detail::report(kelvo::detail::ReportStream::kErr, "Ierror: %s\n", message ? message : "");
  return -1;
}

int KelvoImg::Icheck(int, int) const { return 1; }

// The window test, in 64 bits so that an origin near the int limits cannot
// overflow the sums.
int KelvoImg::IcheckValid(int x, int y) const {
  const long long first_x = static_cast<long long>(origX) + minX;
  const long long last_x = static_cast<long long>(origX) + maxX;
  const long long first_y = static_cast<long long>(origY) + minY;
  const long long last_y = static_cast<long long>(origY) + maxY;
  if (x >= first_x && x <= last_x && y >= first_y && y <= last_y) return 1;
  Ierror("IcheckValid: out of the box....");
  return 0;
}

int KelvoImg::IcheckAll(int x, int y) const {
  if (!IcheckValid(x, y)) return 0;
  const long long column = static_cast<long long>(x) - origX;
  const long long row = static_cast<long long>(y) - origY;
  if (column >= 0 && column < width && row >= 0 && row < height) return 1;
  Ierror("IcheckAll: don't do that: range error");
  return 0;
}
