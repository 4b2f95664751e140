// Runs a fixed set of library calls that write on both standard streams, for
// report_lines_test.cpp, which reads both through one pipe: what the library
// writes, in which order, and where standard output is flushed. With
// "--pass-through" (builds with the report sink only) the calls run with a
// sink that lets everything through as the library would write it.
#include <kelvoimg.h>

#include <cstdio>
#include <cstring>
#include <string>

#ifdef KELVOIMG_EMBEDDED
#include "core/diagnostics.h"

namespace {
class PassThrough final : public kelvo::detail::ReportSink {
 public:
  void take(kelvo::detail::ReportStream stream, const char* text, size_t n) override {
    kelvo::detail::write_standard(stream, text, n);
  }
};
}  // namespace
#endif

namespace {

void write_file(const std::string& path, const char* bytes, size_t n) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(bytes, 1, n, f);
  std::fclose(f);
}

void run_calls(const std::string& dir) {
  const std::string good = dir + "/good.ppm", bad = dir + "/bad.ppm";
  write_file(good, "P6\n2 1\n255\n\1\2\3\4\5\6", 17);
  write_file(bad, "P6\n2\n255\n", 9);
  KelvoImg img;
  std::printf("[load good]\n");
  img.ILoad(good.c_str());
  std::printf("[load missing]\n");
  img.ILoad((dir + "/missing.ppm").c_str());
  std::printf("[load bad]\n");
  img.ILoad(bad.c_str());
  std::printf("[write]\n");
  img.IWrite((dir + "/no-such-folder/out.ppm").c_str());
  std::printf("[array]\n");
  if (newKelvoImgArray(-1) == nullptr) std::printf("[null]\n");
  std::printf("[deriv]\n");
  KelvoImg dst;
  dst.CDeriv(img, static_cast<KelvoImgDeriv>(4), 1, 1, {0, 0}, {1, 0}, 1.0f);
  std::printf("[filter]\n");
  dst.FixedFilter(img, static_cast<IplFilter>(99));
  std::printf("[end]\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool pass_through = argc > 2 && std::strcmp(argv[2], "--pass-through") == 0;
#ifdef KELVOIMG_EMBEDDED
  PassThrough sink;
  const kelvo::detail::ScopedReportSink scope(pass_through ? &sink : nullptr);
#else
  if (pass_through) return 2;
#endif
  run_calls(argv[1]);
  return 0;
}
