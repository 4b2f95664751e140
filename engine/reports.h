// The library's text on a thread that runs its calls: one sink for the tool,
// the Python package, the web package and the engine's own workers. It keeps
// what the library writes on standard error as the call's report and, when
// verbose, lets every line through to the standard streams unchanged. The
// caller says whether it is verbose; nothing here keeps a setting.
#ifndef KELVOIMG_ENGINE_REPORTS_H
#define KELVOIMG_ENGINE_REPORTS_H

#include <cstddef>
#include <functional>
#include <string>

#include "core/diagnostics.h"
#include "failure.h"

namespace kelvo {
namespace engine {

// A report as one line: each "Ierror: " taken out, the lines joined by a
// blank, empty lines dropped.
std::string one_line_report(const std::string& text);

// Takes the calling thread's library text while it is set
// (detail::ScopedReportSink): standard error kept, standard output dropped,
// both passed on to the standard streams when verbose.
class ReportCapture final : public detail::ReportSink {
 public:
  explicit ReportCapture(bool verbose) : verbose_(verbose) {}
  void take(detail::ReportStream stream, const char* text, size_t n) override;
  void out_of_memory() override { out_of_memory_ = true; }
  // Whether the library said an allocation failed.
  bool saw_out_of_memory() const { return out_of_memory_; }
  // What the library wrote on standard error, as written.
  const std::string& text() const { return errors_; }
  // The same as one line.
  std::string report() const { return one_line_report(errors_); }
  void clear() { errors_.clear(); }

 private:
  const bool verbose_;
  std::string errors_;
  bool out_of_memory_ = false;
};

// Runs one library call with the calling thread's text taken by a
// ReportCapture. Gives the call's result; *reason gets its report as one
// line ("failed" when a call that failed said nothing). The lines a verbose
// call let through are flushed before it returns. Other threads' text is not
// touched.
int call_library(const std::function<int()>& call, bool verbose, std::string* reason);
// The same, *failure also of kind kOutOfMemory when the library said an
// allocation failed, else kRefused, when the call failed.
int call_library(const std::function<int()>& call, bool verbose, Failure* failure);

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_ENGINE_REPORTS_H
