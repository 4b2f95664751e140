// An output file that appears whole or not at all: the picture is written to
// a temporary file in the output's folder and renamed over it only once it
// is complete and closed. On failure the temporary file goes and an existing
// file of that name is left as it was.
#ifndef KELVOIMG_ENGINE_ATOMIC_OUTPUT_H
#define KELVOIMG_ENGINE_ATOMIC_OUTPUT_H

#include <string>

namespace kelvo {
namespace engine {

class AtomicOutput {
 public:
  // With remove_on_signal (the tool), SIGINT, SIGTERM and SIGHUP remove the
  // temporary file before they end the process. One such file at a time
  // per process. Without (a program with signal handlers of its own, the
  // Python package, whose handlers are left be), the temporary file has no
  // name until it is complete (O_TMPFILE), so that a signal that ends the
  // process, or anything else that does, leaves nothing behind; where the
  // file system gives no such file, it is an ordinary temporary file.
  explicit AtomicOutput(bool remove_on_signal = false) : remove_on_signal_(remove_on_signal) {}
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;
  // Removes the temporary file unless commit() succeeded.
  ~AtomicOutput();

  // Opens the temporary file for path, with the permissions a new file gets.
  // A path that names a device or pipe (/dev/stdout, a FIFO) is written
  // directly: it cannot be replaced. A symbolic link to a file is followed,
  // so that the file it names is replaced. False after *reason.
  bool open(const std::string& path, std::string* reason);
  int fd() const { return fd_; }
  // Closes the file and renames it over the path. False after *reason.
  bool commit(std::string* reason);

 private:
  // The file without a name in dir, into fd_; false where none can be had.
  bool open_unnamed(const std::string& dir);
  // Links the complete unnamed file into its folder under a temporary name.
  bool name_unnamed(std::string* reason);

  int fd_ = -1;
  std::string final_;
  std::string temp_;  // empty when writing to final_ directly
  // The file has no name yet (O_TMPFILE); dir_ and prefix_ are where and
  // how commit names it.
  bool unnamed_ = false;
  std::string dir_, prefix_;
  bool committed_ = false;
  const bool remove_on_signal_;
};

// Removes the temporary files that writing path left behind unfinished, as
// a writer that was killed leaves its own.
void remove_unfinished(const std::string& path);

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_ENGINE_ATOMIC_OUTPUT_H
