// Batch runs on forked workers: each worker process streams one picture at a
// time on its share of the cores, and a picture that crashes its worker
// takes no other picture with it.
#include "batch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "atomic_output.h"
#include "library_call.h"

namespace kelvo {
namespace cli {
namespace {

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

namespace {

// The format of the file at path by its first bytes (kPgm for Netpbm grey
// and bit maps); kNone when it cannot be read or is of no known format.
engine::Format format_of_file(const std::string& path) {
  unsigned char head[16];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return engine::Format::kNone;
  struct stat st;
  ssize_t n = 0;
  // Only regular files: a pipe would lose the bytes taken here.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = pread(fd, head, sizeof head, 0);
  close(fd);
  return n > 0 ? engine::format_of_content(head, static_cast<size_t>(n)) : engine::Format::kNone;
}

}  // namespace

std::string batch_output(const std::string& in, const std::string& dir, engine::Format format) {
  const size_t slash = in.find_last_of('/');
  std::string base = slash == std::string::npos ? in : in.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  if (format == engine::Format::kNone) format = format_of_file(in);
  const engine::FormatEntry* entry = engine::format_entry(format);
  if (!entry || !entry->open_writer) format = engine::Format::kPpm;
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  const bool slash_ends_dir = !dir.empty() && dir.back() == '/';
  return dir + (slash_ends_dir ? "" : "/") + base + engine::format_extension(format);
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

namespace {

// A worker process takes picture numbers (8 bytes each) on one pipe, and for
// each picture sends back its failure lines, then a zero byte and '1' (done)
// or '0' (failed). Paths and reports hold no zero bytes, so that ends them.
struct Worker {
  pid_t pid = -1;
  int to_worker = -1;
  int from_worker = -1;
  long long busy = -1;  // the picture in hand
  std::string received;
};

bool read_exact(int fd, void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

[[noreturn]] void worker_loop(const Operation& op, const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs, int threads,
                              const FileOptions& options, int from_parent, int to_parent) {
  set_failure_fd(to_parent);
  uint64_t i = 0;
  while (read_exact(from_parent, &i, sizeof i) && i < inputs.size()) {
    const bool ok = process_file(op, inputs[i], outputs[i], threads, options);
    write_all(to_parent, std::string(1, '\0') + (ok ? '1' : '0'));
  }
  std::exit(0);
}

// One batch: the pictures, their outputs and the workers at them.
class BatchRun {
 public:
  BatchRun(const Operation& op, const std::vector<std::string>& inputs,
           std::vector<std::string> outputs, int jobs, int threads,
           const FileOptions& options)
      : op_(op), inputs_(inputs), outputs_(std::move(outputs)), options_(options),
        workers_(std::min(static_cast<size_t>(jobs), inputs.size())), bar_(inputs.size()) {
    threads_ = threads >= 0 ? threads
                            : std::max<int>(1, engine::available_cores() /
                                                   std::max<int>(1, static_cast<int>(workers_.size())));
  }

  // Returns the exit code: 0, or 1 when any picture failed.
  int run() {
    bar_.draw(0);
    // A worker that died must not take the parent with it on the next write.
    signal(SIGPIPE, SIG_IGN);
    for (Worker& w : workers_) {
      if (start(&w)) {
        hand_out(&w);
        continue;
      }
      const long long i = take_next();
      if (i >= 0) {
        finish(failure_line(inputs_[i], std::string("cannot start a worker: ") + std::strerror(errno)),
               false);
      }
    }
    while (serve_workers()) {
    }
    // Pictures left when no worker could be started.
    for (long long i = take_next(); i >= 0; i = take_next()) {
      finish(failure_line(inputs_[i], "cannot start a worker"), false);
    }
    return failed_ ? 1 : 0;
  }

 private:
  // A picture is done: its failure lines, if any, reach standard error whole.
  void finish(const std::string& line, bool ok) {
    if (!line.empty()) {
      bar_.clear();
      write_all(2, line);
    }
    if (!ok) ++failed_;
    bar_.draw(++done_);
  }

  // The next picture to hand out; two inputs with one base name would write
  // the same file, so the later one is refused here. -1 when none is left.
  long long take_next() {
    while (next_ < inputs_.size()) {
      const size_t i = next_++;
      auto seen = first_with_output_.emplace(outputs_[i], i);
      if (seen.second) return static_cast<long long>(i);
      finish(failure_line(inputs_[i], "its output " + outputs_[i] + " is also made from " +
                                          inputs_[seen.first->second]),
             false);
    }
    return -1;
  }

  // Forks a worker into *w. False when the system gives no pipe or process.
  bool start(Worker* w) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0) return false;
    if (pipe2(up, O_CLOEXEC) != 0) {
      close(down[0]);
      close(down[1]);
      return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
      // The parent's ends of the other workers' pipes must not stay open
      // here: a held write end would keep a worker from ever seeing its end.
      for (const Worker& other : workers_) {
        if (other.to_worker >= 0) close(other.to_worker);
        if (other.from_worker >= 0) close(other.from_worker);
      }
      close(down[1]);
      close(up[0]);
      worker_loop(op_, inputs_, outputs_, threads_, options_, down[0], up[1]);
    }
    close(down[0]);
    close(up[1]);
    if (pid < 0) {
      close(down[1]);
      close(up[0]);
      return false;
    }
    *w = Worker{pid, down[1], up[0], -1, {}};
    return true;
  }

  void hand_out(Worker* w) {
    w->busy = take_next();
    if (w->busy < 0) {
      close(w->to_worker);  // no more work: the worker ends
      w->to_worker = -1;
      return;
    }
    const uint64_t i = static_cast<uint64_t>(w->busy);
    write_all(w->to_worker, std::string(reinterpret_cast<const char*>(&i), sizeof i));
  }

  // Waits for the workers and takes what they send. False once none is left.
  bool serve_workers() {
    std::vector<pollfd> fds;
    std::vector<Worker*> owners;
    for (Worker& w : workers_) {
      if (w.from_worker < 0) continue;
      fds.push_back({w.from_worker, POLLIN, 0});
      owners.push_back(&w);
    }
    if (fds.empty()) return false;
    if (poll(fds.data(), fds.size(), -1) < 0) return errno == EINTR;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents) receive(owners[k]);
    }
    return true;
  }

