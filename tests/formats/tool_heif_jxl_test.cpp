// HEIC, AVIF and JPEG XL written by the program and read back by
// heif-convert, avifdec, djxl and vips: lossless files equal to the picture
// written (HEIC within 1: Debian's x265 is not exact even lossless), lossy
// ones within their loss and decoded by kelvoimg as their peers decode them;
// the profile, EXIF (GPS) and XMP carried into them and out again, the
// orientation as irot/imir or the codestream's; one line for damaged files.
#include <cstring>
#include <map>

#include "format_support.h"
#include "support/command_output.h"

namespace kelvo_format_test {
namespace {

struct Difference {
  int largest = 0;
  double mean = 0;
};

Difference difference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  Difference d;
  if (a.size() != b.size() || a.empty()) return {256, 256};
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int v = std::abs(int(a[i]) - int(b[i]));
    d.largest = std::max(d.largest, v);
    sum += v;
  }
  d.mean = sum / double(a.size());
  return d;
}

// 8-bit RGB of a picture another program wrote (PNG, PPM), through
// ImageMagick.
bool peer_rgb(const std::string& picture, const std::string& ppm, Picture* p) {
  if (sh("convert " + picture + " -alpha off -depth 8 -type TrueColor " + ppm) != 0) return false;
  return read_netpbm_rgb(ppm, p);
}

class ToolHeifJxl : public ::testing::Test {
 protected:
  void SetUp() override {
    write_netpbm(file("in.ppm"), pattern(64, 40, 3, 6));
    // What the filter makes, as PNG: what every other output must hold.
    ASSERT_EQ(run_tool({"filter", "gauss3", file("in.ppm"), file("want.png")}).status, 0);
    ASSERT_TRUE(peer_rgb(file("want.png"), file("want.ppm"), &want_));
  }
  std::string file(const std::string& name) const { return dir_.file(name); }
  TempDir dir_;
  Picture want_;
};

