// Failure reports, the one way out for the library's text, and the class's
// coordinate checks.
#include "core/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <kelvoimg.h>

#include "rules/operation_rules.h"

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

void note_out_of_memory() {
#ifdef KELVOIMG_EMBEDDED
  if (t_sink) t_sink->out_of_memory();
#endif
}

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

int KelvoImg::IcheckValid(int x, int y) const {
  const char* refusal = kelvo::detail::point_refusal(kelvo::detail::box_of(*this), x, y, false);
  if (!refusal) return 1;
  Ierror(refusal);
  return 0;
}

int KelvoImg::IcheckAll(int x, int y) const {
  const char* refusal = kelvo::detail::point_refusal(kelvo::detail::box_of(*this), x, y, true);
  if (!refusal) return 1;
  Ierror(refusal);
  return 0;
}
