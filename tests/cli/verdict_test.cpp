// `info` and the commands read a file through the same reader, so they give
// the same verdict for it: the same exit code, and on failure the same
// reason. Odd and damaged Netpbm headers and rasters, each run through
// `info`, `filter`, `deriv` and a batch.
#include <sys/stat.h>

#include "cli/cli_support.h"

namespace kelvo_cli_test {
namespace {

const char kCutShort[] = "ILoad: the file is shorter than its header announces";
const char kHeaderError[] = "Error in PGM/PPM Header!";

struct VerdictCase {
  const char* name;
  std::string bytes;
  std::string reason;  // empty: the file reads
};

std::vector<VerdictCase> verdict_cases() {
  const std::string rgb6 = "\x10\x20\x30\x40\x50\x60";
  return {
      {"raster-cut-short.ppm", "P6\n5 3\n255\n" + std::string(10, '\x11'), kCutShort},
      {"maxval-above-65535.ppm", "P6\n2 1\n70000\n" + rgb6,
       "ILoad: maximum value above 255 is not supported"},
      {"zero-width.ppm", "P6\n0 4\n255\n", kHeaderError},
      {"one-number-size.pgm", "P5\n5\n255\n" + std::string(5, '\x22'), kHeaderError},
      {"negative-width.ppm", "P6\n-1 3\n255\n", kHeaderError},
      {"size-overflow.ppm", "P6\n4294967297 2\n255\n" + rgb6, kHeaderError},
      {"no-maxval-line.ppm", "P6\n5 3\n", kCutShort},
      {"row-beyond-storage.ppm", "P6\n1000000000 1\n255\n", "ILoad: image too large"},
      {"sample-above-maxval.ppm", "P6\n2 1\n15\n" + rgb6,
       "Netpbm: a sample is above the maximum value"},
      {"plain-cut-short.pnm", "P3\n2 1\n255\n1 2 3 4",
       "Netpbm: the file is shorter than its header announces"},
      {"plain-not-a-number.pgm", "P2\n2 1\n255\n1 x\n",
       "Netpbm: the raster holds something other than a number"},
      {"plain-maxval-zero.pgm", "P2\n1 1\n0\n0\n",
       "Netpbm: the maximum value 0 is out of range (1 to 65535)"},
      {"header-without-end.ppm", std::string(size_t{1} << 20, '#') + "\n",
       "the header is longer than 1048576 bytes"},
      {"pam.pam", "P7\nWIDTH 1\nHEIGHT 1\n", "not a PNG, JPEG, TIFF, WebP, HEIF, AVIF, JPEG XL, GIF or Netpbm (P1 to P6) file"},
      // Files that read.
      {"comments-everywhere.ppm", "# a\nP6 and more\n# b\n2 1\n# c\n255\n" + rgb6, ""},
      {"one-line-header.ppm", "P6 2 1 255\n" + rgb6, ""},
      {"maxval-256.ppm", "P6\n1 1\n256\n" + std::string("\x00\x10\x00\x20\x01\x00", 6), ""},
      {"crlf.ppm", "P6\r\n2 1\r\n255\r\n" + rgb6, ""},
      {"trailing-bytes.pgm", "P5\n2 1\n255\n\x01\x02 more", ""},
  };
}

TEST(Verdicts, InfoAndEveryCommandAgreeOnEachFile) {
  TempDir dir;
  for (const VerdictCase& c : verdict_cases()) {
    SCOPED_TRACE(c.name);
    const std::string in = dir.file(c.name);
    write_file(in, c.bytes);
    const std::string out = dir.file("out.ppm"), batch = dir.file("batch");
    const std::vector<std::vector<std::string>> runs = {
        {"info", in},
        {"filter", "gauss3", in, out},
        {"deriv", "mag", in, out},
        {"filter", "-j", "2", "sobel-h", "-o", batch, in},
    };
    for (const std::vector<std::string>& args : runs) {
      SCOPED_TRACE(args[0] + " " + args[args.size() - 2]);
      const Result r = run_cli(args);
      EXPECT_EQ(c.reason.empty() ? 0 : 1, r.status);
      EXPECT_EQ(c.reason.empty() ? "" : "kelvoimg: " + in + ": " + c.reason + "\n", r.err);
      if (args[0] == "info") {
        EXPECT_EQ(c.reason.empty(), r.out.find("file: " + in + "\n") == 0) << r.out;
      }
    }
    // A refused file leaves no output behind.
    if (!c.reason.empty()) {
      struct stat st;
      EXPECT_NE(0, stat(out.c_str(), &st));
    }
    unlink(out.c_str());
  }
}

// What info shows of a file whose header ILoad's rules take is what those
// rules read: the maximum-value line as written, the comments, the raster's
// first bytes as the file stores them.
TEST(Verdicts, InfoShowsWhatTheReaderRead) {
  TempDir dir;
  const std::string p6 = dir.file("a.ppm"), wide = dir.file("wide.ppm");
  write_file(p6, "P6\n#  two blanks\n1 1\n255 junk\r\n\x01\x02\x03");
  write_file(wide, "P6\n1 1\n65535\n" + std::string("\x01\x00\x02\x00\xff\xff", 6));
  Result r = run_cli({"info", p6, wide});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("file: " + p6 + "\nformat: P6 (binary pixel map)\nsize: 1 x 1\n"
            "maximum value: 255 junk\ncomment:  two blanks\nraster: 01 02 03\n\n"
            "file: " + wide + "\nformat: P6 (binary pixel map)\nsize: 1 x 1\n"
            "maximum value: 65535\nraster: 01 02 ff\n",
            r.out);
}

}  // namespace
}  // namespace kelvo_cli_test
