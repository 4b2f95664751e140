// The kelvoimg program: usage, messages, each operation against the library's
// own call, batches and info.
#include <sys/stat.h>

#include "cli/cli_support.h"
#include "support/fifo_feed.h"

namespace kelvo_cli_test {
namespace {

// The reason for input that no reader takes, in the commands and in info.
const std::string kNoKnownFormat = "not a PNG, JPEG, TIFF, WebP, HEIF, AVIF, JPEG XL, GIF or Netpbm (P1 to P6) file";

// What the library makes of the P6 file at path, as a picture.
Picture library_result(const std::string& path, const OpCase& op, int step_x = 1,
                       int step_y = 1, syspoint from = {0, 0}, syspoint to = {-1, -1},
                       float scale = 1.0f) {
  KelvoImg src, dst;
  library_load(path, &src);
  // A to.x of -1, the default, stands for the last pixel, so a 5 x 7 picture is taken from {0, 0}
  // to {4, 6}. to.y is not looked at: a caller who gives an end point must give both coordinates.
  if (to.x == -1) to = {src.Width() - 1, src.Height() - 1};
  kelvo_test::OutputCapture quiet;
  // op.deriv picks the member function. FixedFilter takes just the source and the filter, so step,
  // range and scale have no effect on the expectation for a filter.
  const int rc = op.deriv ? dst.CDeriv(src, op.kind, step_x, step_y, from, to, scale)
                          : dst.FixedFilter(src, op.filter);
  // EXPECT, since GoogleTest's ASSERT macros return without a value and do not compile in a
  // function that returns a Picture. After a failure here the picture is still read and returned.
  EXPECT_EQ(0, rc);
  return picture_of(dst);
}

// The fixture for the command-line tests. GoogleTest builds a new object for each test, so a test
// may overwrite ppm_ or add files to dir_ without changing what another test reads.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // Width 5 and height 7 differ, so a mix-up of the two axes changes the size of the result.
    picture_ = noise_picture(5, 7, 17);
    ppm_ = dir_.file("in.ppm");
    png_ = dir_.file("in.png");
    // Both files hold the same picture, which lets one expected result serve for PPM and for PNG
    // input.
    write_file(ppm_, ppm_bytes(picture_));
    write_png(png_, picture_);
  }
  TempDir dir_;
  Picture picture_;
  std::string ppm_, png_;
};

