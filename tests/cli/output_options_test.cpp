// The output side of deriv and filter: the format by OUT's extension or
// --format, the encoders' options, OUT - as standard output, and the
// formats a batch writes.
#include <sys/stat.h>

#include "cli/cli_support.h"
#include "support/command_output.h"

namespace kelvo_cli_test {
namespace {

// The fixture for the output options: one small picture, in memory for tests that write it as PNG
// and on disk as in.ppm. It is set up anew for each test, so a test finds no outputs of another.
class OutputOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    picture_ = noise_picture(9, 6, 5);
    ppm_ = dir_.file("in.ppm");
    write_file(ppm_, ppm_bytes(picture_));
  }
  TempDir dir_;
  Picture picture_;
  std::string ppm_;
};

// The eight signature bytes of PNG. None of them is zero, so the array also works as a C string in
// compare and in the table of signatures below.
const char kPngSignature[] = "\x89PNG\r\n\x1a\n";

TEST_F(OutputOptions, FormatWinsOverTheExtensionAndNamesStandardOutput) {
  // The reference: the extension alone picks PNG, at the default compression.
  ASSERT_EQ(0, run_cli({"filter", "gauss3", ppm_, dir_.file("a.png")}).status);
  const std::string png = read_file(dir_.file("a.png"));
  ASSERT_EQ(png.compare(0, 8, kPngSignature), 0);
  // Any extension, or none, with --format png gives the same bytes.
  const Result r = run_cli({"filter", "gauss3", ppm_, dir_.file("a.ppm"), "--format", "png"});
  EXPECT_EQ(0, r.status) << r.err;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files.
  EXPECT_TRUE(read_file(dir_.file("a.ppm")) == png);
  // Without --format this would be a usage error, as "-" has no extension to go by.
  const Result s = run_cli({"filter", "gauss3", "--format=png", ppm_, "-"});
  EXPECT_EQ(0, s.status) << s.err;
  EXPECT_EQ("", s.err);
  EXPECT_TRUE(s.out == png);
  // Each level is accepted and gives the same pixels.
  for (const char* level : {"0", "1", "9"}) {
    ASSERT_EQ(0, run_cli({"filter", "gauss3", ppm_, dir_.file("l.png"), "--compression", level})
                     .status);
    EXPECT_EQ(read_png(dir_.file("l.png")), read_png(dir_.file("a.png"))) << level;
  }
  // l.png is overwritten in each round and now holds level 9, which must not come out larger than
  // the default. The check depends on 9 being last in the list.
  EXPECT_EQ(read_file(dir_.file("l.png")).size() <= png.size(), true);
}

