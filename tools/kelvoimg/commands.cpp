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
#include "pictures.h"
#include "upright.h"

namespace kelvo {
namespace cli {

namespace {

// Runs call, a reader's or writer's step: *failed once it fails or throws
// (out of memory, which the engine reports).
template <typename Call>
bool noted(bool* failed, const Call& call) {
  try {
    if (!call()) *failed = true;
  } catch (...) {
    *failed = true;
    throw;
  }
  return !*failed;
}

// Forwards to a reader or writer and remembers whether it failed, so that a
// failure of the run is reported under the file that caused it.
class WatchedReader : public engine::RowReader {
 public:
  explicit WatchedReader(engine::RowReader& in) : in_(in) {}
  int width() const override { return in_.width(); }
  int height() const override { return in_.height(); }
  int channels() const override { return in_.channels(); }
  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override {
    return noted(&failed, [&] { return in_.read_rows(dst, stride, count, reason); });
  }
  void use_threads(int threads) override { in_.use_threads(threads); }
  engine::FailureKind failure_kind() const override { return in_.failure_kind(); }
  bool failed = false;

 private:
  engine::RowReader& in_;
};

// What the input says of itself as the output carries it: all of it, or,
// with strip, what Metadata::strip keeps; in a grey output no profile (the
// profiles carried are RGB ones); upright (--auto-orient), with orientation
// 1.
engine::Metadata carried_metadata(const engine::FileReader& source, bool strip, bool upright,
                                  int channels = engine::kRgb) {
  engine::Metadata m = source.metadata();
  if (strip) m.strip();
  if (upright) m.set_upright();
  if (engine::is_grey(channels)) m.icc.clear();
  return m;
}

class WatchedWriter : public engine::RowWriter {
 public:
  // With source, what its file says behind its picture data goes to out
  // before finish (stripped as strip says).
  WatchedWriter(engine::RowWriter& out, const engine::FileReader* source, bool strip, bool upright)
      : out_(out), source_(source), strip_(strip), upright_(upright) {}
  int channels() const override { return out_.channels(); }
  bool begin(int w, int h, std::string* reason) override {
    return noted(&failed, [&] { return out_.begin(w, h, reason); });
  }
  bool end_picture(std::string* reason) override {
    return noted(&failed, [&] { return out_.end_picture(reason); });
  }
  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) override {
    return noted(&failed, [&] { return out_.write_rows(src, stride, count, reason); });
  }
  bool finish(std::string* reason) override {
    return noted(&failed, [&] {
      if (source_) out_.set_trailing_metadata(carried_metadata(*source_, strip_, upright_));
      return out_.finish(reason);
    });
  }
  engine::FailureKind failure_kind() const override { return out_.failure_kind(); }
  bool failed = false;