// Runs a table of wrong command lines and compares the exit status and the whole of standard
// error. Status 2 sets these apart from failures at work, such as a file that cannot be opened,
// which exit with 1. The text is matched in full, so a change to a message or to the list of
// extensions has to be followed here.
TEST_F(Cli, UsageErrorsExitWith2AndOneLine) {
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{}, "kelvoimg: missing COMMAND (see 'kelvoimg --help')\n"},
      {{"blur"}, "kelvoimg: unknown command 'blur' (see 'kelvoimg --help')\n"},
      {{"--fast", "demo"}, "kelvoimg: unknown option '--fast' (see 'kelvoimg --help')\n"},
      {{"deriv"}, "kelvoimg: missing KIND (see 'kelvoimg deriv --help')\n"},
      {{"deriv", "dz", "a.ppm", "b.ppm"},
       "kelvoimg: unknown derivative kind 'dz' (see 'kelvoimg deriv --help')\n"},
      {{"filter", "gauss7", "a.ppm", "b.ppm"},
       "kelvoimg: unknown filter 'gauss7' (see 'kelvoimg filter --help')\n"},
      {{"filter", "gauss3", "a.ppm", "b.ppm", "--fast"},
       "kelvoimg: unknown option '--fast' (see 'kelvoimg filter --help')\n"},
      {{"filter", "gauss3", "--step", "2", "a.ppm", "b.ppm"},
       "kelvoimg: unknown option '--step' (see 'kelvoimg filter --help')\n"},
      {{"filter", "gauss3", "a.ppm"}, "kelvoimg: missing OUT (see 'kelvoimg filter --help')\n"},
      {{"filter", "gauss3", "a.ppm", "b.ppm", "c.ppm"},
       "kelvoimg: too many files: IN OUT, or several IN with -o DIR (see 'kelvoimg filter "
       "--help')\n"},
      {{"filter", "gauss3", "a.ppm", "b.xcf"},
       "kelvoimg: output 'b.xcf' must end in .ppm, .pgm, .png, .jpg, .jpeg, .tif, .tiff, .webp, "
       ".heic, .heif, .avif, .jxl or .gif, or --format must name its format (see 'kelvoimg filter --help')\n"},
      {{"filter", "gauss3", "a.ppm", "b.bmp"},
       "kelvoimg: output 'b.bmp' must end in .ppm, .pgm, .png, .jpg, .jpeg, .tif, .tiff, .webp, "
       ".heic, .heif, .avif, .jxl or .gif, or --format must name its format (see 'kelvoimg filter --help')\n"},
      {{"filter", "gauss3", "a.ppm", "b.png", "--alpha", "keep"},
       "kelvoimg: bad value 'keep' for option '--alpha' (see 'kelvoimg filter --help')\n"},
      {{"deriv", "dx", "a.ppm", "b.png", "--page", "-1"},
       "kelvoimg: bad value '-1' for option '--page' (see 'kelvoimg deriv --help')\n"},
      {{"info", "a.ppm", "--page", "1"},
       "kelvoimg: unknown option '--page' (see 'kelvoimg info --help')\n"},
      {{"deriv", "dx", "a.ppm", "b.ppm", "--scale"},
       "kelvoimg: option '--scale' needs a value (see 'kelvoimg deriv --help')\n"},
      {{"deriv", "dx", "a.ppm", "b.ppm", "--scale", "2x"},
       "kelvoimg: bad value '2x' for option '--scale' (see 'kelvoimg deriv --help')\n"},
      {{"deriv", "dx", "a.ppm", "b.ppm", "--step=0"},
       "kelvoimg: bad value '0' for option '--step' (see 'kelvoimg deriv --help')\n"},
      {{"deriv", "dx", "a.ppm", "b.ppm", "--from", "3"},
       "kelvoimg: bad value '3' for option '--from' (see 'kelvoimg deriv --help')\n"},
      {{"deriv", "dx", "a.ppm", "b.ppm", "--to", "1,99999999999"},
       "kelvoimg: bad value '1,99999999999' for option '--to' (see 'kelvoimg deriv --help')\n"},
      {{"filter", "gauss3", "a.ppm", "-o", "d", "-j", "0"},
       "kelvoimg: bad value '0' for option '-j' (see 'kelvoimg filter --help')\n"},
      {{"filter", "gauss3", "-o"},
       "kelvoimg: option '-o' needs a value (see 'kelvoimg filter --help')\n"},
      {{"filter", "gauss3", "a.ppm", "b.png", "--format", "bmp"},
       "kelvoimg: bad value 'bmp' for option '--format' (see 'kelvoimg filter --help')\n"},
      {{"filter", "gauss3", "a.ppm", "b.png", "--format=PNG"},
       "kelvoimg: bad value 'PNG' for option '--format' (see 'kelvoimg filter --help')\n"},
      {{"filter", "gauss3", "a.ppm", "b.jpg", "--quality", "0"},
       "kelvoimg: bad value '0' for option '--quality' (see 'kelvoimg filter --help')\n"},
      {{"deriv", "dx", "a.ppm", "b.jpg", "--quality=101"},
       "kelvoimg: bad value '101' for option '--quality' (see 'kelvoimg deriv --help')\n"},
      {{"filter", "gauss3", "a.ppm", "b.jpg", "--quality", "9x"},
       "kelvoimg: bad value '9x' for option '--quality' (see 'kelvoimg filter --help')\n"},
      {{"filter", "gauss3", "a.ppm", "b.png", "--compression", "10"},
       "kelvoimg: bad value '10' for option '--compression' (see 'kelvoimg filter --help')\n"},
      {{"filter", "gauss3", "a.ppm", "b.png", "--compression=-1"},
       "kelvoimg: bad value '-1' for option '--compression' (see 'kelvoimg filter --help')\n"},
      {{"filter", "gauss3", "a.ppm", "b.png", "--compression"},
       "kelvoimg: option '--compression' needs a value (see 'kelvoimg filter --help')\n"},
      {{"filter", "gauss3", "a.ppm", "b.webp", "--lossless=yes"},
       "kelvoimg: option '--lossless' takes no value (see 'kelvoimg filter --help')\n"},
      {{"filter", "gauss3", "a.ppm", "-"},
       "kelvoimg: output '-' needs --format FMT (see 'kelvoimg filter --help')\n"},
      {{"deriv", "lap", "-", "-"},
       "kelvoimg: output '-' needs --format FMT (see 'kelvoimg deriv --help')\n"},
      {{"filter", "gauss3", "a.ppm", "b.PNG.bmp"},
       "kelvoimg: output 'b.PNG.bmp' must end in .ppm, .pgm, .png, .jpg, .jpeg, .tif, .tiff, "
       ".webp, .heic, .heif, .avif, .jxl or .gif, or --format must name its format (see 'kelvoimg filter --help')\n"},
      {{"filter", "gauss3", "a.ppm", "-o", "-", "--format", "png"},
       "kelvoimg: a batch writes files: -o DIR cannot be '-' (see 'kelvoimg filter --help')\n"},
      {{"filter", "gauss3", "-", "-o", "d"},
       "kelvoimg: a batch reads files: IN cannot be '-' (see 'kelvoimg filter --help')\n"},
      {{"deriv", "mag", "-o", "d", "a.ppm", "-", "--format", "png"},
       "kelvoimg: a batch reads files: IN cannot be '-' (see 'kelvoimg deriv --help')\n"},
      {{"info", "a.ppm", "--format", "png"},
       "kelvoimg: unknown option '--format' (see 'kelvoimg info --help')\n"},
      {{"demo", "d", "--lossless"}, "kelvoimg: unknown option '--lossless' (see 'kelvoimg demo --help')\n"},
      {{"info"}, "kelvoimg: missing IN (see 'kelvoimg info --help')\n"},
      {{"demo", "a", "b"}, "kelvoimg: too many arguments (see 'kelvoimg demo --help')\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // The second argument is the folder the program runs in, so relative names such as b.ppm and d
    // land in dir_, where the loop further down looks for them. SetUp makes no a.ppm there: a run
    // that opened its input before it had checked the arguments would complain about that file,
    // and the row would fail.
    const Result r = run_cli(c.args, dir_.path());
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ("", r.out);
  }
  // Nothing was made: usage is checked before any file is touched.
  for (const char* made : {"b.ppm", "b.png", "b.jpg", "b.webp", "-", "d"}) {
    // access gives 0 for a path that exists, so another value is wanted. The names are outputs
    // from the rows above; "-" would show a dash taken as a file name, and "d" a batch folder made
    // too early.
    EXPECT_NE(0, access(dir_.file(made).c_str(), F_OK)) << made;
  }
}