TEST_F(OutputOptions, EachExtensionWritesItsFormatOnFilesAndStandardOutput) {
  // The upper-case names test that the case of an extension does not matter. In a WebP file a
  // length follows RIFF and varies with the data, so the signature stops before it.
  const struct {
    const char* name;
    const char* format;
    std::string signature;
  } cases[] = {{"a.ppm", "ppm", "P6\n"},       {"a.png", "png", kPngSignature},
               {"a.JPG", "jpeg", "\xff\xd8\xff"}, {"a.jpeg", "jpeg", "\xff\xd8\xff"},
               {"a.tif", "tiff", "II*"},        {"a.TIFF", "tiff", "II*"},
               {"a.webp", "webp", "RIFF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // --quality goes to each format, PPM and PNG included, and must be accepted there without a
    // message.
    const Result r = run_cli({"filter", "gauss3", ppm_, dir_.file(c.name), "--quality", "80"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    const std::string file = read_file(dir_.file(c.name));
    EXPECT_EQ(file.compare(0, c.signature.size(), c.signature), 0);
    // The tool reads back what it wrote.
    EXPECT_EQ(0, run_cli({"info", dir_.file(c.name)}).status);
    const Result s = run_cli({"filter", "gauss3", ppm_, "-", "--format", c.format, "--quality", "80"});
    EXPECT_EQ(0, s.status) << s.err;
    // The PPM header holds the time of writing; every other format the same bytes.
    if (std::string(c.format) != "ppm") {
      EXPECT_TRUE(s.out == file);
    }
  }
  // Lossless WebP keeps the filtered pixels exactly, as PNG does.
  ASSERT_EQ(0, run_cli({"filter", "gauss3", ppm_, dir_.file("l.webp"), "--lossless"}).status);
  // The WebP pixels are checked by a detour: l.webp and the loop's a.png both hold the filtered
  // picture, so filtering each once more must give equal PNG pictures if the WebP lost nothing.
  // One run uses a single thread and the other the default, so the thread count must not matter
  // either.
  ASSERT_EQ(0, run_cli({"filter", "gauss3", dir_.file("l.webp"), dir_.file("l.png"), "--threads",
                        "1"})
                   .status);
  ASSERT_EQ(0, run_cli({"filter", "gauss3", dir_.file("a.png"), dir_.file("b.png")}).status);
  EXPECT_EQ(read_png(dir_.file("l.png")), read_png(dir_.file("b.png")));
}

// A shell pipeline through the tool; its standard output.
std::string pipeline(const std::string& command) {
  int status = 0;
  std::string out = kelvo_test::command_output(command, &status);
  // By default a shell reports the status of the last command in a pipe, so a failure further up
  // has to show in the output instead.
  EXPECT_EQ(status, 0) << command;
  return out;
}

TEST_F(OutputOptions, PipesGiveWhatFilesGive) {
  const std::string tool = KELVOIMG_CLI_PATH;
  const std::string png = dir_.file("in.png");
  // The samples take 300 x 200 x 3 = 180,000 bytes, well above the 65,536 that a Linux pipe holds
  // by default, so a read may return just a part of the file.
  write_png(png, noise_picture(300, 200, 3));
  ASSERT_EQ(0, run_cli({"filter", "gauss3", png, dir_.file("out.png")}).status);
  const std::string piped = pipeline("cat '" + png + "' | '" + tool +
                                     "' filter gauss3 - - --format png");
  EXPECT_TRUE(piped == read_file(dir_.file("out.png")));
  const Result info = run_cli({"info", dir_.file("out.png")});
  ASSERT_EQ(0, info.status);
  const std::string piped_info = pipeline("cat '" + png + "' | '" + tool +
                                          "' filter gauss3 - - --format png | '" + tool +
                                          "' info -");
  // The same lines but the file's name.
  std::string expected = info.out;
  const size_t at = expected.find(dir_.file("out.png"));
  // replace throws when it is given npos. With the check, a missing name shows up as a difference
  // in the comparison below.
  if (at != std::string::npos) expected.replace(at, dir_.file("out.png").size(), "-");
  EXPECT_EQ(piped_info, expected);
}

TEST_F(OutputOptions, AFailedWriteNamesTheOutputAndExitsWith1) {
  for (const char* format : {"ppm", "png", "jpeg", "tiff", "webp"}) {
    // /dev/full has no extension, so --format must name the encoder.
    const Result r = run_cli({"filter", "gauss3", ppm_, "/dev/full", "--format", format});
    EXPECT_EQ(1, r.status) << format;
    const std::string prefix = std::string(format) == "ppm"    ? ""
                               : std::string(format) == "webp" ? "WebP: "
                               : std::string(format) == "png"  ? "PNG: "
                               : std::string(format) == "jpeg" ? "JPEG: "
                                                               : "TIFF: ";
    EXPECT_EQ(r.err, "kelvoimg: /dev/full: " + prefix + "cannot write: No space left on device\n");
  }
}

TEST_F(OutputOptions, ABatchKeepsEachInputsFormatUnlessFormatPicksOne) {
  write_png(dir_.file("b.png"), picture_);
  write_png(dir_.file("c.data"), picture_);  // PNG by content, whatever its name
  write_file(dir_.file("d.pgm"), "P5\n2 1\n255\nab");
  Result r = run_cli({"filter", "gauss3", ppm_, dir_.file("b.png"), dir_.file("c.data"),
                      dir_.file("d.pgm"), "-o", dir_.file("kept")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(read_file(dir_.file("kept/in.ppm")).compare(0, 3, "P6\n"), 0);
  EXPECT_EQ(read_file(dir_.file("kept/b.png")).compare(0, 8, kPngSignature), 0);
  // c.data becomes c.png: the output is named after the format found in the content.
  EXPECT_EQ(read_file(dir_.file("kept/c.png")).compare(0, 8, kPngSignature), 0);
  EXPECT_EQ(read_file(dir_.file("kept/d.pgm")).compare(0, 3, "P5\n"), 0);  // grey stays grey
  // With --format the one format applies to the grey input too, and the names follow it: d.pgm
  // becomes d.png.
  r = run_cli({"filter", "gauss3", ppm_, dir_.file("d.pgm"), "-o", dir_.file("all"), "--format",
               "png", "--compression", "1"});
  ASSERT_EQ(0, r.status) << r.err;
  // Both results stem from the same picture, one read from PPM and written at level 1, the other
  // read from PNG, so their pixels must agree.
  EXPECT_EQ(read_png(dir_.file("all/in.png")), read_png(dir_.file("kept/b.png")));
  EXPECT_EQ(read_file(dir_.file("all/d.png")).compare(0, 8, kPngSignature), 0);
}

}  // namespace
}  // namespace kelvo_cli_test