TEST_F(ToolHeifJxl, WrittenFilesAsTheirPeersDecodeThem) {
  struct Case {
    const char* out;
    std::vector<std::string> options;
    const char* peer;  // decodes OUT into REF
    int largest;       // difference from the picture written
    double mean;
  };
  const std::vector<Case> cases = {
      {"l.heic", {"--lossless"}, "heif-convert OUT REF.png", 1, 0.5},
      {"l.heic", {"--lossless"}, "vips copy OUT REF.png", 1, 0.5},
      {"l.avif", {"--lossless"}, "heif-convert OUT REF.png", 0, 0},
      {"l.avif", {"--lossless"}, "avifdec OUT REF.png", 0, 0},
      {"l.jxl", {"--lossless"}, "djxl OUT REF.ppm", 0, 0},
      {"l.jxl", {"--lossless"}, "vips copy OUT REF.png", 0, 0},
      // The picture's noise is what lossy coding gives up first.
      {"q.heic", {}, "heif-convert OUT REF.png", 96, 5},
      {"q.heif", {"--quality", "60"}, "heif-convert OUT REF.png", 128, 12},
      {"q.avif", {}, "avifdec OUT REF.png", 96, 5},
      {"q.avif", {"--quality", "60"}, "heif-convert OUT REF.png", 128, 12},
      {"q.jxl", {}, "djxl OUT REF.ppm", 96, 5},
      {"q.jxl", {"--quality", "60"}, "djxl OUT REF.ppm", 128, 12},
  };
  for (const Case& c : cases) {
    const std::string out = file(c.out);
    SCOPED_TRACE(std::string(c.out) + " " + (c.options.empty() ? "" : c.options[0]) + " " + c.peer);
    std::vector<std::string> args = {"filter", "gauss3", file("in.ppm"), out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string ref_base = file("ref");
    const std::string cmd = expand(c.peer, {{"OUT", out}, {"REF", ref_base}});
    ASSERT_EQ(sh(cmd), 0) << cmd;
    Picture ref;
    ASSERT_TRUE(peer_rgb(ref_base + (std::strstr(c.peer, "djxl") ? ".ppm" : ".png"),
                         file("ref8.ppm"), &ref));
    ASSERT_EQ(ref.width, 64);
    ASSERT_EQ(ref.height, 40);
    const Difference d = difference(ref.pixels, want_.pixels);
    EXPECT_LE(d.largest, c.largest);
    EXPECT_LE(d.mean, c.mean);
    // kelvoimg reads back what the peers of its own library decode.
    if (std::strncmp(c.peer, "heif-convert", 12) == 0 || std::strncmp(c.peer, "djxl", 4) == 0) {
      const Decoded back = decode_file(out);
      ASSERT_TRUE(back.ok) << back.reason;
      EXPECT_EQ(first_difference(back.rgb, ref.pixels), -1);
    }
  }
  // Smaller at a lower quality, by the format's name or --format.
  for (const char* format : {"heic", "avif", "jxl"}) {
    SCOPED_TRACE(format);
    ASSERT_EQ(run_tool({"filter", "gauss3", file("in.ppm"), file("low"), "--format", format,
                        "--quality", "20"})
                  .status,
              0);
    ASSERT_EQ(run_tool({"filter", "gauss3", file("in.ppm"), file("high"), "--format", format,
                        "--quality", "95"})
                  .status,
              0);
    EXPECT_LT(read_file(file("low")).size(), read_file(file("high")).size());
    const Decoded d = decode_file(file("low"));
    EXPECT_TRUE(d.ok) << d.reason;
  }
}

// A phone photo's metadata (Orientation 6, GPS, a profile, XMP) through each
// format and back into JPEG, read by exiftool; the pixels turned upright by
// each format's own orientation, as its peers show it.
TEST_F(ToolHeifJxl, MetadataAndOrientationThroughEveryFormat) {
  ASSERT_EQ(sh("convert " + file("in.ppm") + " -quality 95 " + file("in.jpg")), 0);
  ASSERT_EQ(sh("/usr/bin/python3 -c \"from PIL import ImageCms; open('" + file("s.icc") +
               "', 'wb').write(ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB'))"
               ".tobytes())\""),
            0);
  ASSERT_EQ(sh("exiftool -q -overwrite_original -Orientation#=6 -Make=KelvoCam -GPSLatitude=48.85 "
               "-GPSLongitude=2.35 -GPSLongitudeRef=E -GPSLatitudeRef=N '-XMP-dc:Title=Harbour' "
               "'-ICC_Profile<=" +
               file("s.icc") + "' " + file("in.jpg")),
            0);
  const std::string icc = read_file(file("s.icc"));
  for (const char* ext : {"heic", "avif", "jxl"}) {
    SCOPED_TRACE(ext);
    const std::string out = file(std::string("m.") + ext);
    ToolRun r = run_tool({"filter", "gauss3", file("in.jpg"), out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string tags = kelvo_test::command_output(
        "exiftool -T -Make -GPSLatitude# -XMP-dc:Title " + out + " 2>/dev/null");
    EXPECT_EQ(tags, "KelvoCam\t48.85\tHarbour\n");
    // Back into JPEG: the blocks as they were, the profile byte for byte.
    const std::string back = file(std::string("back-") + ext + ".jpg");
    r = run_tool({"filter", "gauss3", out, back});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(sh("exiftool -b -ICC_Profile " + back + " > " + file("back.icc")), 0);
    EXPECT_TRUE(read_file(file("back.icc")) == icc);
    EXPECT_EQ(kelvo_test::command_output("exiftool -T -Make -GPSLatitude# -XMP-dc:Title " + back +
                                         " 2>/dev/null"),
              "KelvoCam\t48.85\tHarbour\n");
    r = run_tool({"info", out});
    ASSERT_EQ(r.status, 0) << r.err;
    if (std::strcmp(ext, "jxl") == 0) {
      // The codestream says 6; the stored rows are the input's; djxl
      // turns them.
      EXPECT_NE(r.out.find("size: 64 x 40\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("orientation: 6 (rotate 90 CW)\n"), std::string::npos) << r.out;
      ASSERT_EQ(sh("djxl " + out + " " + file("shown.ppm")), 0);
      EXPECT_EQ(kelvo_test::command_output("identify -format '%wx%h' " + file("shown.ppm")),
                "40x64");
    } else {
      // irot and imir turn the picture; libheif and kelvoimg show it upright.
      EXPECT_NE(r.out.find("size: 40 x 64\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("orientation:"), std::string::npos) << r.out;
      ASSERT_EQ(sh("heif-convert " + out + " " + file("shown.png")), 0);
      EXPECT_EQ(kelvo_test::command_output("identify -format '%wx%h' " + file("shown.png")),
                "40x64");
      EXPECT_EQ(kelvo_test::command_output("exiftool -T -Orientation# " + back), "1\n");
    }
    EXPECT_NE(r.out.find("icc profile: " + std::to_string(icc.size()) + " bytes"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(", with GPS\n"), std::string::npos) << r.out;
  }
}

// The RGBA bytes of a picture another program wrote, through ImageMagick.
std::string peer_rgba(const std::string& picture, const std::string& raw) {
  if (sh("convert " + picture + " -depth 8 RGBA:" + raw) != 0) return std::string();
  return read_file(raw);
}

// Alpha written as libheif's alpha picture and JPEG XL's alpha channel,
// copied through the filter; grey JPEG XL; the pages of a TIFF as the
// pictures of one HEIF file, the first the primary one.
TEST_F(ToolHeifJxl, AlphaGreyAndPagesWritten) {
  write_netpbm(file("in.pam"), pattern(48, 30, 4, 5));
  ASSERT_EQ(sh("convert " + file("in.pam") + " " + file("alpha.png")), 0);
  ASSERT_EQ(run_tool({"filter", "gauss3", file("alpha.png"), file("want.png")}).status, 0);
  const std::string want = peer_rgba(file("want.png"), file("want.rgba"));
  ASSERT_EQ(want.size(), size_t{48} * 30 * 4);
  struct Case {
    const char* out;
    const char* peer;
    int largest;
  };
  for (const Case& c : {Case{"a.avif", "heif-convert", 0}, Case{"a.heic", "heif-convert", 1},
                        Case{"a.jxl", "djxl", 0}}) {
    SCOPED_TRACE(c.out);
    const ToolRun r = run_tool({"filter", "gauss3", file("alpha.png"), file(c.out), "--lossless"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(sh(std::string(c.peer) + " " + file(c.out) + " " + file("ref.png")), 0);
    const std::string got = peer_rgba(file("ref.png"), file("ref.rgba"));
    const int most = largest_difference(std::vector<unsigned char>(got.begin(), got.end()),
                                        std::vector<unsigned char>(want.begin(), want.end()));
    EXPECT_LE(most, c.largest);
    const ToolRun info = run_tool({"info", file(c.out)});
    EXPECT_NE(info.out.find("8-bit RGB and alpha"), std::string::npos) << info.out;
  }
  // Grey stays grey in JPEG XL, with its alpha.
  write_netpbm(file("grey.pgm"), pattern(48, 30, 1, 6));
  ASSERT_EQ(sh("convert " + file("grey.pgm") + " " + file("grey.png")), 0);
  ASSERT_EQ(run_tool({"filter", "gauss3", file("grey.png"), file("grey.jxl"), "--lossless"}).status,
            0);
  ASSERT_EQ(run_tool({"filter", "gauss3", file("grey.png"), file("want-grey.png")}).status, 0);
  ASSERT_EQ(sh("djxl " + file("grey.jxl") + " " + file("grey-ref.png")), 0);
  EXPECT_EQ(kelvo_test::command_output("identify -format '%[channels]' " + file("grey-ref.png")),
            kelvo_test::command_output("identify -format '%[channels]' " + file("want-grey.png")));
  Picture g1, g2;
  ASSERT_TRUE(peer_rgb(file("grey-ref.png"), file("g1.ppm"), &g1));
  ASSERT_TRUE(peer_rgb(file("want-grey.png"), file("g2.ppm"), &g2));
  EXPECT_EQ(first_difference(g1.pixels, g2.pixels), -1);
  EXPECT_NE(run_tool({"info", file("grey.jxl")}).out.find("8-bit grey\n"), std::string::npos);
  // And in AVIF, as AV1's monochrome.
  ASSERT_EQ(
      run_tool({"filter", "gauss3", file("grey.png"), file("grey.avif"), "--lossless"}).status, 0);
  EXPECT_NE(run_tool({"info", file("grey.avif")}).out.find("AVIF, AV1, 8-bit grey\n"),
            std::string::npos);
  ASSERT_EQ(sh("heif-convert " + file("grey.avif") + " " + file("grey-avif.png")), 0);
  ASSERT_TRUE(peer_rgb(file("grey-avif.png"), file("g1.ppm"), &g1));
  EXPECT_EQ(first_difference(g1.pixels, g2.pixels), -1);

  write_netpbm(file("p2.ppm"), pattern(20, 12, 3, 9));
  ASSERT_EQ(sh("convert " + file("in.ppm") + " " + file("p2.ppm") + " " + file("pages.tif")), 0);
  ToolRun r = run_tool({"filter", "gauss3", file("pages.tif"), file("pages.avif"), "--lossless"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string listed = kelvo_test::command_output("heif-info " + file("pages.avif"));
  EXPECT_NE(listed.find("image: 64x40 (id=1), primary\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("image: 20x12 (id=2)\n"), std::string::npos) << listed;
  ASSERT_EQ(sh("heif-convert " + file("pages.avif") + " " + file("page.png")), 0);
  for (int page = 0; page < 2; ++page) {
    SCOPED_TRACE(page);
    const std::string want_page = file("want" + std::to_string(page) + ".png");
    ASSERT_EQ(
        run_tool({"filter", "gauss3", file("pages.tif"), want_page, "--page", std::to_string(page)})
            .status,
        0);
    Picture a, b;
    ASSERT_TRUE(peer_rgb(want_page, file("w.ppm"), &a));
    ASSERT_TRUE(peer_rgb(file("page-" + std::to_string(page + 1) + ".png"), file("g.ppm"), &b));
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(first_difference(a.pixels, b.pixels), -1);
  }
  r = run_tool({"info", file("pages.avif")});
  EXPECT_NE(r.out.find("pages: 2\npage 0: 64 x 40, RGB\npage 1: 20 x 12, RGB\n"), std::string::npos)
      << r.out;
  // Into a format of one picture: refused, naming --page.
  r = run_tool({"filter", "gauss3", file("pages.avif"), file("one.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelvoimg: " + file("pages.avif") +
                       ": the file holds 2 pages, which a PNG output cannot hold: --page N (0 to "
                       "1) picks one\n");
}

// A JPEG XL animation's frames through the filter into an animated WebP,
// with their times; into a format of one picture, refused.
TEST_F(ToolHeifJxl, JxlAnimationFramesIntoWebp) {
  ASSERT_EQ(sh("convert -delay 10 -size 20x12 xc:red -delay 20 xc:lime -delay 30 xc:blue " +
               file("anim.gif") + " && cjxl -d 0 " + file("anim.gif") + " " + file("anim.jxl")),
            0);
  ToolRun r = run_tool({"filter", "gauss3", file("anim.jxl"), file("anim.webp")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string frames = kelvo_test::command_output("webpmux -info " + file("anim.webp"));
  EXPECT_NE(frames.find("Number of frames: 3"), std::string::npos) << frames;
  r = run_tool({"info", file("anim.jxl")});
  EXPECT_NE(r.out.find("frames: 3\nframe 0: 20 x 12, RGB and alpha, 100 ms\n"
                       "frame 1: 20 x 12, RGB and alpha, 200 ms\n"
                       "frame 2: 20 x 12, RGB and alpha, 300 ms\n"),
            std::string::npos)
      << r.out;
  r = run_tool({"filter", "gauss3", file("anim.jxl"), file("one.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelvoimg: " + file("anim.jxl") +
                       ": the file holds 3 frames, which a PNG output cannot hold: --page N (0 to "
                       "2) picks one\n");
  EXPECT_EQ(run_tool({"filter", "gauss3", file("anim.jxl"), file("one.png"), "--page", "2"}).status,
            0);
}

// The frames of an animated GIF and WebP (ImageMagick's) written as a JPEG
// XL animation: every frame, exact at --lossless, with its time (a frame of
// no time but the last given a tick, or JPEG XL would show it with the next
// one) and the loop count, as jxlinfo lists them; a lone picture stays a
// still; the pages of a TIFF follow the page rule.
TEST_F(ToolHeifJxl, FramesWrittenAsJxlAnimation) {
  // ImageMagick's GIF (its -loop 3 says 2 repeats: 3 showings) and
  // img2webp's WebP.
  ASSERT_EQ(sh("convert " + file("in.ppm") + " " + file("f0.png") + " && convert " +
               file("in.ppm") + " -negate " + file("f1.png") + " && convert " + file("in.ppm") +
               " -flop " + file("f2.png") + " && convert -delay 10 " + file("f0.png") +
               " -delay 0 " + file("f1.png") + " -delay 30 " + file("f2.png") + " -loop 3 " +
               file("anim.gif") + " && img2webp -lossless -loop 3 -d 100 " + file("f0.png") +
               " -d 200 " + file("f1.png") + " -d 300 " + file("f2.png") + " -o " +
               file("anim.webp") + " >/dev/null 2>&1"),
            0);
  struct Case {
    const char* in;
    const char* second;  // the second frame's time in the JPEG XL
  };
  for (const Case& c : {Case{"anim.gif", "1.0"}, Case{"anim.webp", "200.0"}}) {
    const char* in = c.in;
    SCOPED_TRACE(in);
    const std::string out = file(std::string(in) + ".jxl");
    ToolRun r = run_tool({"filter", "gauss3", file(in), out, "--lossless"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string listed = kelvo_test::command_output("jxlinfo " + out);
    EXPECT_NE(listed.find("JPEG XL animation, 64x40, (possibly) lossless, 8-bit RGB"),
              std::string::npos)
        << listed;
    EXPECT_NE(listed.find("frame: full image size, duration: 100.0 ms\n"
                          "frame: full image size, duration: " +
                          std::string(c.second) +
                          " ms\n"
                          "frame: full image size, duration: 300.0 ms\n"),
              std::string::npos)
        << listed;
    r = run_tool({"info", out});
    EXPECT_NE(r.out.find("loop count: 3\nframes: 3\n"), std::string::npos) << r.out;
    // djxl's frames, one file each through ffmpeg (at their own times).
    ASSERT_EQ(sh("rm -f " + file("djxl-*.ppm") + " && djxl " + out + " " + file("djxl.apng") +
                 " && ffmpeg -v error -i " + file("djxl.apng") + " -vsync passthrough -f image2 " +
                 file("djxl-%d.ppm")),
              0);
    for (int frame = 0; frame < 3; ++frame) {
      SCOPED_TRACE(frame);
      const std::string n = std::to_string(frame);
      ASSERT_EQ(run_tool({"filter", "gauss3", file(in), file("want.png"), "--page", n}).status, 0);
      Picture a, b;
      ASSERT_TRUE(peer_rgb(file("want.png"), file("w.ppm"), &a));
      ASSERT_TRUE(peer_rgb(file("djxl-" + std::to_string(frame + 1) + ".ppm"), file("g.ppm"), &b));
      EXPECT_EQ(first_difference(a.pixels, b.pixels), -1);
    }
  }
  // One frame: a still, as cjxl writes it.
  ASSERT_EQ(sh("convert " + file("in.ppm") + " " + file("one.gif")), 0);
  ASSERT_EQ(run_tool({"filter", "gauss3", file("one.gif"), file("one.jxl")}).status, 0);
  EXPECT_NE(kelvo_test::command_output("jxlinfo " + file("one.jxl")).find("JPEG XL image, 64x40"),
            std::string::npos);
  ASSERT_EQ(sh("convert " + file("in.ppm") + " " + file("in.ppm") + " " + file("pages.tif")), 0);
  const ToolRun r = run_tool({"filter", "gauss3", file("pages.tif"), file("pages.jxl")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelvoimg: " + file("pages.tif") +
                       ": the file holds 2 pages, which a JPEG XL output cannot hold: --page N (0 "
                       "to 1) picks one\n");
}

// An animated AVIF (avifenc's, from ffmpeg's frames) holds its frames in a
// track, which libheif does not read: info says so, and the commands read
// its primary picture.
TEST_F(ToolHeifJxl, AvifSequenceSaysItsPrimaryPictureIsRead) {
  ASSERT_EQ(sh("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=5 -frames:v 3 -pix_fmt "
               "yuv420p " +
               file("anim.y4m") + " && avifenc -s 9 " + file("anim.y4m") + " " +
               file("anim.avif") + " >/dev/null"),
            0);
  ToolRun r = run_tool({"info", file("anim.avif")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nanimation: AVIF sequence, 3 frames: the primary picture is read\n"),
            std::string::npos)
      << r.out;
  r = run_tool({"filter", "gauss3", file("anim.avif"), file("first.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  // A still has no such line.
  ASSERT_EQ(sh("avifenc -s 9 " + file("want.png") + " " + file("still.avif") + " >/dev/null"), 0);
  EXPECT_EQ(run_tool({"info", file("still.avif")}).out.find("animation:"), std::string::npos);
}

// Damaged files: one line, the format's name first, nothing else printed
// (libjxl's own failure lines are held back).
TEST_F(ToolHeifJxl, DamagedFilesFailInOneLine) {
  for (const char* ext : {"heic", "avif", "jxl"}) {
    SCOPED_TRACE(ext);
    const std::string out = file(std::string("x.") + ext);
    ASSERT_EQ(run_tool({"filter", "gauss3", file("in.ppm"), out, "--quality", "80"}).status, 0);
    const std::string bytes = read_file(out);
    std::string bad = bytes;
    for (size_t i = bad.size() / 3; i < bad.size(); i += 5) bad[i] = char(bad[i] ^ 0xA5);
    const std::map<std::string, std::string> files = {
        {"cut", bytes.substr(0, bytes.size() * 2 / 3)}, {"bad", bad}};
    const std::string name = std::strcmp(ext, "jxl") == 0    ? "JPEG XL: "
                             : std::strcmp(ext, "avif") == 0 ? "AVIF: "
                                                             : "HEIF: ";
    for (const auto& kv : files) {
      const std::string path = file(kv.first);
      write_file(path, kv.second);
      for (const char* command : {"info", "filter"}) {
        std::vector<std::string> args = {command, path};
        if (std::strcmp(command, "filter") == 0) args = {"filter", "gauss3", path, file("o.png")};
        const ToolRun r = run_tool(args);
        if (r.status == 0) continue;  // a decoder that fills in damaged data
        EXPECT_EQ(r.status, 1);
        const std::string head = "kelvoimg: " + path + ": " + name;
        EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      }
    }
    const ToolRun cut = run_tool({"info", file("cut")});
    EXPECT_EQ(cut.status, 1) << kelvo_test::command_output("ls -l " + file("cut"));
    if (std::strcmp(ext, "jxl") == 0) {
      EXPECT_EQ(cut.err,
                "kelvoimg: " + file("cut") + ": JPEG XL: the file ends before its picture does\n");
    }
  }
}

}  // namespace
}  // namespace kelvo_format_test