// Help goes to standard output with status 0, unlike a usage error. The rows reach it by --help,
// by -h and by the word help, with --help both before and after the command's name.
TEST_F(Cli, HelpForTheToolAndEachCommand) {
  const struct {
    std::vector<std::string> args;
    const char* first_line;
    bool reads;  // tells of --memory-limit
  } cases[] = {
      {{"--help"}, "Usage: kelvoimg [-v] COMMAND [ARGS]\n", false},
      {{"help"}, "Usage: kelvoimg [-v] COMMAND [ARGS]\n", false},
      {{"demo", "--help"}, "Usage: kelvoimg demo [DIR] [-v]\n", false},
      {{"deriv", "-h"}, "Usage: kelvoimg deriv KIND IN OUT [OPTIONS]\n", true},
      {{"filter", "gauss3", "--help"}, "Usage: kelvoimg filter NAME IN OUT [OPTIONS]\n", true},
      {{"--help", "info"}, "Usage: kelvoimg info IN... [OPTIONS]\n", true},
  };
  for (const auto& c : cases) {
    const Result r = run_cli(c.args);
    EXPECT_EQ(0, r.status);
    // Cuts the output after its first line break and keeps the break. Without a break, find gives
    // npos, npos + 1 wraps to 0, and the empty string fails the comparison.
    EXPECT_EQ(c.first_line, r.out.substr(0, r.out.find('\n') + 1));
    EXPECT_EQ("", r.err);
    // Comparing with c.reads tests both directions: the option must be listed where a command
    // reads pictures and be absent from the general help and that of demo. The leading spaces and
    // the line end tie the match to an entry of the option list rather than to a mention in a
    // sentence.
    EXPECT_EQ(c.reads, r.out.find("  --memory-limit BYTES\n") != std::string::npos) << c.first_line;
  }
  // The commands that stream name their thread count, 0 for every core.
  for (const char* command : {"deriv", "filter"}) {
    const Result r = run_cli({command, "--help"});
    EXPECT_NE(std::string::npos,
              r.out.find("\n  --threads N    threads per picture, 0 for every core (default: "
                         "every core;\n"))
        << command;
  }
  // So does the tool's own help, and info names standard input.
  EXPECT_NE(std::string::npos, run_cli({"--help"}).out.find(
                                   "--threads N: threads per picture (default and 0: every core)"));
  EXPECT_NE(std::string::npos, run_cli({"info", "--help"}).out.find("IN - is standard input."));
}

