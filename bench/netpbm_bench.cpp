// ILoad and IWrite against fread and fwrite of the same bytes, 4096 x 4096 and
// 2048 x 2048, files in the page cache of one folder ($TMPDIR or /tmp). The
// progress lines go to /dev/null while timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <immintrin.h>
#include <kelvoimg.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A private folder for the files, removed with them at exit.
struct Folder {
  std::string path;
  Folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvoimg-bench-XXXXXX";
    if (mkdtemp(&pattern[0])) path = pattern;
  }
  ~Folder() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
};

std::string folder() {
  static const Folder dir;
  return dir.path;
}

std::string header(const char* magic, int side) {
  return std::string(magic) + "\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
}

// A Netpbm file of side x side pixels, written once and read once so that it
// sits in the page cache.
std::string make_file(const char* magic, int side) {
  const std::string path = folder() + "/" + magic + "-" + std::to_string(side) + ".pnm";
  const size_t bytes = size_t{static_cast<unsigned>(side)} * side * (magic[1] == '6' ? 3 : 1);
  std::vector<unsigned char> raster(bytes);
  for (size_t i = 0; i < bytes; ++i) raster[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
  std::FILE* f = std::fopen(path.c_str(), "wb");
  const std::string head = header(magic, side);
  std::fwrite(head.data(), 1, head.size(), f);
  std::fwrite(raster.data(), 1, raster.size(), f);
  std::fclose(f);
  return path;
}

size_t file_size(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::fseek(f, 0, SEEK_END);
  const long n = std::ftell(f);
  std::fclose(f);
  return static_cast<size_t>(n);
}

// Sends standard output to /dev/null for the scope of a timing loop.
class HiddenStdout {
 public:
  HiddenStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~HiddenStdout() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

void set_bytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// The baseline of a load: the whole file into a buffer that already exists.
void fread_file(benchmark::State& state, const char* magic) {
  const std::string path = make_file(magic, static_cast<int>(state.range(0)));
  std::vector<unsigned char> buffer(file_size(path));
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    benchmark::DoNotOptimize(std::fread(buffer.data(), 1, buffer.size(), f));
    std::fclose(f);
    benchmark::ClobberMemory();
  }
  set_bytes(state, buffer.size());
}

// ILoad into an image that already has the file's size (fresh = false), or
// into a new empty image each time (fresh storage, for information).
void load_file(benchmark::State& state, const char* magic, bool fresh) {
  const int side = static_cast<int>(state.range(0));
  const std::string path = make_file(magic, side);
  HiddenStdout hidden;
  KelvoImg kept(side, side);
  for (auto _ : state) {
    if (fresh) {
      KelvoImg img;
      if (img.ILoad(path.c_str()) != 0) state.SkipWithError("ILoad failed");
      benchmark::DoNotOptimize(&img(0, 0));
    } else {
      if (kept.ILoad(path.c_str()) != 0) state.SkipWithError("ILoad failed");
      benchmark::DoNotOptimize(&kept(0, 0));
    }
    benchmark::ClobberMemory();
  }
  set_bytes(state, file_size(path));
}

// A memcpy of the image's bytes, for comparison with other libraries' loads.
void BM_MemcpyImage(benchmark::State& state) {
  const size_t side = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> a(side * side * 3, 1), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::ClobberMemory();
  }
  set_bytes(state, a.size());
}

void BM_FreadP6(benchmark::State& state) { fread_file(state, "P6"); }
void BM_ILoadP6(benchmark::State& state) { load_file(state, "P6", false); }
void BM_ILoadP6Fresh(benchmark::State& state) { load_file(state, "P6", true); }
void BM_FreadP5(benchmark::State& state) { fread_file(state, "P5"); }
void BM_ILoadP5(benchmark::State& state) { load_file(state, "P5", false); }
void BM_ILoadP5Fresh(benchmark::State& state) { load_file(state, "P5", true); }

