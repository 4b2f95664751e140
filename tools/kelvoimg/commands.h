// What the tool's commands do with one picture, and the names of the
// derivative kinds and filters.
#ifndef KELVOIMG_TOOLS_COMMANDS_H
#define KELVOIMG_TOOLS_COMMANDS_H

#include <new>
#include <string>

#include "engine.h"
#include "formats.h"
#include "library_call.h"

namespace kelvo {
namespace cli {

using engine::DerivKindName;
using engine::FilterName;
inline const auto& kDerivKinds = engine::kDerivKindNames;
inline const auto& kFilters = engine::kFilterNames;

// One library operation with its parameters, as the command line gave them.
using Operation = engine::Operation;

// IN opened for reading, as every command reads it: "-" is standard input,
// read once as a stream, and left open.
class Input {
 public:
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();
  // False after *reason.
  bool open(const std::string& in, std::string* reason);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// What is done with a picture beside its operation: its alpha, and which of
// its pictures (pages, frames, a stream's pictures) are taken.
struct PictureChoice {
  engine::Alpha alpha = engine::Alpha::kCopy;
  int page = -1;  // --page N: that picture alone, counted from 0; -1: every one
};

// How the tool reads and writes each picture of a command.
struct FileOptions {
  engine::ReadOptions read;    // its refusals name the tool's --memory-limit
  engine::WriteOptions write;  // format kNone: by OUT's extension
  bool strip = false;          // what Metadata::strip drops is not carried over
  PictureChoice choice;
  // --auto-orient: the pixels turned upright by the input's orientation
  // before the operation, orientation 1 written.
  bool auto_orient = false;
  FileOptions();
};

// Picture n of a file (counted from 1), as failures name it: "picture 3
// (--page 2)".
std::string picture_name(int n);

// Streams in through op into out on `threads` workers (0: every core the
// process may use), read and written as options says; in and out "-" are
// standard input and output. Every picture of in (its pages, frames, a
// stream's pictures) goes through op on its own into an output that holds
// them, or options.choice.page alone. Each failure is reported as one line
// naming the file concerned, and leaves no output (an existing out is
// kept). True on success.
bool process_file(const Operation& op, const std::string& in, const std::string& out,
                  int threads, const FileOptions& options);

// call(), or, where an allocation in it failed (std::bad_alloc), the failure
// line "kelvoimg: FILE: out of memory for this picture" and false: what
// call made was unwound, its temporary files removed, before the line.
template <typename Call>
bool guard_memory(const std::string& file, const Call& call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
  }
  report_failure(file, engine::kOutOfMemory);
  return false;
}

}  // namespace cli
}  // namespace kelvo

#endif  // KELVOIMG_TOOLS_COMMANDS_H
