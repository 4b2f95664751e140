// The tool streams pictures through the band engine: the same bytes as one
// whole-picture library call on pictures of many bands and any thread count,
// IWrite's header, and output that appears whole or not at all.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>

#include "cli/cli_support.h"

namespace kelvo_cli_test {
namespace {

// The library's whole-picture result for the P6 or P5 file at path.
Picture whole_picture_result(const std::string& path, bool deriv, KelvoImgDeriv kind,
                             IplFilter filter, int step = 1, syspoint from = {0, 0},
                             syspoint to = {-1, -1}, float scale = 1.0f) {
  KelvoImg src, dst;
  library_load(path, &src);
  if (to.x == -1) to = {src.Width() - 1, src.Height() - 1};
  kelvo_test::OutputCapture quiet;
  EXPECT_EQ(0, deriv ? dst.CDeriv(src, kind, step, step, from, to, scale)
                     : dst.FixedFilter(src, filter));
  return picture_of(dst);
}

// The names in a folder, sorted.
std::vector<std::string> folder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  if (d) closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

class Streaming : public ::testing::Test {
 protected:
  void SetUp() override {
    // 6000-byte rows: the engine's bands hold under a hundred rows, so this
    // picture is cut into several bands.
    picture_ = noise_picture(2000, 301, 5);
    ppm_ = dir_.file("big.ppm");
    write_file(ppm_, ppm_bytes(picture_));
  }
  TempDir dir_;
  Picture picture_;
  std::string ppm_;
};

TEST_F(Streaming, ManyBandsOnAnyThreadCountGiveTheWholePictureResult) {
  const Picture gauss5 = whole_picture_result(ppm_, false, DerivDx, iplGauss5x5);
  const Picture mag = whole_picture_result(ppm_, true, DerivMag, iplGauss3x3, 3, {-7, 5},
                                           {1990, 250}, -0.75f);
  const std::string out_ppm = dir_.file("out.ppm"), out_png = dir_.file("out.png");
  // 0: every core, as in the Python package.
  for (const char* threads : {"1", "2", "5", "16", "0"}) {
    SCOPED_TRACE(threads);
    Result r = run_cli({"filter", "gauss5", ppm_, out_ppm, "--threads", threads});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(gauss5, read_ppm(out_ppm));
    r = run_cli({"deriv", "mag", ppm_, out_png, "--step", "3", "--from", "-7,5", "--to",
                 "1990,250", "--scale", "-0.75", "--threads", threads});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(mag, read_png(out_png));
  }
  // A grey map too, on the default thread count.
  const std::string pgm = dir_.file("grey.pgm");
  Picture grey = noise_picture(1500, 200, 9);
  write_file(pgm, "P5\n1500 200\n255\n" + std::string(grey.rgb.begin(), grey.rgb.begin() + 300000));
  const Result r = run_cli({"filter", "sobel-h", pgm, out_ppm});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(whole_picture_result(pgm, false, DerivDx, iplSobelHorz3x3), read_ppm(out_ppm));
}

TEST_F(Streaming, EveryKindAndFilterOverManyBands) {
  // 60,000-byte rows: bands of the fewest rows the engine makes (16), so
  // this picture is five bands and every seam is crossed by every operation.
  const Picture wide = noise_picture(20000, 70, 3);
  const std::string in = dir_.file("wide.ppm"), out = dir_.file("wide-out.ppm");
  write_file(in, ppm_bytes(wide));
  for (const OpCase& op : kOps) {
    SCOPED_TRACE(op.name);
    const Result r = run_cli({op.command, op.name, in, out, "--threads", "3"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(whole_picture_result(in, op.deriv, op.kind, op.filter), read_ppm(out));
  }
}

// Netpbm files that other programs wrote (vips puts a comment line after the
// magic), cut into several bands.
TEST_F(Streaming, FilesOfOtherProgramsGiveTheWholePictureResult) {
  struct Maker {
    const char* program;
    std::string command;  // writes OUT_FILE
  };
  const std::string made = dir_.file("made.ppm"), noise = dir_.file("noise.v");
  const Maker makers[] = {
      {"vips", "vips gaussnoise " + noise + " 3000 200 && vips bandjoin '" + noise + " " + noise +
                   " " + noise + "' " + dir_.file("three.v") + " && vips cast " +
                   dir_.file("three.v") + " " + dir_.file("bytes.v") + " uchar && vips copy " +
                   dir_.file("bytes.v") + " " + made},
      {"convert", "convert -size 2500x150 -seed 7 xc: +noise Random -depth 8 " + made},
  };
  int ran = 0;
  for (const Maker& m : makers) {
    SCOPED_TRACE(m.program);
    if (std::system((std::string("command -v ") + m.program + " >/dev/null 2>&1").c_str()) != 0) {
      continue;
    }
    ASSERT_EQ(0, std::system((m.command + " 2>/dev/null").c_str()));
    ++ran;
    const std::string out = dir_.file("out.ppm");
    Result r = run_cli({"filter", "gauss5", made, out, "--threads", "4"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(whole_picture_result(made, false, DerivDx, iplGauss5x5), read_ppm(out));
    r = run_cli({"deriv", "lap", made, out, "--step", "2", "--scale", "-1.5"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(whole_picture_result(made, true, DerivLap, iplGauss3x3, 2, {0, 0}, {-1, -1}, -1.5f),
              read_ppm(out));
  }
  if (ran == 0) GTEST_SKIP() << "neither vips nor convert";
}

TEST_F(Streaming, PpmOutputHasIWritesHeader) {
  const std::string tool_out = dir_.file("tool.ppm"), library_out = dir_.file("library.ppm");
  ASSERT_EQ(0, run_cli({"filter", "sharpen3", ppm_, tool_out}).status);
  KelvoImg src, dst;
  library_load(ppm_, &src);
  dst.FixedFilter(src, iplSharpen3x3);
  // IWrite writes storage row 0 first: rows reversed, as the tool did before.
  KelvoImg flipped(dst.Width(), dst.Height());
  for (int y = 0; y < dst.Height(); ++y) {
    for (int x = 0; x < dst.Width(); ++x) flipped(x, y) = dst(x, dst.Height() - 1 - y);
  }
  ASSERT_EQ(0, flipped.IWrite(library_out.c_str()));
  // The same bytes but for the time in the fourth line.
  const auto masked = [](std::string bytes) {
    const size_t at = bytes.find("KelvoImg created ");
    const size_t end = bytes.find('\n', at);
    return bytes.erase(at, end - at);
  };
  EXPECT_EQ(masked(read_file(library_out)), masked(read_file(tool_out)));
}

TEST_F(Streaming, AFailedRunLeavesNoOutputAndKeepsAnExistingOne) {
  const std::string out = dir_.file("out.ppm");
  write_file(out, "earlier result");
  const std::string truncated = dir_.file("truncated.ppm");
  const std::string whole = ppm_bytes(picture_);
  write_file(truncated, whole.substr(0, whole.size() - 5000));
  const std::string truncated_png = dir_.file("truncated.png");
  write_png(dir_.file("whole.png"), picture_);
  const std::string png = read_file(dir_.file("whole.png"));
  write_file(truncated_png, png.substr(0, png.size() * 2 / 3));
  const std::vector<std::string> before = folder(dir_.path());

  struct Case {
    std::string in;
    std::string err;
  };
  const Case cases[] = {
      {truncated, "kelvoimg: " + truncated + ": ILoad: the file is shorter than its header announces\n"},
      {truncated_png, "kelvoimg: " + truncated_png + ": PNG: the file ends early\n"},
  };
  for (const Case& c : cases) {
    for (const char* threads : {"1", "4"}) {
      const Result r = run_cli({"filter", "gauss3", c.in, out, "--threads", threads});
      EXPECT_EQ(1, r.status);
      EXPECT_EQ(c.err, r.err);
      EXPECT_EQ("earlier result", read_file(out));
      EXPECT_EQ(before, folder(dir_.path()));
    }
  }
  // A write that fails in the middle (the file size limit stands in for a
  // full disk): the temporary file goes, the old output stays.
  for (const char* target : {"out.ppm", "out.png"}) {
    const std::string path = dir_.file(target);
    write_file(path, "earlier result");
    const Result r = run_cli({"filter", "gauss3", ppm_, path}, "", -1, "", 100000);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("kelvoimg: " + path + ": " +
                  (path.back() == 'g' ? "PNG: cannot write: " : "cannot write: ") +
                  "File too large\n",
              r.err);
    EXPECT_EQ("earlier result", read_file(path));
    std::vector<std::string> now = before;
    if (std::find(now.begin(), now.end(), target) == now.end()) now.push_back(target);
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, folder(dir_.path()));
  }
}

TEST_F(Streaming, AStoppedRunRemovesItsTemporaryFile) {
  // A stream that stalls half way: the tool waits in the middle of its picture.
  const std::string fifo = dir_.file("in.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const int feed = open(fifo.c_str(), O_RDWR);  // holds the writing end open
  ASSERT_LE(0, feed);
  const std::string head = ppm_bytes(picture_).substr(0, 60000);  // within the pipe buffer
  ASSERT_EQ(static_cast<ssize_t>(head.size()), write(feed, head.data(), head.size()));
  const std::string out = dir_.file("out.ppm");
  write_file(out, "earlier result");
  const std::vector<std::string> before = folder(dir_.path());
  CliRun run({"filter", "gauss3", fifo, out});
  // Wait for the temporary file to appear beside the output.
  for (int i = 0; i < 500 && folder(dir_.path()).size() == before.size(); ++i) usleep(10000);
  EXPECT_EQ(before.size() + 1, folder(dir_.path()).size());
  kill(run.pid(), SIGTERM);
  const Result r = run.wait();
  close(feed);
  EXPECT_EQ(128 + SIGTERM, r.status);
  EXPECT_EQ(before, folder(dir_.path()));
  EXPECT_EQ("earlier result", read_file(out));
}

TEST_F(Streaming, OutputReplacesAFileAndFollowsALinkWithNewFilePermissions) {
  const mode_t mask = umask(027);
  const std::string out = dir_.file("out.ppm"), link = dir_.file("link.ppm");
  write_file(out, "earlier result");
  chmod(out.c_str(), 0600);
  ASSERT_EQ(0, symlink(out.c_str(), link.c_str()));
  const Result r = run_cli({"deriv", "dx", ppm_, link});
  umask(mask);
  EXPECT_EQ(0, r.status) << r.err;
  struct stat st;
  ASSERT_EQ(0, lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(0, stat(out.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  EXPECT_EQ(whole_picture_result(ppm_, true, DerivDx, iplGauss3x3), read_ppm(out));
  EXPECT_EQ((std::vector<std::string>{"big.ppm", "link.ppm", "out.ppm"}), folder(dir_.path()));
}

// Any name a file may have is an output, up to the file system's longest;
// a failed run leaves such a file as it was, with no temporary file beside.
TEST_F(Streaming, OutputsWithTheLongestNamesAreWrittenWhole) {
  const Picture want = whole_picture_result(ppm_, false, DerivDx, iplGauss5x5);
  const std::string truncated = dir_.file("truncated.ppm");
  const std::string whole = ppm_bytes(picture_);
  write_file(truncated, whole.substr(0, whole.size() / 2));
  for (size_t length : {size_t{230}, size_t{238}, size_t{239}, size_t{NAME_MAX}}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 4, 'n') + ".ppm";
    const std::string out = dir_.file(name);
    Result r = run_cli({"filter", "gauss5", ppm_, out});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(want, read_ppm(out));
    r = run_cli({"filter", "gauss5", truncated, out});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(want, read_ppm(out));
    EXPECT_EQ((std::vector<std::string>{"big.ppm", name, "truncated.ppm"}), folder(dir_.path()));
    unlink(out.c_str());
  }
}

TEST_F(Streaming, BatchWorkersStreamWithTheirShareOfThreads) {
  const std::string out = dir_.file("out");
  const Picture want = whole_picture_result(ppm_, false, DerivDx, iplLaplace5x5);
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--threads", "3"},
        std::vector<std::string>{"--threads", "0"}}) {
    std::vector<std::string> args = {"filter", "laplace5", ppm_, "-o", out, "-j", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Result r = run_cli(args);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(want, read_ppm(out + "/big.ppm"));
  }
}

TEST_F(Streaming, ThreadsTakesACountOrZero) {
  for (const char* bad : {"-1", "-2", "x", ""}) {
    const Result r = run_cli({"filter", "gauss3", ppm_, dir_.file("o.ppm"), "--threads", bad});
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(std::string("kelvoimg: bad value '") + bad +
                  "' for option '--threads' (see 'kelvoimg filter --help')\n",
              r.err);
  }
}

}  // namespace
}  // namespace kelvo_cli_test
