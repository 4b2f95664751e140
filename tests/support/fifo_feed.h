// A FIFO in a private folder and a process that writes into it, for readers
// that must take their input from a stream whose length they cannot know.
#ifndef KELVOIMG_TESTS_SUPPORT_FIFO_FEED_H
#define KELVOIMG_TESTS_SUPPORT_FIFO_FEED_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/temp_file.h"

namespace kelvo_test {

// The writer opens the FIFO (waiting for a reader), writes `head`, then
// `repeat` over and over when it is given, until the reader goes away;
// without `repeat` it closes after `head`, so the reader sees the end. A
// process rather than a thread: an endless writer, or one whose reader never
// came, is killed when the feed goes out of scope.
class FifoFeed {
 public:
  explicit FifoFeed(const std::string& head, const std::string& repeat = "")
      : path_(dir_.file("fifo")) {
    EXPECT_EQ(0, mkfifo(path_.c_str(), 0600));
    std::string block;
    while (!repeat.empty() && block.size() < 4096) block += repeat;
    writer_ = fork();
    if (writer_ == 0) {
      signal(SIGPIPE, SIG_DFL);  // a reader that closes early ends the writer
      const int fd = open(path_.c_str(), O_WRONLY);
      if (fd < 0) _exit(1);
      bool ok = write_all(fd, head);
      while (ok && !block.empty()) ok = write_all(fd, block);
      close(fd);
      _exit(0);
    }
    EXPECT_LT(0, writer_);
  }
  // By then the reader has finished with the FIFO: the writer is done, or
  // waits on a reader that left or never came.
  ~FifoFeed() {
    if (writer_ <= 0) return;
    kill(writer_, SIGKILL);
    while (waitpid(writer_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  FifoFeed(const FifoFeed&) = delete;
  FifoFeed& operator=(const FifoFeed&) = delete;

  const std::string& path() const { return path_; }

 private:
  static bool write_all(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  TempDir dir_;
  std::string path_;
  pid_t writer_ = -1;
};

}  // namespace kelvo_test

#endif  // KELVOIMG_TESTS_SUPPORT_FIFO_FEED_H