// Takes each entry of kOps through the program twice, PPM to PPM and PNG to PNG, and holds both
// results against a single direct library call.
TEST_F(Cli, EveryKindAndFilterMatchesTheLibraryCallInPpmAndPng) {
  for (const OpCase& op : kOps) {
    SCOPED_TRACE(op.name);
    const Picture want = library_result(ppm_, op);
    // The names are used again for each operation, so a run must replace the file that the one
    // before it left; otherwise an old picture is compared with the new expectation.
    const std::string out_ppm = dir_.file("out.ppm"), out_png = dir_.file("out.png");
    Result r = run_cli({op.command, op.name, ppm_, out_ppm});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(want, read_ppm(out_ppm));
    // A PNG input means the same picture, and a PNG output is the same way up.
    r = run_cli({op.command, op.name, png_, out_png});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(want, read_png(out_png));
  }
}

TEST_F(Cli, DerivOptionsReachTheLibrary) {
  // The range used below ends at {7, 6}, beyond the fixture's columns 0 to 4. This 9 x 8 picture
  // has columns 0 to 8 and rows 0 to 7, so the range lies inside it and leaves a border out.
  const Picture big = noise_picture(9, 8, 5);
  write_file(ppm_, ppm_bytes(big));
  // The index has to stay in step with the name in the command line: entry 4 is the expectation
  // for lap, as 0 is for dx and 11 for gauss3 in the tests below.
  const OpCase lap = kOps[4];
  // Each value differs from its default, and the x and y values of each pair differ too, so that
  // an option which is dropped, or whose two numbers are swapped, does not pass as the default or
  // as its mirror image.
  const Picture want = library_result(ppm_, lap, 2, 3, {1, 2}, {7, 6}, 0.5f);
  const std::string out = dir_.file("out.png");
  // Uses both spellings, a value in its own argument and one after an equals sign, with the
  // options behind the files. The run below puts the option in front of them.
  Result r = run_cli({"deriv", "lap", ppm_, out, "--step", "2,3", "--from=1,2", "--to", "7,6",
                      "--scale", "0.5"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(want, read_png(out));
  // One number sets both steps.
  const Picture both = library_result(ppm_, lap, 2, 2);
  // Range and scale are left out here, so they must fall back to the whole picture and to 1, the
  // defaults of library_result.
  r = run_cli({"deriv", "lap", "--step=2", ppm_, out});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(both, read_png(out));
}

// These errors arise after the arguments have passed: status 1, nothing on standard output, and
// one line that begins with the path at fault, be it an input, an output or the batch folder.
TEST_F(Cli, FailuresAreOneLineNamingTheFile) {
  const std::string missing = dir_.file("missing.ppm");
  const std::string bad = dir_.file("bad.ppm");
  write_file(bad, "hello\n");
  const std::string no_dir = dir_.file("nowhere/out.ppm");
  const std::string folder = dir_.file("pictures.png");
  // A folder named like a PNG file. Linux lets a folder be opened for reading and refuses the read
  // itself, hence "cannot read" in the rows that use it, not "cannot open".
  mkdir(folder.c_str(), 0700);
  // The system's own text for the error follows the path. A missing parent folder gives "No such
  // file or directory", while a path below /dev/full gives "Not a directory", because a device
  // cannot hold files.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"filter", "gauss3", missing, dir_.file("o.ppm")},
       "kelvoimg: " + missing + ": cannot open: No such file or directory\n"},
      {{"info", missing}, "kelvoimg: " + missing + ": cannot open: No such file or directory\n"},
      {{"deriv", "dx", bad, dir_.file("o.ppm")},
       "kelvoimg: " + bad + ": " + kNoKnownFormat + "\n"},
      {{"filter", "gauss3", ppm_, no_dir},
       "kelvoimg: " + no_dir + ": cannot create: No such file or directory\n"},
      {{"filter", "gauss3", ppm_, dir_.file("nowhere/out.png")},
       "kelvoimg: " + dir_.file("nowhere/out.png") + ": cannot create: No such file or directory\n"},
      {{"filter", "gauss3", ppm_, "/dev/full/x.ppm"},
       "kelvoimg: /dev/full/x.ppm: cannot create: Not a directory\n"},
      {{"filter", "gauss3", ppm_, "-o", ppm_}, "kelvoimg: " + ppm_ + ": not a folder\n"},
      {{"filter", "gauss3", folder, dir_.file("o.png")},
       "kelvoimg: " + folder + ": cannot read: Is a directory\n"},
      {{"info", folder}, "kelvoimg: " + folder + ": cannot read: Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const Result r = run_cli(c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ("", r.out);
  }
}

// Content that no reader takes is refused by the commands and by info with
// one reason that names the formats the tool reads, whatever the file's name.
TEST_F(Cli, InputOfNoKnownFormatNamesTheFormatsRead) {
  // The names promise formats that the bytes do not deliver. wave.webp is the close case: WebP
  // files start with RIFF too, so a reader has to look on to bytes 8 to 11, which say WAVE here.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"notes.txt", "hello\n"},
      {"empty.ppm", ""},
      {"zero.png", std::string(64, '\0')},
      {"anim.flif", "FLIF\x44\x31\x00\x01\x00\x01;"},
      {"old.bmp", "BM\x3a\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00"},
      {"arbitrary.pam", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n\x01\x02\x03"},
      {"comment.jpg", "# a comment line\nhello\n"},
      {"wave.webp", std::string("RIFF\x04\x00\x00\x00WAVE", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir_.file(c.name), out = dir_.file("out.png");
    write_file(in, c.bytes);
    const std::string line = "kelvoimg: " + in + ": " + kNoKnownFormat + "\n";
    // The vector type is spelled out in each element because a range-for cannot deduce a type from
    // nested braces. The three runs cover a file as output, standard output, and info, and must
    // give the same line.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"filter", "gauss3", in, out},
          std::vector<std::string>{"deriv", "mag", in, "-", "--format", "ppm"},
          std::vector<std::string>{"info", in}}) {
      SCOPED_TRACE(args[0]);
      const Result r = run_cli(args);
      EXPECT_EQ(1, r.status);
      EXPECT_EQ(line, r.err);
      EXPECT_EQ("", r.out);
      // A refused input must leave no output behind, not even an empty file.
      EXPECT_NE(0, access(out.c_str(), F_OK));
    }
    // The same from a stream, read once.
    for (const char* command : {"filter", "info"}) {
      SCOPED_TRACE(command);
      // Each run gets a new feed, as bytes taken from a pipe cannot be read a second time. The
      // format must therefore be decided without rewinding or reopening the input.
      const kelvo_test::FifoFeed feed(c.bytes);
      const Result r = std::string(command) == "info"
                           ? run_cli({"info", feed.path()})
                           : run_cli({"filter", "sobel-v", feed.path(), out});
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("kelvoimg: " + feed.path() + ": " + kNoKnownFormat + "\n", r.err);
    }
  }
}

TEST_F(Cli, WriteErrorsOfTheLibraryAndOfPngAreReported) {
  // On Linux, /dev/full can be opened for writing and then fails each write as a full disk would.
  // Systems without it skip the test.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // /dev/full has neither .ppm nor .png: reach it through links that do.
  const std::string ppm_link = dir_.file("full.ppm"), png_link = dir_.file("full.png");
  ASSERT_EQ(0, symlink("/dev/full", ppm_link.c_str()));
  ASSERT_EQ(0, symlink("/dev/full", png_link.c_str()));
  // A PPM failure carries no format name, whereas the PNG run below has "PNG: " before the same
  // reason.
  Result r = run_cli({"filter", "gauss3", ppm_, ppm_link});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("kelvoimg: " + ppm_link + ": cannot write: No space left on device\n", r.err);
  r = run_cli({"filter", "gauss3", ppm_, png_link});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("kelvoimg: " + png_link + ": PNG: cannot write: No space left on device\n", r.err);
}

// The streaming commands read and write files themselves and check what the
// library could refuse before each band call, so with -v there is nothing of
// the library's to let through: only the tool's own lines appear.
TEST_F(Cli, VerboseStreamingRunsPrintOnlyTheToolsLines) {
  const std::string bad = dir_.file("bad.ppm");
  write_file(bad, "hello\n");
  // -v stands before the command here and --verbose after the files below, so both spellings and
  // both places are tried, one on a failing run and one on a good one.
  Result r = run_cli({"-v", "filter", "gauss3", bad, dir_.file("o.ppm")});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("kelvoimg: " + bad + ": " + kNoKnownFormat + "\n", r.err);
  EXPECT_EQ("", r.out);
  r = run_cli({"filter", "gauss3", ppm_, dir_.file("o.ppm"), "--verbose"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
}

TEST_F(Cli, InputsThroughAPipeAreTakenByTheirContent) {
  const Picture want = library_result(ppm_, kOps[11]);
  for (const std::string& source : {ppm_, png_}) {
    SCOPED_TRACE(source);
    // The program is given the path of the feed, not that of the source, so the source's extension
    // cannot help it to the format.
    const kelvo_test::FifoFeed feed(read_file(source));
    const std::string out = dir_.file("out.png");
    const Result r = run_cli({"filter", "gauss3", feed.path(), out});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(want, read_png(out));
  }
}

// Endless streams are read only as far as a picture in them reaches, so they
// end in the reader's answer rather than in memory filling up.
TEST_F(Cli, EndlessStreamsAreReadOnlyAsFarAsTheirPicture) {
  // The 2 x 2 picture needs 2 x 2 x 3 = 12 bytes after its header, and what the stream sends
  // beyond them must not matter. The comment lines never reach a header field, so a limit of
  // 1048576 bytes ends them. The row of 800,000,000 pixels is wider than the 715,827,880 that the
  // library's storage can hold.
  const struct {
    const char* name;
    std::string head;    // written once,
    std::string repeat;  // then this without end
    int status;
    std::string reason;
  } cases[] = {
      {"zero bytes", "", std::string(1, '\0'), 1, kNoKnownFormat},
      {"text lines", "", "y\n", 1, kNoKnownFormat},
      {"a 2 x 2 picture and more", "P6\n2 2\n255\n", "\x07", 0, ""},
      {"comment lines", "", "#\n", 1, "the header is longer than 1048576 bytes"},
      {"rows no storage holds", "P5\n800000000 2\n255\n", std::string(1, '\0'), 1,
       "ILoad: image too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const kelvo_test::FifoFeed feed(c.head, c.repeat);
    const std::string out = dir_.file("out.ppm");
    const Result r = run_cli({"filter", "gauss3", feed.path(), out});
    EXPECT_EQ(c.status, r.status);
    // A good run must print nothing. For a failing one the line is put together here, because the
    // feed's path is known only at run time.
    EXPECT_EQ(c.status ? "kelvoimg: " + feed.path() + ": " + c.reason + "\n" : "", r.err);
    if (c.status == 0) {
      // The twelve bytes of value 7 make a flat picture, and the smoothing filter must leave it as
      // it is, border pixels included.
      Picture grey{2, 2, std::vector<unsigned char>(12, 7)};
      EXPECT_EQ(grey, read_ppm(out));
    }
  }
  // A device that never ends, named directly.
  const Result r = run_cli({"info", "/dev/zero"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("kelvoimg: /dev/zero: " + kNoKnownFormat + "\n", r.err);
}

// With standard output closed, the library's report still reaches the line.
TEST_F(Cli, AClosedStandardOutputKeepsTheLibraryReason) {
  const std::string bad = dir_.file("bad.ppm");
  write_file(bad, "hello\n");
  // The 1 is the descriptor to close, standard output; the empty string before it names no working
  // folder.
  const Result r = run_cli({"filter", "gauss3", bad, dir_.file("o.ppm")}, "", 1);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("kelvoimg: " + bad + ": " + kNoKnownFormat + "\n", r.err);
}

// Output that cannot reach standard output fails the run.
TEST_F(Cli, AFullStandardOutputFailsTheRun) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"info", ppm_}}) {
    SCOPED_TRACE(args[0]);
    // -1 closes no descriptor, and the last argument says where standard output goes. Text this
    // short may sit in a buffer until it is flushed, so the program has to look for a write error
    // at its end as well, even when --help was its whole task.
    const Result r = run_cli(args, "", -1, "/dev/full");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("kelvoimg: standard output: cannot write: No space left on device\n", r.err);
  }
}

TEST_F(Cli, BatchGoesOnPastABadFileAndExits1) {
  const std::string bad = dir_.file("bad.ppm");
  // The header announces 5 x 7 x 3 = 105 bytes, and 5 follow.
  write_file(bad, "P6\n5 7\n255\nshort");
  const std::string grey = dir_.file("grey.pgm");
  write_file(grey, "P5\n3 2\n255\n\x01\x02\x03\x04\x05\x06");
  // Neither out nor deeper exists yet, so the batch has to make both levels.
  const std::string out = dir_.file("out/deeper");
  const OpCase gauss = kOps[11];
  // The options stand among the inputs, and the bad file is the second of four: the two after it
  // must still be written, though the run as a whole ends with 1.
  const Result r = run_cli({"filter", "-j", "2", "gauss3", ppm_, "-o", out, bad, png_, grey});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("kelvoimg: " + bad + ": ILoad: the file is shorter than its header announces\n", r.err);
  EXPECT_EQ("", r.out);
  const Picture want = library_result(ppm_, gauss);
  EXPECT_EQ(want, read_ppm(out + "/in.ppm"));
  EXPECT_EQ(want, read_png(out + "/in.png"));
  // A grey input gives a grey output: the one channel of the RGB result.
  const Picture rgb = library_result(grey, gauss);
  const std::string pgm = read_file(out + "/grey.pgm");
  // Stops the test if the file is shorter than the raster, since size() - 6 below would wrap round
  // to a huge offset and substr would throw.
  ASSERT_GE(pgm.size(), 6u);
  EXPECT_EQ("P5", pgm.substr(0, 2));
  std::string channel;
  for (int y = 0; y < rgb.h; ++y) {
    // Takes the first of the three samples of each pixel. With width 3, the pixel at x = 1, y = 1
    // starts at 3 x (1 x 3 + 1) = 12. The cast comes before the multiplication, so the offset is
    // worked out in size_t.
    for (int x = 0; x < rgb.w; ++x) channel += static_cast<char>(rgb.rgb[3 * (static_cast<size_t>(y) * rgb.w + x)]);
  }
  // The raster is the last 3 x 2 = 6 bytes; counting from the end spares the test from parsing the
  // header.
  EXPECT_EQ(channel, pgm.substr(pgm.size() - 6));
  EXPECT_NE(0, access((out + "/bad.ppm").c_str(), F_OK));
}

TEST_F(Cli, BatchRefusesTwoInputsForOneOutput) {
  mkdir(dir_.file("sub").c_str(), 0700);
  // The same file name as ppm_ in another folder. A batch drops the folder of an input, so both
  // would become in.ppm.
  const std::string twin = dir_.file("sub/in.ppm");
  write_file(twin, ppm_bytes(picture_));
  const std::string out = dir_.file("out");
  // DIR with or without its final slash names the same outputs.
  for (const std::string& dir : {out, out + "/"}) {
    SCOPED_TRACE(dir);
    const Result r = run_cli({"deriv", "dx", ppm_, twin, "-o", dir, "-j1"});
    EXPECT_EQ(1, r.status);
    // The second input is blamed, and the first is named as the one that has the output already.
    // The path shows a single slash even when dir ends in one.
    EXPECT_EQ("kelvoimg: " + twin + ": its output " + out + "/in.ppm is also made from " + ppm_ +
                  "\n",
              r.err);
    // The clash does not stop the first input, whose result is written as usual.
    EXPECT_EQ(library_result(ppm_, kOps[0]), read_ppm(out + "/in.ppm"));
  }
}

TEST_F(Cli, InfoOnP5AndP6) {
  const std::string p6 = dir_.file("a.ppm"), p5 = dir_.file("b.pgm");
  // Comments before the format mark and between the header fields are reported in their order,
  // while the word after P6 on the same line is passed over. The raster is two pixels of 3 bytes.
  write_file(p6, "# lead\nP6 trailing\n# size next\n2 1\n# maxval next\n255\n\x01\x02\x03\xfa\xfb\xfc");
  // With 20 samples the raster is longer than what info shows of it: the expected line stops after
  // 16 bytes.
  write_file(p5, "P5\n20 1\n200\n" + std::string(20, '\x07'));
  const Result r = run_cli({"info", p6, p5});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("file: " + p6 + "\nformat: P6 (binary pixel map)\nsize: 2 x 1\nmaximum value: 255\n"
            "comment: lead\ncomment: size next\ncomment: maxval next\n"
            "raster: 01 02 03 fa fb fc\n\n"
            "file: " + p5 + "\nformat: P5 (binary grey map)\nsize: 20 x 1\nmaximum value: 200\n"
            "raster: 07 07 07 07 07 07 07 07 07 07 07 07 07 07 07 07\n",
            r.out);
  EXPECT_EQ("", r.err);
}

TEST_F(Cli, InfoOnAPngAndOnOtherFiles) {
  const std::string other = dir_.file("x.txt");
  write_file(other, "P7\nWIDTH 1\n");
  // The PNG is described although the run fails: one bad file is enough for status 1, and the
  // complaint about it goes to standard error.
  Result r = run_cli({"info", png_, other});
  EXPECT_EQ(1, r.status);
  // The raster line shows the top row (5 pixels, 15 bytes); a blank line
  // parts it from the next file's.
  std::string raster = "raster:";
  for (size_t i = 0; i < 15; ++i) {
    // A space, two hex digits and the closing zero byte fill the four places.
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", picture_.rgb[i]);
    raster += hex;
  }
  EXPECT_EQ("file: " + png_ + "\nformat: PNG, 8-bit RGB\nsize: 5 x 7\nmaximum value: 255\n" +
                raster + "\n\n",
            r.out);
  EXPECT_EQ("kelvoimg: " + other + ": " + kNoKnownFormat + "\n", r.err);
}

}  // namespace
}  // namespace kelvo_cli_test
