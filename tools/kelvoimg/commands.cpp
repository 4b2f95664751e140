// One picture through one library operation: streamed through the band
// engine from the input's reader to the output's writer.
#include "commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "atomic_output.h"
#include "formats.h"
#include "library_call.h"

namespace kelvo {
namespace cli {

namespace {

// Forwards to a reader or writer and remembers whether it failed, so that a
// failure of the run is reported under the file that caused it.
class WatchedReader : public engine::RowReader {
 public:
  explicit WatchedReader(engine::RowReader& in) : in_(in) {}
  int width() const override { return in_.width(); }
  int height() const override { return in_.height(); }
  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override {
    return note(in_.read_rows(dst, stride, count, reason));
  }
  bool failed = false;

 private:
  bool note(bool ok) {
    if (!ok) failed = true;
    return ok;
  }
  engine::RowReader& in_;
};

// What the input says of itself as the output carries it: all of it, or,
// with strip, what Metadata::strip keeps.
engine::Metadata carried_metadata(const engine::FileReader& source, bool strip) {
  engine::Metadata m = source.metadata();
  if (strip) m.strip();
  return m;
}

class WatchedWriter : public engine::RowWriter {
 public:
  // With source, what its file says behind its picture data goes to out
  // before finish (stripped as strip says).
  WatchedWriter(engine::RowWriter& out, const engine::FileReader* source, bool strip)
      : out_(out), source_(source), strip_(strip) {}
  bool begin(int w, int h, std::string* reason) override { return note(out_.begin(w, h, reason)); }
  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) override {
    return note(out_.write_rows(src, stride, count, reason));
  }
  bool finish(std::string* reason) override {
    if (source_) out_.set_trailing_metadata(carried_metadata(*source_, strip_));
    return note(out_.finish(reason));
  }
  bool failed = false;

 private:
  bool note(bool ok) {
    if (!ok) failed = true;
    return ok;
  }
  engine::RowWriter& out_;
  const engine::FileReader* source_;
  bool strip_;
};

}  // namespace

FileOptions::FileOptions() {
  read.memory_limit_option = "--memory-limit";
  write.format = engine::Format::kNone;
}

Input::~Input() {
  if (fd_ >= 0) close(fd_);
}

bool Input::open(const std::string& in, std::string* reason) {
  fd_ = in == "-" ? dup(0) : ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ >= 0) return true;
  *reason = std::string("cannot open: ") + std::strerror(errno);
  return false;
}

bool process_file(const Operation& op, const std::string& in, const std::string& out,
                  int threads, const FileOptions& file_options) {
  std::string reason;
  Input input;
  if (!input.open(in, &reason)) {
    report_failure(in, reason);
    return false;
  }
  std::unique_ptr<engine::FileReader> reader = engine::open_reader(input.fd(), file_options.read, &reason);
  if (!reader) {
    report_failure(in, reason);
    return false;
  }
  // OUT "-" is standard output, written as the rows come.
  engine::AtomicOutput output(true);  // removed when a signal ends the tool
  const bool to_stdout = out == "-";
  if (!to_stdout && !output.open(out, &reason)) {
    report_failure(out, reason);
    return false;
  }
  engine::WriteOptions options = file_options.write;
  if (options.format == engine::Format::kNone) options.format = engine::format_from_name(out);
  options.threads = threads;
  // What the input says of itself goes to the writer before the first row.
  options.metadata = carried_metadata(*reader, file_options.strip);
  std::unique_ptr<engine::RowWriter> writer =
      engine::open_writer(to_stdout ? 1 : output.fd(), options, &reason);
  if (!writer) {
    report_failure(out, reason);
    return false;
  }
  WatchedReader watched_reader(*reader);
  WatchedWriter watched_writer(*writer, reader.get(), file_options.strip);
  engine::RunOptions run;
  run.threads = threads;
  run.verbose = verbose();
  if (!engine::run(op, watched_reader, watched_writer, run, &reason)) {
    report_failure(watched_writer.failed ? out : in, reason);
    return false;
  }
  writer.reset();
  if (!to_stdout && !output.commit(&reason)) {
    report_failure(out, reason);
    return false;
  }
  return true;
}

}  // namespace cli
}  // namespace kelvo
