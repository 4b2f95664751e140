// The kelvoimg program on files of every format and on standard input: what
// `info` prints, one failure line and exit 1 for damaged files.
#include <sys/stat.h>

#include <algorithm>

#include "format_support.h"

namespace kelvo_format_test {
namespace {

// Runs the kelvoimg program on small files that outside encoders make from one 19 x 7 PPM, and
// compares its output, error text and exit status with expected values. The fixture writes that
// PPM before each test, and the tests derive their other files from it with shell commands.
// Expected pixels come from the source pattern where the encoding is lossless and from the
// format's own decoder where it is lossy. The same input is given by path and on standard input,
// where messages name it "-" instead of the path.
std::string hex(const std::vector<unsigned char>& bytes, size_t n) {
  std::string s;
  // Room for one step: a space, two hex digits and the terminating NUL. The first byte goes
  // without the space, so 0a 14 comes out as "0a 14" with no blank at either end.
  char buf[4];
  // Stops at the shorter of n and the data, so a picture of fewer than n bytes is printed whole.
  for (size_t i = 0; i < n && i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%02x", i ? " " : "", bytes[i]);
    s += buf;
  }
  return s;
}

class ToolFormats : public ::testing::Test {
 protected:
  void SetUp() override {
    write_netpbm(ppm_, pattern(19, 7, 3, 3));
  }
  TempDir dir_;
  // Must stay declared after dir_: members are initialised in declaration order, and this
  // initialiser calls dir_.file().
  const std::string ppm_ = dir_.file("in.ppm");
};

TEST_F(ToolFormats, InfoOnEveryFormatFromFilesAndStandardInput) {
  const std::string jpg = dir_.file("a.jpg"), tif = dir_.file("a.tif"), webp = dir_.file("a.webp"),
                    p3 = dir_.file("a.pnm");
  // Without -sample 1x1, cjpeg would subsample the chroma and the expected sampling line would not
  // hold.
  ASSERT_EQ(sh("cjpeg -sample 1x1 " + ppm_ + " > " + jpg), 0);
  ASSERT_EQ(sh("convert " + ppm_ + " -compress LZW " + tif), 0);
  ASSERT_EQ(sh("cwebp -lossless " + ppm_ + " -o " + webp), 0);
  // The maximum value is 15, so a sample of 15 is expected as ff in the raster line. The blank
  // after # belongs to the comment, hence the two spaces in "comment:  plain".
  write_file(p3, "P3\n# plain\n2 1\n15\n15 0 15 0 15 0\n");
  // A standard header on one line, which ILoad's line rules refuse.
  const std::string p6 = dir_.file("line.ppm");
  write_file(p6, "P6 2 1 255 \x0a\x14\x1e\x28\x32\x3c");
  Picture ref;
  // JPEG is lossy, so the expected raster bytes come from djpeg's decoding and not from the source
  // pattern.
  ASSERT_EQ(sh("djpeg -pnm " + jpg + " > " + dir_.file("ref.ppm")), 0);
  ASSERT_TRUE(read_netpbm_rgb(dir_.file("ref.ppm"), &ref));
  const Picture src = pattern(19, 7, 3, 3);
  struct Case {
    std::string path, body;
  };
  // The bodies leave out the "file:" line, the one part that differs between a path and "-". A
  // raster line shows at most 16 bytes, here five RGB pixels and the first byte of the sixth.
  const std::vector<Case> cases = {
      {jpg, "format: JPEG, baseline, 8-bit YCbCr\nsize: 19 x 7\ncomponents: 3\n"
            "sampling: 1x1 1x1 1x1\nmaximum value: 255\nraster: " + hex(ref.pixels, 16) + "\n"},
      {tif, "format: TIFF, 8-bit RGB\nsize: 19 x 7\ncompression: LZW\n"
            "layout: strips of 7 rows\nmaximum value: 255\npages: 1\n"
            "orientation: 1 (horizontal, normal)\nraster: " +
                hex(src.pixels, 16) + "\n"},
      {webp, "format: WebP, lossless, 8-bit RGB\nsize: 19 x 7\nmaximum value: 255\nraster: " +
                 hex(src.pixels, 16) + "\n"},
      {p3, "format: P3 (plain pixel map)\nsize: 2 x 1\nmaximum value: 15\ncomment:  plain\n"
           "raster: ff 00 ff 00 ff 00\n"},
      {p6, "format: P6 (binary pixel map)\nsize: 2 x 1\nmaximum value: 255\n"
           "raster: 0a 14 1e 28 32 3c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ToolRun r = run_tool({"info", c.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // ImageMagick's rows per strip differ between versions: that line is
    // checked for its form only.
    std::string out = r.out;
    const size_t layout = out.find("layout: strips of ");
    if (layout != std::string::npos && c.path == tif) {
      // The replaced range ends before the newline, so the lines after it stay in place. If the
      // layout line is missing, nothing is replaced and the comparison below fails.
      out.replace(layout, out.find('\n', layout) - layout, "layout: strips of 7 rows");
    }
    EXPECT_EQ(out, "file: " + c.path + "\n" + c.body);
    for (bool piped : {true, false}) {
      r = run_tool({"info", "-"}, c.path, piped);
      EXPECT_EQ(r.status, 0) << r.err;
      std::string piped_out = r.out;
      const size_t at = piped_out.find("layout: strips of ");
      if (at != std::string::npos && c.path == tif) {
        piped_out.replace(at, piped_out.find('\n', at) - at, "layout: strips of 7 rows");
      }
      EXPECT_EQ(piped_out, "file: -\n" + c.body);
    }
  }
  // P5, P6 and PNG from standard input print what their files print.
  ASSERT_EQ(sh("pnmtopng " + ppm_ + " > " + dir_.file("a.png")), 0);
  for (const std::string& path : {ppm_, dir_.file("a.png")}) {
    const ToolRun file = run_tool({"info", path});
    const ToolRun piped = run_tool({"info", "-"}, path);
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(piped.status, 0);
    // Cuts the file's output at its first newline, which is kept, so just the "file:" line is
    // exchanged.
    EXPECT_EQ(piped.out, "file: -" + file.out.substr(file.out.find('\n')));
  }
}

TEST_F(ToolFormats, InfoOnDamagedFilesIsOneLine) {
  const std::string jpg = dir_.file("a.jpg");
  ASSERT_EQ(sh("cjpeg " + ppm_ + " > " + jpg), 0);
  const std::string whole = read_file(jpg);
  write_file(dir_.file("cut.jpg"), whole.substr(0, 200));
  // The length is given because the bytes contain NULs, at which a plain C string would end. The
  // RIFF size field announces 64 bytes, but 8 follow it.
  write_file(dir_.file("cut.webp"), std::string("RIFF\x40\0\0\0WEBPVP8L", 16));
  // A little-endian TIFF header whose first directory is at offset 8, exactly where the file ends,
  // so the directory's entry count cannot be read.
  write_file(dir_.file("cut.tif"), std::string("II*\0\x08\0\0\0", 8));
  // Announces three samples and holds two.
  write_file(dir_.file("cut.pnm"), "P2\n3 1\n255\n1 2");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir_.file("cut.jpg"), "JPEG: Premature end of JPEG file"},
      {dir_.file("cut.webp"), "WebP: the file ends before its picture does"},
      {dir_.file("cut.tif"), "TIFF: Can not read TIFF directory count"},
      {dir_.file("cut.pnm"), "Netpbm: the file is shorter than its header announces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ToolRun r = run_tool({"info", c.first});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kelvoimg: " + c.first + ": " + c.second + "\n");
    r = run_tool({"info", "-"}, c.first);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelvoimg: -: " + c.second + "\n");
  }
}

// A filter run on a file of each format gives the bytes the same run gives
// on the PPM of the pixels the format's own decoder reads; from a file, from
// a pipe and from standard input redirected from the file.
TEST_F(ToolFormats, FilterOnEveryFormatEqualsFilterOnItsPixels) {
  struct Case {
    const char* name;
    std::string make;       // IN -> X
    std::string reference;  // X -> REF (a PPM of the pixels)
  };
  // Lossless cases use the source PPM itself as reference. That holds for the 16-bit ones too, as
  // their samples are widened from 8 bits and reduce to the same values.
  const std::vector<Case> cases = {
      {"JPEG", "cjpeg -quality 85 IN > X", "djpeg -pnm X > REF"},
      {"progressive JPEG", "cjpeg -progressive IN > X", "djpeg -pnm X > REF"},
      // Grey stays grey: the reference is a PGM, whose output is a grey PNG.
      {"grey JPEG", "cjpeg -grayscale IN > X", "djpeg -pnm X > REF"},
      {"TIFF LZW tiles", "convert IN B.tif && tiffcp -t -w 16 -l 16 -c lzw B.tif X", "cp IN REF"},
      {"TIFF 16-bit deflate", "convert IN -depth 16 -compress Zip X", "cp IN REF"},
      {"WebP lossless", "cwebp -lossless IN -o X", "cp IN REF"},
      {"WebP lossy", "cwebp -q 70 IN -o X", "dwebp X -ppm -o REF"},
      {"PPM 16-bit", "pamdepth 65535 IN > X", "cp IN REF"},
      {"plain PGM", "ppmtopgm IN | pnmtoplainpnm > X", "ppmtopgm IN > REF"},
  };
  // Each case overwrites both files. The .img ending says nothing of the format, and ref.ppm holds
  // a PGM in the grey cases.
  const std::string x = dir_.file("x.img"), ref = dir_.file("ref.ppm");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string make = c.make, reference = c.reference;
    // Goes through pointers so that the local copies are changed; the cases themselves are const.
    for (std::string* cmd : {&make, &reference}) {
      *cmd = expand(*cmd, {{"IN", ppm_},
                                {"B.tif", dir_.file("b.tif")},
                                {"REF", ref},
                                {"X", x}});
    }
    ASSERT_EQ(sh(make), 0) << make;
    ASSERT_EQ(sh(reference), 0) << reference;
    ToolRun r = run_tool({"filter", "gauss5", ref, dir_.file("want.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string want = read_file(dir_.file("want.png"));
    r = run_tool({"filter", "gauss5", x, dir_.file("got.png")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Comparing inside EXPECT_TRUE keeps a failure from printing two binary PNGs.
    EXPECT_TRUE(read_file(dir_.file("got.png")) == want);
    for (bool piped : {true, false}) {
      // Removes the previous run's result, so a run that writes nothing cannot pass on the old
      // file.
      unlink(dir_.file("got.png").c_str());
      r = run_tool({"filter", "gauss5", "-", dir_.file("got.png")}, x, piped);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(read_file(dir_.file("got.png")) == want) << (piped ? "pipe" : "redirected");
    }
  }
}

// A pipe end to end: cat x | kelvoimg filter gauss3 - - --format png |
// kelvoimg info -, the same bytes and lines as with files.
TEST_F(ToolFormats, PipesEndToEnd) {
  const std::string png = dir_.file("x.png"), jpg = dir_.file("x.jpg");
  ASSERT_EQ(sh("pnmtopng " + ppm_ + " > " + png), 0);
  ASSERT_EQ(sh("cjpeg " + ppm_ + " > " + jpg), 0);
  for (const std::string& in : {png, jpg}) {
    SCOPED_TRACE(in);
    const std::string out = dir_.file("out.png"), piped = dir_.file("piped.png");
    ASSERT_EQ(run_tool({"filter", "gauss3", in, out}).status, 0);
    // Standard output has no file name to show the format, so --format names it.
    ASSERT_EQ(sh("cat '" + in + "' | " KELVOIMG_CLI_PATH " filter gauss3 - - --format png > '" +
                 piped + "'"), 0);
    EXPECT_TRUE(read_file(piped) == read_file(out));
    const ToolRun file_info = run_tool({"info", out});
    const ToolRun r = run_tool({"info", "-"}, piped);
    // A pipeline's status is that of its last command, here info; a failing filter shows in the
    // comparison below.
    ASSERT_EQ(sh("cat '" + in + "' | " KELVOIMG_CLI_PATH " filter gauss3 - - --format png | " +
                 KELVOIMG_CLI_PATH " info - > '" + dir_.file("info.txt") + "'"), 0);
    EXPECT_EQ(read_file(dir_.file("info.txt")), "file: -" + file_info.out.substr(file_info.out.find('\n')));
    EXPECT_EQ(r.out, read_file(dir_.file("info.txt")));
  }
}

// A damaged file of each format: one line naming it, exit 1, no output
// left and an existing output kept.
TEST_F(ToolFormats, DamagedFilesFailAndLeaveNoOutput) {
  const std::vector<std::pair<std::string, std::string>> makers = {
      {"a.jpg", "cjpeg -progressive IN > X"}, {"b.jpg", "cjpeg IN > X"},
      {"a.tif", "/usr/bin/python3 -c \"from PIL import Image; Image.open('IN').save('X', format='TIFF')\""},
      {"a.webp", "cwebp -q 80 IN -o X"}, {"b.webp", "cwebp -lossless IN -o X"},
      {"a.ppm", "pamdepth 1000 IN > X"}, {"a.pnm", "pnmtoplainpnm IN > X"}};
  for (const auto& m : makers) {
    SCOPED_TRACE(m.first);
    const std::string whole_path = dir_.file("whole-" + m.first);
    std::string cmd = m.second;
    cmd = expand(cmd, {{"IN", ppm_}, {"X", whole_path}});
    ASSERT_EQ(sh(cmd), 0) << cmd;
    const std::string whole = read_file(whole_path);
    const std::string cut = dir_.file(m.first);
    // Multiplies before dividing, so 300 bytes are cut to 200. The whole file keeps its own name
    // beside the cut one.
    write_file(cut, whole.substr(0, whole.size() * 2 / 3));
    const std::string out = dir_.file("out.ppm");
    // The previous round left "kept" in this file, which would make the stat check below fail.
    unlink(out.c_str());
    ToolRun r = run_tool({"filter", "gauss3", cut, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // reason's wording open.
    EXPECT_EQ(r.err.rfind("kelvoimg: " + cut + ": ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    struct stat st;
    EXPECT_NE(stat(out.c_str(), &st), 0) << "no output left";
    // info reads the whole picture too: the same line, from a file and a pipe.
    const ToolRun info = run_tool({"info", cut});
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.out, "");
    EXPECT_EQ(info.err, r.err);
    const ToolRun piped_info = run_tool({"info", "-"}, cut);
    EXPECT_EQ(piped_info.status, 1);
    // Swaps the prefix with the path for the one with "-"; the reason after it must be the same.
    EXPECT_EQ(piped_info.err, "kelvoimg: -: " + r.err.substr(("kelvoimg: " + cut + ": ").size()));
    // A failing run must also leave an output that was there before it untouched.
    write_file(out, "kept");
    r = run_tool({"filter", "gauss3", "-", out}, cut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("kelvoimg: -: ", 0), 0u) << r.err;
    EXPECT_EQ(read_file(out), "kept");
  }
  // Relies on the loop having left the cut b.jpg behind, and checks the full wording that the loop
  // leaves open.
  ToolRun r = run_tool({"filter", "gauss3", dir_.file("b.jpg"), dir_.file("o.png")});
  EXPECT_EQ(r.err, "kelvoimg: " + dir_.file("b.jpg") + ": JPEG: Premature end of JPEG file\n");
}

}  // namespace
}  // namespace kelvo_format_test
