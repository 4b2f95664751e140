// The tool's verbose setting and its failure lines.
#include "library_call.h"

#include <unistd.h>

#include <cerrno>

namespace kelvo {
namespace cli {
namespace {

bool g_verbose = false;
// Descriptor 2 is standard error, used until set_failure_fd names another.
int g_failure_fd = 2;

}  // namespace

void set_verbose(bool verbose) { g_verbose = verbose; }
bool verbose() { return g_verbose; }
void set_failure_fd(int fd) { g_failure_fd = fd; }

// With n 0 it succeeds without calling write; after false, some bytes may already be out.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t done = write(fd, p, n);
    // A signal came before any byte was written, so the same bytes are tried again.
    if (done < 0 && errno == EINTR) continue;
    // Zero counts as failure too, or the loop might never end.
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

}  // namespace cli
}  // namespace kelvo