// The floor of a grey load: only writing the storage (three bytes for each
// file byte) with streaming stores, the fastest way this CPU has, and no read.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void stream_fill(unsigned char* p, size_t n, int v) {
  const __m256i bytes = _mm256_set1_epi8(static_cast<char>(v));
  size_t i = 0;
  for (; i + 32 <= n; i += 32) _mm256_stream_si256(reinterpret_cast<__m256i*>(p + i), bytes);
  _mm_sfence();
  std::memset(p + i, v, n - i);
}

void BM_StoreFloorP5(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx2")) {
    state.SkipWithError("no AVX2");
    return;
  }
  const int side = static_cast<int>(state.range(0));
  KelvoImg img(side, side);  // 64-byte aligned storage
  const size_t bytes = size_t{static_cast<unsigned>(side)} * side * 3;
  int v = 0;
  for (auto _ : state) {
    stream_fill(&img(0, 0).r, bytes, ++v);
    benchmark::ClobberMemory();
  }
  set_bytes(state, bytes / 3);
}
// The other half of that floor: the file read in the loader's 128 KiB chunks
// into one buffer that stays in the cache, and nothing done with the bytes.
void BM_ReadFloorP5(benchmark::State& state) {
  const std::string path = make_file("P5", static_cast<int>(state.range(0)));
  std::vector<unsigned char> chunk(size_t{128} << 10);
  const size_t total = file_size(path);
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    size_t got = 0;
    while (got < total) {
      const size_t n = std::fread(chunk.data(), 1, chunk.size(), f);
      if (n == 0) break;
      got += n;
    }
    std::fclose(f);
    benchmark::DoNotOptimize(got);
  }
  set_bytes(state, total);
}
BENCHMARK(BM_ReadFloorP5)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreFloorP5)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// The baseline of a save: the same header and raster bytes with fwrite.
void BM_FwriteP6(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const std::string path = folder() + "/fwrite-" + std::to_string(side) + ".ppm";
  const std::string head = header("P6", side) + std::string(100, '#');  // about IWrite's header
  std::vector<unsigned char> raster(size_t{static_cast<unsigned>(side)} * side * 3, 7);
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(head.data(), 1, head.size(), f);
    std::fwrite(raster.data(), 1, raster.size(), f);
    std::fclose(f);
  }
  set_bytes(state, head.size() + raster.size());
}

// IWrite with the origin at (0, 0) and the whole window (rows straight from
// the storage), or shifted by (1, 1) (rows composed in the row buffer).
void write_file(benchmark::State& state, int shift) {
  const int side = static_cast<int>(state.range(0));
  const std::string path = folder() + "/iwrite-" + std::to_string(side) + ".ppm";
  KelvoImg img(side, side, shift, shift);
  std::memset(&img(shift, shift).r, 7, size_t{static_cast<unsigned>(side)} * side * 3);
  for (auto _ : state) {
    if (img.IWrite(path.c_str()) != 0) state.SkipWithError("IWrite failed");
  }
  set_bytes(state, file_size(path));
}

void BM_IWriteP6(benchmark::State& state) { write_file(state, 0); }
void BM_IWriteP6Shifted(benchmark::State& state) { write_file(state, 1); }

#define KELVOIMG_SIDES Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_MemcpyImage)->KELVOIMG_SIDES;
BENCHMARK(BM_FreadP6)->KELVOIMG_SIDES;
BENCHMARK(BM_ILoadP6)->KELVOIMG_SIDES;
BENCHMARK(BM_ILoadP6Fresh)->KELVOIMG_SIDES;
BENCHMARK(BM_FreadP5)->KELVOIMG_SIDES;
BENCHMARK(BM_ILoadP5)->KELVOIMG_SIDES;
BENCHMARK(BM_ILoadP5Fresh)->KELVOIMG_SIDES;
BENCHMARK(BM_FwriteP6)->KELVOIMG_SIDES;
BENCHMARK(BM_IWriteP6)->KELVOIMG_SIDES;
BENCHMARK(BM_IWriteP6Shifted)->KELVOIMG_SIDES;

}  // namespace

BENCHMARK_MAIN();
