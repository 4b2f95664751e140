// How the tool reports failures: each becomes one line "kelvoimg: FILE:
// REASON" on standard error. The library's own lines are taken by the
// engine's report sink (engine/reports.h), with the tool's -v passed in.
#ifndef KELVOIMG_TOOLS_LIBRARY_CALL_H
#define KELVOIMG_TOOLS_LIBRARY_CALL_H

#include <string>

namespace kelvo {
namespace cli {

// -v: the library's progress lines and reports reach the tool's own streams.
void set_verbose(bool verbose);
bool verbose();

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
