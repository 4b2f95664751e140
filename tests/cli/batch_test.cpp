// Batches as a user sees them: a worker that dies takes only its picture with
// it, and on a terminal a progress bar is drawn on standard error.
#include <dirent.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "cli/cli_support.h"

namespace kelvo_cli_test {
namespace {

// The library's Gauss 3x3 of the P6 file at path.
Picture library_gauss3(const std::string& path) {
  KelvoImg src, dst;
  library_load(path, &src);
  kelvo_test::OutputCapture quiet;
  EXPECT_EQ(0, dst.FixedFilter(src, iplGauss3x3));
  return picture_of(dst);
}

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (const dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (name) state ppid ...: the name may hold spaces, not a ')' at its end.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      found.push_back(pid);
    }
  }
  closedir(proc);
  return found;
}

// True when process pid holds a descriptor open on path.
bool holds_open(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fds.c_str());
  if (!d) return false;
  bool held = false;
  while (const dirent* e = readdir(d)) {
    char target[4096];
    const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target);
    if (n > 0 && path == std::string(target, static_cast<size_t>(n))) held = true;
  }
  closedir(d);
  return held;
}

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      inputs_.push_back(dir_.file("in" + std::to_string(i) + ".ppm"));
      write_file(inputs_.back(), ppm_bytes(noise_picture(6, 4, 30 + i)));
    }
  }
  TempDir dir_;
  std::vector<std::string> inputs_;
};

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> folder_names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A FIFO input that the test holds open for writing blocks the worker that
// reads it, before its header or in the middle of its rows (after the worker
// has taken every byte given); that worker is then killed. Its picture fails
// with the signal's number and leaves nothing in the folder, a new worker
// takes its place, and the other pictures are made. With one worker the rest
// can only be made by the new one.
TEST_F(Batch, AKilledWorkerTakesOnlyItsPicture) {
  const struct {
    const char* jobs;
    std::string given;  // bytes in the FIFO before the kill
  } cases[] = {
      {"1", ""},
      {"2", ""},
      {"1", "P6\n100 100\n255\n" + std::string(100 * 3 * 50, '\x07')},
      {"2", "P6\n100 100\n255\n" + std::string(100 * 3 * 50 + 7, '\x07')},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("-j ") + c.jobs + ", " + std::to_string(c.given.size()) +
                 " bytes given");
    const std::string fifo = dir_.file("stuck.ppm");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Held open for reading and writing: the open does not wait (Linux), and
    // the worker's reads wait while the hold is open.
    struct Hold {
      int fd;
      ~Hold() {
        if (fd >= 0) close(fd);
      }
    } hold{open(fifo.c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_LE(0, hold.fd);
    ASSERT_EQ(static_cast<ssize_t>(c.given.size()),
              write(hold.fd, c.given.data(), c.given.size()));
    const std::string out = dir_.file("out" + std::to_string(n++));
    CliRun run({"filter", "gauss3", "-j", c.jobs, fifo, inputs_[0], inputs_[1], inputs_[2],
                "-o", out});
    // Wait for the worker that has the FIFO open and has taken what was given
    // (a guard, not a timing).
    pid_t stuck = -1;
    int unread = 1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((stuck < 0 || unread > 0) && std::chrono::steady_clock::now() < give_up) {
      for (pid_t child : children_of(run.pid())) {
        if (holds_open(child, fifo)) stuck = child;
      }
      if (ioctl(hold.fd, FIONREAD, &unread) != 0) unread = 1;
      if (stuck < 0 || unread > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_LT(0, stuck) << "no worker opened the FIFO";
    ASSERT_EQ(0, unread) << "the worker did not take the bytes given";
    ASSERT_EQ(0, kill(stuck, SIGKILL));
    const Result r = run.wait();
    unlink(fifo.c_str());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("kelvoimg: " + fifo + ": worker ended by signal 9\n", r.err);
    EXPECT_EQ("", r.out);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(library_gauss3(inputs_[i]), read_ppm(out + "/in" + std::to_string(i) + ".ppm"))
          << inputs_[i];
    }
    EXPECT_EQ((std::vector<std::string>{"in0.ppm", "in1.ppm", "in2.ppm"}), folder_names(out));
  }
}

// Everything a program writes on the terminal until it ends. In raw mode, so
// the bytes are the program's own (no "\r" added before each "\n").
struct TerminalRun {
  Result result;
  std::string terminal;
};

TerminalRun run_on_terminal(const std::vector<std::string>& args) {
  int master = -1, slave = -1;
  TerminalRun t{};
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return t;
  }
  termios mode{};
  tcgetattr(slave, &mode);
  cfmakeraw(&mode);
  tcsetattr(slave, TCSANOW, &mode);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);  // the program gets it as descriptor 2 only
  CliRun run(args, "", -1, "", slave);
  close(slave);
  // Read until every holder of the terminal's other side has closed it (EIO).
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    t.terminal.append(buf, static_cast<size_t>(n));
  }
  close(master);
  t.result = run.wait();
  return t;
}

std::string bar(int done, int total) {
  const int filled = done * 30 / total;
  return "\r[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(30 - filled), '.') + "] " + std::to_string(done) + "/" +
         std::to_string(total);
}

// The bar is drawn at the start and after each picture, ends its last drawing
// with a line feed, and is wiped ("\r", erase to the end of the line) before a
// failure line, which is then drawn below it again.
TEST_F(Batch, ProgressBarOnATerminal) {
  const std::string bad = dir_.file("bad.ppm");
  write_file(bad, "P6\n6 4\n255\nshort");
  const std::string out = dir_.file("out");
  const TerminalRun t = run_on_terminal(
      {"filter", "gauss3", "-j", "1", inputs_[0], bad, inputs_[1], inputs_[2], "-o", out});
  EXPECT_EQ(1, t.result.status);
  EXPECT_EQ("", t.result.out);
  EXPECT_EQ(bar(0, 4) + bar(1, 4) + "\r\033[K" + "kelvoimg: " + bad +
                ": ILoad: the file is shorter than its header announces\n" + bar(2, 4) +
                bar(3, 4) + bar(4, 4) + "\n",
            t.terminal);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(library_gauss3(inputs_[i]), read_ppm(out + "/in" + std::to_string(i) + ".ppm"));
  }
  // With -v the library's own lines reach the terminal, and no bar is drawn.
  const TerminalRun verbose =
      run_on_terminal({"-v", "filter", "gauss3", inputs_[0], inputs_[1], "-o", out});
  EXPECT_EQ(0, verbose.result.status);
  EXPECT_EQ("", verbose.terminal);
}

}  // namespace
}  // namespace kelvo_cli_test