  void receive(Worker* w) {
    char buf[4096];
    const ssize_t n = read(w->from_worker, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) return worker_ended(w);
    w->received.append(buf, static_cast<size_t>(n));
    const size_t end = w->received.find('\0');
    if (end != std::string::npos && end + 1 < w->received.size()) {
      finish(w->received.substr(0, end), w->received[end + 1] == '1');
      w->received.erase(0, end + 2);
      hand_out(w);
    }
  }

  // The worker has ended: after its last picture, or in the middle of one.
  void worker_ended(Worker* w) {
    close(w->from_worker);
    w->from_worker = -1;
    if (w->to_worker >= 0) close(w->to_worker);
    w->to_worker = -1;
    int status = 0;
    while (waitpid(w->pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (w->busy < 0) return;
    const std::string how = WIFSIGNALED(status)
                                ? "worker ended by signal " + std::to_string(WTERMSIG(status))
                                : "worker ended early";
    engine::remove_unfinished(outputs_[w->busy]);  // a killed worker leaves its file
    finish(w->received + failure_line(inputs_[w->busy], how), false);
    w->busy = -1;
    if (next_ < inputs_.size() && start(w)) hand_out(w);
  }

  const Operation& op_;
  const std::vector<std::string>& inputs_;
  const std::vector<std::string> outputs_;
  const FileOptions& options_;
  int threads_;
  std::vector<Worker> workers_;
  const ProgressBar bar_;
  size_t failed_ = 0, done_ = 0, next_ = 0;
  std::map<std::string, size_t> first_with_output_;
};

}  // namespace

int run_batch(const Operation& op, const std::vector<std::string>& inputs,
              const std::string& out_dir, int jobs, int threads,
              const FileOptions& options) {
  std::string reason;
  if (!make_folders(out_dir, &reason)) {
    report_failure(out_dir, reason);
    return 1;
  }
  std::vector<std::string> outputs;
  for (const std::string& in : inputs) outputs.push_back(batch_output(in, out_dir, options.write.format));
  return BatchRun(op, inputs, std::move(outputs), jobs, threads, options).run();
}

}  // namespace cli
}  // namespace kelvo
