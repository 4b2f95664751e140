// The one way out of the library for its text: failure reports, the Netpbm
// reader's progress lines and the memory messages all go through report().
// By itself it writes to the process's standard streams, standard output
// flushed before every write to standard error. Builds for programs that
// embed the library's code (KELVOIMG_EMBEDDED: the tool, the Python
// package, the engine) can hand a thread's text to a sink of their own
// instead, so that a call's reports reach its caller and nobody else's.
#ifndef KELVOIMG_SRC_CORE_DIAGNOSTICS_H
#define KELVOIMG_SRC_CORE_DIAGNOSTICS_H

#include <cstddef>

namespace kelvo {
namespace detail {

enum class ReportStream { kOut, kErr };

// Writes the printf-formatted text on `stream`, or gives it to the calling
// thread's sink when one is set.
void report(ReportStream stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Said just before the report of an allocation that failed, so that a sink
// knows that kind of failure without reading the text; nothing without one.
void note_out_of_memory();

#ifdef KELVOIMG_EMBEDDED
// Receives the text that the library writes on one thread, piece by piece in
// the order written.
class ReportSink {
 public:
  virtual void take(ReportStream stream, const char* text, size_t n) = 0;
  // The report that follows is of an allocation that failed.
  virtual void out_of_memory() {}

 protected:
  ~ReportSink() = default;
};

// Sets the calling thread's sink (null: the standard streams again) and
// gives the one set before.
ReportSink* set_report_sink(ReportSink* sink);

// What report() does without a sink, for sinks that also let the text
// through.
void write_standard(ReportStream stream, const char* text, size_t n);

// The calling thread's text goes to sink while this lives.
class ScopedReportSink {
 public:
  explicit ScopedReportSink(ReportSink* sink) : before_(set_report_sink(sink)) {}
  ~ScopedReportSink() { set_report_sink(before_); }
  ScopedReportSink(const ScopedReportSink&) = delete;
  ScopedReportSink& operator=(const ScopedReportSink&) = delete;

 private:
  ReportSink* before_;
};
#endif

}  // namespace detail
}  // namespace kelvo

#endif  // KELVOIMG_SRC_CORE_DIAGNOSTICS_H
