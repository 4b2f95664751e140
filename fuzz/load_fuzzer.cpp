// libFuzzer target: hands the input to ILoad as a file, checks the outcome
// against an independent reading of the header (strtoll, byte offsets), and
// saves every loaded image again to check the written raster.
#include <kelvoimg.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipl/ipl.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "load_fuzzer: check failed: %s\n", what);
  std::abort();
}

// Two files of this process in $TMPDIR (or /tmp): the input and the saved copy.
struct Scratch {
  std::string input, output;
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvoimg-fuzz-XXXXXX";
    check(mkdtemp(&pattern[0]) != nullptr, "mkdtemp");
    input = pattern + "/in.pnm";
    output = pattern + "/out.ppm";
    dir = pattern;
  }
  ~Scratch() {
    unlink(input.c_str());
    unlink(output.c_str());
    rmdir(dir.c_str());
  }
  std::string dir;
};

void put_file(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "open the input file");
  check(size == 0 || std::fwrite(data, 1, size, f) == size, "write the input file");
  check(std::fclose(f) == 0, "close the input file");
}

std::string get_file(const std::string& path) {
  std::string text;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  check(f != nullptr, "open the saved file");
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// What the loader must make of the input.
struct Expected {
  bool loads = false;
  int pixel_bytes = 0, width = 0, height = 0;
  size_t raster_at = 0;
};

// The next header line that is not a comment, from byte `at`: up to and
// including a line feed, at most 99 bytes, or up to the end of the input.
std::string next_line(const uint8_t* data, size_t size, size_t* at) {
  for (;;) {
    const size_t start = *at;
    size_t end = start;
    while (end < size && end - start < 99) {
      if (data[end++] == '\n') break;
    }
    *at = end;
    std::string line(reinterpret_cast<const char*>(data) + start, end - start);
    if (line.empty() || line[0] != '#') return line;
  }
}

// One "%d" field through strtoll: false when it holds no digit or leaves the
// int range.
bool int_field(const char** s, int* out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(*s, &end, 10);
  if (end == *s || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  *s = end;
  return true;
}

Expected expect(const uint8_t* data, size_t size) {
  Expected e;
  size_t at = 0;
  const std::string magic = next_line(data, size, &at);
  if (magic.size() < 2 || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6')) return e;
  e.pixel_bytes = magic[1] == '6' ? 3 : 1;
  const std::string size_line = next_line(data, size, &at);
  const char* s = size_line.c_str();
  int w = -1, h = -1;
  if (int_field(&s, &w)) int_field(&s, &h);
  if (w < 1 || h < 1) return e;
  int storage = 0;
  if (!kelvo::detail::storage_bytes(w, h, &storage)) return e;
  const std::string maxval = next_line(data, size, &at);
  char* end = nullptr;
  errno = 0;
  const long long m = std::strtoll(maxval.c_str(), &end, 10);
  if (end != maxval.c_str() && m > 255) return e;
  const unsigned long long raster = 1ULL * w * h * e.pixel_bytes;
  if (size - at < raster) return e;
  e.loads = true;
  e.width = w;
  e.height = h;
  e.raster_at = at;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  put_file(scratch.input, data, size);
  const Expected e = expect(data, size);

  KelvoImg img(2, 1, 3, 4);  // a refused file must leave this as it is
  img(3, 4).g = 42;
  const int result = img.ILoad(scratch.input.c_str());
  if (!e.loads) {
    check(result == -1, "refused");
    check(img.Width() == 2 && img.Height() == 1 && img.OrigX() == 3, "refusal kept the size");
    check(img(3, 4).g == 42, "refusal kept the pixels");
    return 0;
  }
  check(result == 0, "loaded");
  check(img.Width() == e.width && img.Height() == e.height, "size from the header");
  check(img.OrigX() == 0 && img.OrigY() == 0 && img.MinX() == 0 &&
            img.MaxX() == e.width - 1 && img.MinY() == 0 && img.MaxY() == e.height - 1,
        "origin and window after a load");
  // File row n is storage row height - 1 - n.
  const uint8_t* file_raster = data + e.raster_at;
  for (int n = 0; n < e.height; ++n) {
    for (int i = 0; i < e.width; ++i) {
      const KelvoRGBPixel& p = img(i, e.height - 1 - n);
      const uint8_t* q = file_raster + (static_cast<size_t>(n) * e.width + i) * e.pixel_bytes;
      const uint8_t* last = q + (e.pixel_bytes - 1);
      check(p.r == q[0] && p.g == (e.pixel_bytes == 3 ? q[1] : q[0]) && p.b == *last,
            "pixel bytes");
    }
  }

  check(img.IWrite(scratch.output.c_str()) == 0, "saved");
  const std::string saved = get_file(scratch.output);
  const size_t raster_bytes = static_cast<size_t>(e.width) * e.height * 3;
  check(saved.size() > raster_bytes, "saved size");
  check(std::memcmp(saved.data() + saved.size() - raster_bytes, &img(0, 0).r, raster_bytes) == 0,
        "saved raster is the storage, row 0 first");

  // Again with an origin and a window drawn from the input: file pixel (i, j)
  // is caller (i, j) inside the window, zero elsewhere.
  uint32_t seed = 2166136261u;
  for (size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 16777619u;
  const int w = e.width, h = e.height;
  img.Iopen(w, h, static_cast<int>(seed % 9) - 4, static_cast<int>((seed >> 4) % 9) - 4);
  img.SetMinX(static_cast<int>((seed >> 8) % 4));
  img.SetMaxX(w - 1 - static_cast<int>((seed >> 12) % 4));
  img.SetMinY(static_cast<int>((seed >> 16) % 4));
  img.SetMaxY(h - 1 - static_cast<int>((seed >> 20) % 4));
  check(img.IWrite(scratch.output.c_str()) == 0, "saved with origin and window");
  const std::string shifted = get_file(scratch.output);
  check(shifted.size() == saved.size(), "saved size with origin and window");
  const unsigned char* out =
      reinterpret_cast<const unsigned char*>(shifted.data()) + shifted.size() - raster_bytes;
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i, out += 3) {
      const bool inside =
          i >= img.FirstX() && i <= img.LastX() && j >= img.FirstY() && j <= img.LastY();
      const KelvoRGBPixel zero = {0, 0, 0};
      const KelvoRGBPixel& p = inside ? img(i, j) : zero;
      check(out[0] == p.r && out[1] == p.g && out[2] == p.b, "file pixel with origin and window");
    }
  }
  return 0;
}
