#include "atomic_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kelvo {
namespace engine {
namespace {

std::string error_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The link to an open file that /proc gives.
std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Where a picture for path is written first: the file it replaces (a
// symbolic link followed), its folder, and the start of the temporary
// file's name there; mkostemp adds six characters.
struct TempPlace {
  std::string final_path, dir, prefix;
};
constexpr size_t kTempSuffix = 6;

TempPlace temp_place(const std::string& path) {
  TempPlace place{path, "", ""};
  struct stat link;
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) place.final_path = resolved;
  }
  const std::string& f = place.final_path;
  const size_t slash = f.find_last_of('/');
  place.dir = slash == std::string::npos ? "." : f.substr(0, slash ? slash : 1);
  // The temporary name adds 17 bytes to OUT's own: OUT's part is shortened
  // where the whole would pass the file system's limit on a name, so that
  // every name a file may have can be written.
  const std::string tail = ".kelvoimg-";
  std::string name = slash == std::string::npos ? f : f.substr(slash + 1);
  const size_t room = NAME_MAX - 1 - tail.size() - kTempSuffix;
  if (name.size() > room) name.resize(room);
  place.prefix = "." + name + tail;
  return place;
}

// The temporary file in the making, removed when the program is stopped by a
// signal (Ctrl-C, kill) before it is complete. One at a time per process:
// batch workers are processes of their own.
char g_temp_path[PATH_MAX + 32];
volatile sig_atomic_t g_temp_set = 0;

void remove_temp_and_stop(int sig) {
  if (g_temp_set) unlink(g_temp_path);
  signal(sig, SIG_DFL);
  raise(sig);
}

void remember_temp(const std::string& path) {
  if (path.size() >= sizeof g_temp_path) return;
  g_temp_set = 0;
  std::memcpy(g_temp_path, path.c_str(), path.size() + 1);
  g_temp_set = 1;
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    // A signal the caller ignores stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    signal(sig, remove_temp_and_stop);
  }
}

void forget_temp() { g_temp_set = 0; }

}  // namespace

void remove_unfinished(const std::string& path) {
  const TempPlace place = temp_place(path);
  DIR* d = opendir(place.dir.c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() == place.prefix.size() + kTempSuffix &&
        name.compare(0, place.prefix.size(), place.prefix) == 0) {
      unlink((place.dir + "/" + name).c_str());
    }
  }
  closedir(d);
}

AtomicOutput::~AtomicOutput() {
  if (fd_ >= 0) close(fd_);
  if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
  if (!temp_.empty() && remove_on_signal_) forget_temp();
}

bool AtomicOutput::open(const std::string& path, std::string* reason) {
  final_ = path;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *reason = std::string("cannot create: ") + std::strerror(EISDIR);
    return false;
  }
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) *reason = error_text("cannot create");
    return fd_ >= 0;
  }
  const TempPlace place = temp_place(path);
  final_ = place.final_path;
  if (!remove_on_signal_ && open_unnamed(place.dir)) {
    unnamed_ = true;
    dir_ = place.dir;
    prefix_ = place.prefix;
    return true;
  }
  std::string pattern = place.dir + "/" + place.prefix + std::string(kTempSuffix, 'X');
  fd_ = mkostemp(&pattern[0], O_CLOEXEC);
  if (fd_ < 0) {
    *reason = error_text("cannot create");
    return false;
  }
  temp_ = pattern;
  if (remove_on_signal_) remember_temp(temp_);
  // mkostemp gives 0600; a new file gets 0666 less the umask.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
  return true;
}

bool AtomicOutput::open_unnamed(const std::string& dir) {
#ifdef O_TMPFILE
  // Read-write, as a TIFF writer wants it; a new file's permissions, 0666
  // less the umask, given here.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return false;  // not on this file system: a named file instead
  // commit names the file through its /proc/self/fd link: no /proc, no name.
  struct stat a, b;
  if (fstat(fd, &a) != 0 || stat(fd_link(fd).c_str(), &b) != 0 || a.st_ino != b.st_ino ||
      a.st_dev != b.st_dev) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
#else
  (void)dir;
  return false;
#endif
}

bool AtomicOutput::name_unnamed(std::string* reason) {
  // A name of the kind a named temporary file gets, unused: linkat makes
  // none over an existing one.
  static const char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[kTempSuffix];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      for (size_t i = 0; i < kTempSuffix; ++i) random[i] = static_cast<unsigned char>(rand());
    }
    std::string name = dir_ + "/" + prefix_;
    for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    if (linkat(AT_FDCWD, fd_link(fd_).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp_ = name;
      return true;
    }
    if (errno != EEXIST) break;
  }
  *reason = error_text("cannot create");
  return false;
}

bool AtomicOutput::commit(std::string* reason) {
  // The complete file gets its temporary name first, then goes as a named
  // one does: closed (where a late write error shows), renamed over the path.
  if (unnamed_ && !name_unnamed(reason)) return false;
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) {
    *reason = error_text("cannot write");
    return false;
  }
  if (temp_.empty()) return committed_ = true;
  if (rename(temp_.c_str(), final_.c_str()) != 0) {
    *reason = error_text("cannot create");
    return false;
  }
  return committed_ = true;
}

}  // namespace engine
}  // namespace kelvo