 private:
  engine::RowWriter& out_;
  const engine::FileReader* source_;
  bool strip_;
  bool upright_;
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

namespace {

// The word for a file's pictures, in messages.
const char* picture_word(engine::Pictures kind) {
  switch (kind) {
    case engine::Pictures::kPages: return "pages";
    case engine::Pictures::kFrames: return "frames";
    default: return "pictures";
  }
}

// Whether an output of format holds every picture of a file of kind.
bool holds_all(engine::Format format, engine::Pictures kind) {
  if (kind == engine::Pictures::kOne) return true;
  return engine::format_holds(
      format, kind == engine::Pictures::kFrames ? engine::kHoldsFrames : engine::kHoldsPages);
}

// The reason for a file of count pictures into an output that holds one.
std::string one_picture_reason(engine::Pictures kind, int count, engine::Format format) {
  const engine::FormatEntry* entry = engine::format_entry(format);
  const std::string name = entry ? entry->title : engine::format_name(format);
  return "the file holds " + std::to_string(count) + " " + picture_word(kind) + ", which a " +
         name + " output cannot hold: --page N (0 to " + std::to_string(count - 1) +
         ") picks one";
}

// Moves reader on from its picture n (counted from 1), failures naming the
// picture by its --page.
bool next_of(engine::FileReader& reader, int n, bool unread, std::string* reason) {
  return engine::next_picture_of(reader, n, unread, "--page ", reason);
}

// The pictures of reader from its current one, picture n, on, read through
// to the end: their count, or -1 after *reason.
int count_rest(engine::FileReader& reader, int n, std::string* reason) {
  int count = 1;
  while (next_of(reader, n + count - 1, true, reason)) ++count;
  return reason->empty() ? count : -1;
}

// What the writer is told of the reader's current picture.
engine::PictureInfo picture_of(const engine::FileReader& reader, engine::Format format) {
  engine::PictureInfo info;
  info.channels = engine::output_channels(format, reader.channels());
  info.duration_ms = reader.duration_ms();
  info.metadata = &reader.metadata();
  return info;
}

}  // namespace

// Picture n of a file (counted from 1), as failures name it: "picture 3
// (--page 2)".
std::string picture_name(int n) { return engine::picture_name(n, "--page "); }

namespace {

// process_file but for allocations that fail outside the engine's run,
// which throw std::bad_alloc.
bool process_file_throwing(const Operation& op, const std::string& in, const std::string& out,
                           int threads, const FileOptions& file_options) {
  const PictureChoice& choice = file_options.choice;
  std::string reason;
  Input input;
  if (!input.open(in, &reason)) {
    report_failure(in, reason);
    return false;
  }
  std::unique_ptr<engine::FileReader> reader =
      engine::open_reader(input.fd(), file_options.read, &reason);
  if (!reader) {
    report_failure(in, reason);
    return false;
  }
  engine::WriteOptions options = file_options.write;
  if (options.format == engine::Format::kNone) options.format = engine::format_from_name(out);
  const engine::Pictures kind = reader->pictures();
  const int count = reader->picture_count();
  // --page N: the pictures before it are passed over.
  if (choice.page >= 0) {
    if (count >= 0 && choice.page >= count) {
      report_failure(in, "--page " + std::to_string(choice.page) + ": the file holds " +
                             std::to_string(count) + " " +
                             (count == 1 ? "picture" : picture_word(kind)) + " (--page 0 to " +
                             std::to_string(count - 1) + ")");
      return false;
    }
    for (int k = 0; k < choice.page; ++k) {
      if (next_of(*reader, k + 1, true, &reason)) continue;
      if (reason.empty()) {
        reason = "--page " + std::to_string(choice.page) + ": the file holds " +
                 std::to_string(k + 1) + " " + (k == 0 ? "picture" : picture_word(kind)) +
                 " (--page 0 to " + std::to_string(k) + ")";
      }
      report_failure(in, reason);
      return false;
    }
  }
  const bool every = choice.page < 0;
  if (every && count > 1 && !holds_all(options.format, kind)) {
    report_failure(in, one_picture_reason(kind, count, options.format));
    return false;
  }
  // OUT "-" is standard output, written as the rows come.
  engine::AtomicOutput output(true);  // removed when a signal ends the tool
  const bool to_stdout = out == "-";
  if (!to_stdout && !output.open(out, &reason)) {
    report_failure(out, reason);
    return false;
  }
  options.threads = threads;
  options.channels = engine::output_channels(options.format, reader->channels());
  options.loop_count = reader->loop_count();
  // What the input says of itself goes to the writer before the first row.
  options.metadata = carried_metadata(*reader, file_options.strip, file_options.auto_orient,
                                      options.channels);
  // --auto-orient: the operation sees the picture upright, the output says so.
  const int orientation = file_options.auto_orient ? reader->metadata().orientation : 1;
  // Under -v, the blocks the output's format has no room for are named.
  if (verbose()) options.note = [&out](const std::string& note) { report_failure(out, note); };
  std::unique_ptr<engine::RowWriter> writer =
      engine::open_writer(to_stdout ? 1 : output.fd(), options, &reason);
  if (!writer) {
    report_failure(out, reason);
    return false;
  }
  engine::UprightReader upright(*reader, orientation, file_options.read.memory_limit);
  WatchedReader watched_reader(upright);
  WatchedWriter watched_writer(*writer, reader.get(), file_options.strip, file_options.auto_orient);
  engine::RunOptions run;
  run.threads = threads;
  run.verbose = verbose();
  run.alpha = choice.alpha;
  // Every picture on its own, in order; failures of a picture but the first
  // of a file of several name it (counted from 1).
  // first: the picture the run starts at, counted from 1.
  const int first = every ? 1 : choice.page + 1;
  for (int n = first;; ++n) {
    const std::string which = n > 1 ? picture_name(n) + ": " : "";
    if (writer->holds_pictures()) {
      engine::PictureInfo info = picture_of(*reader, options.format);
      engine::Metadata page_metadata;
      if (n > first) {
        page_metadata = carried_metadata(*reader, file_options.strip, file_options.auto_orient,
                                         info.channels);
        info.metadata = &page_metadata;
      } else {
        info.metadata = &options.metadata;
      }
      if (!writer->set_picture(info, &reason)) {
        report_failure(out, reason);
        return false;
      }
    }
    if (!engine::run_picture(op, watched_reader, watched_writer, run, &reason)) {
      report_failure(watched_writer.failed ? out : in,
                     watched_writer.failed ? reason : which + reason);
      return false;
    }
    if (!every) break;
    if (!next_of(*reader, n, false, &reason)) {
      if (reason.empty()) break;
      report_failure(in, reason);
      return false;
    }
    upright.next_picture(file_options.auto_orient ? reader->metadata().orientation : 1);
    if (!writer->holds_pictures() || !holds_all(options.format, kind)) {
      // A stream that holds more than its first picture, found only now.
      const int total = count_rest(*reader, n + 1, &reason);
      report_failure(in, total < 0 ? reason : one_picture_reason(kind, n + total, options.format));
      return false;
    }
  }
  if (!watched_writer.finish(&reason)) {
    report_failure(out, reason);
    return false;
  }
  writer.reset();
  if (!to_stdout && !output.commit(&reason)) {
    report_failure(out, reason);
    return false;
  }
  return true;
}

}  // namespace

bool process_file(const Operation& op, const std::string& in, const std::string& out,
                  int threads, const FileOptions& file_options) {
  // The output's temporary file is gone once this returns, and the memory
  // of the picture with it, so the line can be written.
  return guard_memory(in, [&] { return process_file_throwing(op, in, out, threads, file_options); });
}

}  // namespace cli
}  // namespace kelvo
