// Batch runs on forked workers. Processes rather than threads: the library
// reports on the process's one standard error, so each picture gets a process
// of its own, and its report reaches the line of its own file.
#include "batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "image_files.h"
#include "library_call.h"

namespace kelvo {
namespace cli {
namespace {

struct Worker {
  size_t index;
  int pipe_fd;  // read end: the worker's failure lines
};

std::string read_to_end(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

class ProgressBar {
 public:
  explicit ProgressBar(size_t total) : total_(total), shown_(isatty(2) && !verbose()) {}
  void clear() const {
    if (shown_) write_all(2, "\r\033[K");
  }
  void draw(size_t done) const {
    if (!shown_) return;
    constexpr size_t kCells = 30;
    const size_t filled = total_ ? done * kCells / total_ : kCells;
    std::string bar = "\r[" + std::string(filled, '#') + std::string(kCells - filled, '.') + "] " +
                      std::to_string(done) + "/" + std::to_string(total_);
    if (done == total_) bar += "\n";
    write_all(2, bar);
  }

 private:
  size_t total_;
  bool shown_;
};

}  // namespace

std::string batch_output(const std::string& in, const std::string& dir) {
  const size_t slash = in.find_last_of('/');
  std::string base = slash == std::string::npos ? in : in.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  const bool png = output_kind(base) == OutputKind::kPng;
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return dir + "/" + base + (png ? ".png" : ".ppm");
}

bool make_folders(const std::string& dir, std::string* reason) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at < dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      *reason = std::string("cannot create folder: ") + std::strerror(errno);
      return false;
    }
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *reason = "not a folder";
    return false;
  }
  return true;
}

int run_batch(const Operation& op, const std::vector<std::string>& inputs,
              const std::string& out_dir, int jobs) {
  std::string reason;
  if (!make_folders(out_dir, &reason)) {
    report_failure(out_dir, reason);
    return 1;
  }
  std::vector<std::string> outputs;
  std::map<std::string, size_t> first_with_output;
  for (const std::string& in : inputs) outputs.push_back(batch_output(in, out_dir));

  size_t failed = 0, done = 0, next = 0;
  std::map<pid_t, Worker> running;
  const ProgressBar bar(inputs.size());
  bar.draw(0);
  auto finish = [&](const std::string& line, bool ok) {
    if (!line.empty()) {
      bar.clear();
      write_all(2, line);
    }
    if (!ok) ++failed;
    bar.draw(++done);
  };
  while (next < inputs.size() || !running.empty()) {
    while (next < inputs.size() && running.size() < static_cast<size_t>(jobs)) {
      const size_t i = next++;
      // Two inputs with one base name would write the same file.
      auto seen = first_with_output.emplace(outputs[i], i);
      if (!seen.second) {
        finish(failure_line(inputs[i], "its output " + outputs[i] + " is also made from " +
                                           inputs[seen.first->second]),
               false);
        continue;
      }
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) {
        finish(failure_line(inputs[i], std::string("cannot start a worker: ") + std::strerror(errno)),
               false);
        continue;
      }
      std::fflush(stdout);
      std::fflush(stderr);
      const pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        set_failure_fd(fds[1]);
        const bool ok = process_file(op, inputs[i], outputs[i]);
        std::exit(ok ? 0 : 1);
      }
      close(fds[1]);
      if (pid < 0) {
        close(fds[0]);
        finish(failure_line(inputs[i], std::string("cannot start a worker: ") + std::strerror(errno)),
               false);
        continue;
      }
      running[pid] = Worker{i, fds[0]};
    }
    if (running.empty()) continue;
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      // No children left to wait for, though some were counted as running.
      for (auto& w : running) {
        close(w.second.pipe_fd);
        finish(failure_line(inputs[w.second.index], "worker lost"), false);
      }
      break;
    }
    auto it = running.find(pid);
    if (it == running.end()) continue;
    std::string line = read_to_end(it->second.pipe_fd);
    close(it->second.pipe_fd);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok && line.empty()) {
      const std::string how = WIFSIGNALED(status)
                                  ? "worker ended by signal " + std::to_string(WTERMSIG(status))
                                  : "failed";
      line = failure_line(inputs[it->second.index], how);
    }
    running.erase(it);
    finish(line, ok);
  }
  return failed ? 1 : 0;
}

}  // namespace cli
}  // namespace kelvo
