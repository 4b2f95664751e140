// A FIFO in a private folder and a process that writes into it, for readers
// that must take their input from a stream whose length they cannot know;
// and a slow reader of a FIFO, for writers that must wait for room.
#ifndef KELVOIMG_TESTS_SUPPORT_FIFO_FEED_H
#define KELVOIMG_TESTS_SUPPORT_FIFO_FEED_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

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

// A thread that opens the FIFO at path for reading and takes its bytes
// slowly, so that a writer's open waits for it and its writes for room.
class SlowFifoReader {
 public:
  explicit SlowFifoReader(const std::string& path)
      : thread_([this, path] {
          const int fd = open(path.c_str(), O_RDONLY);
          char buf[4096];
          for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
            if (n > 0) got_.append(buf, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(20));
          }
          close(fd);
        }) {}
  SlowFifoReader(const SlowFifoReader&) = delete;
  SlowFifoReader& operator=(const SlowFifoReader&) = delete;

  // Once the writer has closed the FIFO: what was read.
  const std::string& join() {
    thread_.join();
    return got_;
  }

 private:
  std::string got_;
  std::thread thread_;  // last: it starts once got_ exists
};

}  // namespace kelvo_test

#endif  // KELVOIMG_TESTS_SUPPORT_FIFO_FEED_H
