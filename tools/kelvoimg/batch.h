// Batch runs: many pictures on a pool of worker processes.
#ifndef KELVOIMG_TOOLS_BATCH_H
#define KELVOIMG_TOOLS_BATCH_H

#include <string>
#include <vector>

#include "commands.h"

namespace kelvo {
namespace cli {

// The output for input in under dir: the input's base name with format's
// extension, or when format is kNone, that of the input's own format as its
// first bytes show it (.ppm for Netpbm and for what cannot be read: its
// failure is reported when the picture's turn comes).
std::string batch_output(const std::string& in, const std::string& dir, engine::Format format);

// Creates dir and its parents where missing. False after setting *reason.
bool make_folders(const std::string& dir, std::string* reason);

// Runs op over every input into out_dir on up to jobs worker processes at a
// time. A worker's failure line reaches standard error whole; the others go
// on. Each picture streams on `threads` threads: 0 every core, below 0 the
// cores shared between the pictures at work. A progress bar is drawn on standard error when it is
// a terminal. Returns the exit code: 0, or 1 when any picture failed.
// Every picture is read and written as options says.
int run_batch(const Operation& op, const std::vector<std::string>& inputs,
              const std::string& out_dir, int jobs, int threads,
              const FileOptions& options);

}  // namespace cli
}  // namespace kelvo

#endif  // KELVOIMG_TOOLS_BATCH_H
