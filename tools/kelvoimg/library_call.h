// How the tool runs library calls and reports failures: the library's own
// lines are hidden (or let through with -v) and each failure becomes one line
// "kelvoimg: FILE: REASON" on standard error. No descriptor is touched: the
// library's text comes through the calling thread's report sink.
#ifndef KELVOIMG_TOOLS_LIBRARY_CALL_H
#define KELVOIMG_TOOLS_LIBRARY_CALL_H

#include <functional>
#include <string>

namespace kelvo {
namespace cli {

// -v: the library's progress lines and reports reach the tool's own streams.
void set_verbose(bool verbose);
bool verbose();

// Runs one library call with the calling thread's library text taken from
// it: standard output dropped (unless verbose), standard error kept as the
// report. Gives the call's result; *reason gets what it reported, without
// "Ierror: " and without line ends. Verbose runs also let every line through
// to the standard streams unchanged. Other threads' text is not touched.
int call_library(const std::function<int()>& call, std::string* reason);
// The same with the verbose setting given (for callers that read it under a
// lock of their own).
int call_library(const std::function<int()>& call, std::string* reason, bool verbose);

// Where failure lines go: standard error, or a batch worker's pipe.
void set_failure_fd(int fd);
// "kelvoimg: FILE: REASON\n".
std::string failure_line(const std::string& file, const std::string& reason);
// Writes failure_line(file, reason) with one write, so lines from parallel
// workers never mix.
void report_failure(const std::string& file, const std::string& reason);

// Writes all of text (or the n bytes at p) to fd, retrying short writes.
// False when a write fails.
bool write_all(int fd, const std::string& text);
bool write_all(int fd, const char* p, size_t n);

}  // namespace cli
}  // namespace kelvo

#endif  // KELVOIMG_TOOLS_LIBRARY_CALL_H
