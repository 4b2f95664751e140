// Runs the fuzz target's checks over files and folders of inputs without
// libFuzzer, so that ctest replays the committed corpus in every build.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Each argument is replayed as one file or, for a folder, entry by entry, each input read whole
// into memory and passed to the linked target, whose failed checks abort the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replay_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  // An empty file arrives as size 0, possibly with a null pointer, so the target must test size
  // before using data.
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 0;
  for (int a = 1; a < argc; ++a) {
    struct stat st;
    if (stat(argv[a], &st) != 0) {
      std::fprintf(stderr, "replay: cannot read %s\n", argv[a]);
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!replay_file(argv[a])) return 1;
      ++count;
      continue;
    }
    DIR* d = opendir(argv[a]);
    if (!d) return 1;
    while (dirent* e = readdir(d)) {
      // Also skips "." and "..", which readdir returns.
      if (e->d_name[0] == '.') continue;
      if (!replay_file(std::string(argv[a]) + "/" + e->d_name)) return 1;
      ++count;
    }
    closedir(d);
  }
  std::fprintf(stderr, "replay: %d inputs, every check passed\n", count);
  // No inputs at all, such as an empty folder, counts as failure.
  return count > 0 ? 0 : 1;
}
