// GIF files made by Pillow and ImageMagick (animated with disposal and
// transparency, interlaced, frames at offsets, a screen larger than its
// frame), read as vips composes their first frame; what `info` tells of
// them; damaged files and huge canvases refused in one line; the writer
// read back by giftopnm, Pillow and vips.
#include <sys/resource.h>

#include "format_support.h"
#include "formats.h"
#include "support/command_output.h"

namespace kelvo_format_test {
namespace {

std::string output_of(const std::string& command) { return kelvo_test::command_output(command); }

// Makes the GIFs: Pillow's animation (disposal 2, transparency, a loop and a
// comment), its single frame (interlaced, Pillow's default), ImageMagick's
// interlaced gradient and an animation whose second and third frames sit at
// offsets, and a frame smaller than its screen.
const char kMakeGifs[] = R"PY(
import sys
from PIL import Image
d = sys.argv[1]
frames = []
for i in range(3):
    im = Image.new('RGB', (23, 11), (i * 80, 50, 200 - i * 60))
    for x in range(i * 5, i * 5 + 6):
        for y in range(11):
            im.putpixel((x, y), (255, 255 - 40 * i, 0))
    frames.append(im.convert('P'))
frames[0].save(d + '/pil-anim.gif', save_all=True, append_images=frames[1:], duration=[100, 200, 300],
               loop=0, comment=b'made by Pillow', disposal=2, transparency=0)
# Frames that restore what was before them (disposal 3), Pillow cropping
# each to what changed.
prev = []
for i in range(3):
    im = Image.new('RGB', (19, 13), (20, 40, 60))
    for x in range(2 + 4 * i, 7 + 4 * i):
        for y in range(3, 3 + 2 * i + 3):
            im.putpixel((x, y), (250, 10 * i, 90))
    prev.append(im.convert('P'))
prev[0].save(d + '/pil-previous.gif', save_all=True, append_images=prev[1:], duration=50, loop=2,
             disposal=3)
im = Image.new('RGB', (31, 17))
im.putdata([((x * 8) % 256, (y * 15) % 256, 128) for y in range(17) for x in range(31)])
im.convert('P').save(d + '/pil-one.gif')
)PY";

class GifFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    write_file(dir_->file("make.py"), kMakeGifs);
    ASSERT_EQ(sh("/usr/bin/python3 " + dir_->file("make.py") + " " + dir_->path()), 0);
    const std::string d = dir_->path() + "/";
    ASSERT_EQ(sh("convert -size 40x30 gradient:red-blue -colors 64 -interlace GIF -set comment 'IM comment' " +
                 d + "im-interlaced.gif"), 0);
    ASSERT_EQ(sh("convert -dispose background -delay 10 -size 30x20 xc:navy"
                 " -page +5+4 -size 10x8 xc:orange -page +12+9 -size 9x9 xc:lime -loop 3 " +
                 d + "im-anim.gif"), 0);
    ASSERT_EQ(sh("convert -delay 10 -size 8x6 xc:red xc:blue xc:red -set comment 'one for all' " + d +
                 "im-commented.gif"), 0);
    ASSERT_EQ(sh("convert -size 12x7 xc:teal -transparent-color none -page 20x16+4+5 " + d + "im-small.gif"), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }
  static TempDir* dir_;
};

TempDir* GifFiles::dir_ = nullptr;

// vips's first frame as RGB, its transparent pixels (0, 0, 0), and its size.
std::vector<unsigned char> vips_first_frame(const std::string& gif, const std::string& scratch,
                                            int* width, int* height) {
  if (sh("vips copy '" + gif + "' '" + scratch + ".png' && /usr/bin/python3 -c \"import sys\n"
         "from PIL import Image\nim = Image.open(sys.argv[1]).convert('RGBA')\n"
         "print(im.size[0], im.size[1])\n"
         "open(sys.argv[2], 'wb').write(bytes(b for p in im.getdata() for b in (p[:3] if p[3] else (0, 0, 0))))\" '" +
         scratch + ".png' '" + scratch + ".rgb' > '" + scratch + ".size'") != 0) {
    return {};
  }
  const std::string size = read_file(scratch + ".size");
  if (std::sscanf(size.c_str(), "%d %d", width, height) != 2) return {};
  const std::string rgb = read_file(scratch + ".rgb");
  return std::vector<unsigned char>(rgb.begin(), rgb.end());
}

TEST_F(GifFiles, TheFirstFrameAsVipsComposesIt) {
  for (const char* name : {"pil-anim.gif", "pil-one.gif", "im-interlaced.gif", "im-anim.gif", "im-small.gif"}) {
    SCOPED_TRACE(name);
    int w = 0, h = 0;
    const std::vector<unsigned char> want = vips_first_frame(file(name), file("ref"), &w, &h);
    ASSERT_FALSE(want.empty());
    for (bool through_pipe : {false, true}) {
      const Decoded d = through_pipe ? decode_pipe(file(name)) : decode_file(file(name));
      ASSERT_TRUE(d.ok) << d.reason;
      EXPECT_EQ(d.width, w);
      EXPECT_EQ(d.height, h);
      EXPECT_EQ(first_difference(d.rgb, want), -1);
    }
  }
}

TEST_F(GifFiles, InfoTellsFramesLoopCountAndComments) {
  const std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>> cases = {
      {"pil-anim.gif", {{"frames", "3"}, {"loop count", "0 (for ever)"}, {"comment", "made by Pillow"}}},
      // ImageMagick's -loop 3 writes 2 repeats, which exiftool and Pillow
      // read as 2 too.
      {"im-anim.gif", {{"frames", "3"}, {"loop count", "2"}}},
      // One frame is a lone picture: no frame count.
      {"im-interlaced.gif", {{"comment", "IM comment"}}},
      // The same comment before each of three frames is one comment.
      {"im-commented.gif", {{"frames", "3"}, {"loop count", "0 (for ever)"}, {"comment", "one for all"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const Decoded d = decode_file(file(c.first));
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.facts.lines, c.second);
  }
  // The format line names the kind, as PNG's does, for one frame or many.
  const std::vector<std::pair<const char*, const char*>> formats = {
      {"im-interlaced.gif", "GIF89a, palette, interlaced"},
      {"im-anim.gif", "GIF89a, palette"},
      {"pil-one.gif", "GIF87a, palette, interlaced"},
      {"pil-anim.gif", "GIF89a, palette with transparency"},
      {"im-small.gif", "GIF89a, palette with transparency"},
  };
  for (const auto& f : formats) EXPECT_EQ(decode_file(file(f.first)).facts.format, f.second) << f.first;
}

TEST_F(GifFiles, InfoOfOneFrameAndOfAnAnimation) {
  const ToolRun one = run_tool({"info", file("im-interlaced.gif")});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, "file: " + file("im-interlaced.gif") +
                         "\nformat: GIF89a, palette, interlaced\nsize: 40 x 30\ncomment: IM comment\n"
                         "raster: ff 00 00 ff 00 00 ff 00 00 ff 00 00 ff 00 00 ff\n");
  const ToolRun anim = run_tool({"info", file("im-anim.gif")});
  EXPECT_EQ(anim.status, 0);
  EXPECT_EQ(anim.out, "file: " + file("im-anim.gif") +
                          "\nformat: GIF89a, palette\nsize: 30 x 20\nframes: 3\nloop count: 2\n"
                          "frame 0: 30 x 20, RGB, 100 ms\nframe 1: 30 x 20, RGB, 100 ms\n"
                          "frame 2: 30 x 20, RGB, 100 ms\n"
                          "raster: 00 00 80 00 00 80 00 00 80 00 00 80 00 00 80 00\n");
}

TEST_F(GifFiles, DamagedFilesAndHugeCanvasesFailInOneLine) {
  const std::string good = read_file(file("pil-anim.gif"));
  std::string bad_code = good;
  // The first frame's LZW minimum code size: 12 is more than GIF allows.
  const size_t image = good.find(',');
  ASSERT_NE(image, std::string::npos);
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"the header only", good.substr(0, 6)},
      {"cut in the screen", good.substr(0, 9)},
      {"cut in the first frame", good.substr(0, image + 14)},
      {"cut before its trailer, in the second frame", good.substr(0, good.size() - 20)},
      // a 65535 x 65535 screen in 13 bytes
      {"a huge screen", std::string("GIF89a\xff\xff\xff\xff\x00\x00\x00", 13)},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.first);
    write_file(file("bad.gif"), c.second);
    const Decoded d = decode_file(file("bad.gif"));
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.reason.compare(0, 5, "GIF: "), 0) << d.reason;
    EXPECT_EQ(d.reason.find('\n'), std::string::npos);
  }
  write_file(file("bad.gif"), damaged.back().second);
  EXPECT_EQ(decode_file(file("bad.gif")).reason,
            "GIF: decoding the picture takes 17179344900 bytes, above the memory limit of 1073741824 bytes");
  write_file(file("bad.gif"), good.substr(0, image + 14));
  EXPECT_EQ(decode_file(file("bad.gif")).reason, "GIF: the file ends early");
  // A frame that reaches past a small screen grows the canvas, within the
  // limit: 2 GiB of canvas from a 40-byte file is refused at once.
  std::string wide = good.substr(0, 13) + std::string(",\0\0\0\0\xff\xff\xff\x7f\0\x02\x02\x44\x01\0;", 16);
  wide[10] = 0;  // no global table
  write_file(file("bad.gif"), wide);
  EXPECT_EQ(decode_file(file("bad.gif")).reason.compare(0, 35, "GIF: decoding the picture takes 858"), 0);
  // A 10000 x 10000 screen and frame (400 MB of canvas, within the limit)
  // whose data stops after a few bytes: refused in one line, the canvas's
  // rows never reached costing nothing (the peak well under 64 MiB).
  write_file(file("cut-big.gif"), std::string("GIF89a\x10\x27\x10\x27\0\0\0,\0\0\0\0\x10\x27\x10\x27\x80\0\0\0"
                                              "\xff\xff\xff\x02\x02\x44\x01", 33));
  const std::string run = output_of("/usr/bin/time -f 'peak %M' " + std::string(KELVOIMG_CLI_PATH) + " info " +
                                    file("cut-big.gif") + " 2>&1");
  EXPECT_EQ(run.compare(0, run.find('\n') + 1, "kelvoimg: " + file("cut-big.gif") + ": GIF: the file ends early\n"), 0)
      << run;
  const size_t peak = run.find("peak ");
  ASSERT_NE(peak, std::string::npos) << run;
  EXPECT_LT(std::stol(run.substr(peak + 5)), 64 * 1024) << run;
}

// Every frame of a GIF as RGBA (alpha 255 for RGB rows), with its time, as
// the engine's reader gives them; empty after a failure.
struct Frames {
  int width = 0, height = 0, loop_count = -1;
  std::vector<std::vector<unsigned char>> rgba;
  std::vector<int> durations;
};

Frames read_frames(const std::string& path) {
  Frames f;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return f;
  kelvo::engine::Failure failure;
  std::string reason;
  std::unique_ptr<kelvo::engine::FileReader> r = kelvo::engine::open_reader(fd, {}, &failure);
  if (r) {
    f.width = r->width();
    f.height = r->height();
    f.loop_count = r->loop_count();
    do {
      const int c = r->channels();
      std::vector<unsigned char> rows(size_t(f.width) * f.height * c);
      if (!r->read_rows(rows.data(), std::ptrdiff_t(f.width) * c, f.height, &reason)) break;
      std::vector<unsigned char> rgba;
      for (size_t i = 0; i < size_t(f.width) * f.height; ++i) {
        for (int k = 0; k < 3; ++k) rgba.push_back(rows[i * c + k]);
        rgba.push_back(c == 4 ? rows[i * c + 3] : 255);
      }
      f.rgba.push_back(rgba);
      f.durations.push_back(r->duration_ms());
    } while (r->next_picture(&reason));
  }
  close(fd);
  return f;
}

// vips's frames (all of them, one under the other), as RGBA.
std::vector<unsigned char> vips_frames(const std::string& gif, const std::string& scratch) {
  if (sh("vips copy '" + gif + "[n=-1]' '" + scratch + ".png' && /usr/bin/python3 -c \"import sys\n"
         "from PIL import Image\n"
         "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" '" +
         scratch + ".png' '" + scratch + ".rgba'") != 0) {
    return {};
  }
  const std::string rgba = read_file(scratch + ".rgba");
  return std::vector<unsigned char>(rgba.begin(), rgba.end());
}

TEST_F(GifFiles, EveryFrameAsAWholeCanvasWithItsTime) {
  struct Case {
    const char* name;
    std::vector<int> durations;
    int loop_count;  // times played, as vips counts them (0: for ever)
  };
  const std::vector<Case> cases = {
      {"pil-anim.gif", {100, 200, 300}, 0},
      {"im-anim.gif", {100, 100, 100}, 3},
      {"pil-previous.gif", {50, 50, 50}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frames f = read_frames(file(c.name));
    ASSERT_EQ(f.durations, c.durations);
    EXPECT_EQ(f.loop_count, c.loop_count);
    EXPECT_EQ(output_of("vipsheader -f loop " + file(c.name)), std::to_string(c.loop_count) + "\n");
    const std::vector<unsigned char> want = vips_frames(file(c.name), file("ref"));
    ASSERT_EQ(want.size(), f.rgba.size() * f.rgba[0].size());
    for (size_t k = 0; k < f.rgba.size(); ++k) {
      SCOPED_TRACE(k);
      const std::vector<unsigned char> frame(want.begin() + long(k * f.rgba[0].size()),
                                             want.begin() + long((k + 1) * f.rgba[0].size()));
      EXPECT_EQ(first_difference(f.rgba[k], frame), -1);
    }
  }
}

TEST_F(GifFiles, AnAnimationThroughTheProgramKeepsItsFramesTimesAndAlpha) {
  // Pillow's animation through the program into GIF (and WebP, which holds
  // frames too): the frames, their times and the transparent pixels come
  // back; filtering copies alpha through.
  const ToolRun r = run_tool({"filter", "gauss3", file("pil-anim.gif"), file("anim-out.gif")});
  ASSERT_EQ(r.status, 0) << r.err;
  const Frames in = read_frames(file("pil-anim.gif"));
  const Frames out = read_frames(file("anim-out.gif"));
  ASSERT_EQ(out.rgba.size(), 3u);
  EXPECT_EQ(out.durations, in.durations);
  EXPECT_EQ(out.loop_count, 0);
  for (size_t k = 0; k < 3; ++k) {
    for (size_t i = 3; i < in.rgba[k].size(); i += 4) {
      ASSERT_EQ(out.rgba[k][i], in.rgba[k][i]) << "frame " << k << " pixel " << i / 4;
    }
  }
  // Pillow and vips read the same frames.
  EXPECT_EQ(output_of("/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                      "print(im.n_frames, im.info.get('loop'), im.info.get('duration'))\" " + file("anim-out.gif")),
            "3 0 100\n");
  EXPECT_EQ(output_of("vipsheader -f n-pages " + file("anim-out.gif")), "3\n");
  const std::vector<unsigned char> vips = vips_frames(file("anim-out.gif"), file("ref"));
  ASSERT_EQ(vips.size(), 3 * out.rgba[0].size());
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(first_difference(out.rgba[k], std::vector<unsigned char>(
                                                vips.begin() + long(k * out.rgba[0].size()),
                                                vips.begin() + long((k + 1) * out.rgba[0].size()))),
              -1);
  }
  // ImageMagick's three repeats stay three.
  ASSERT_EQ(run_tool({"filter", "gauss3", file("im-anim.gif"), file("im-anim-out.gif")}).status, 0);
  EXPECT_EQ(output_of("exiftool -s -s -s -AnimationIterations " + file("im-anim-out.gif")), "2\n");
  // ImageMagick's comment before every frame comes out once, not joined three times.
  ASSERT_EQ(run_tool({"filter", "gauss3", file("im-commented.gif"), file("im-commented-out.gif")}).status, 0);
  EXPECT_EQ(output_of("/usr/bin/python3 -c \"import sys\nfrom PIL import Image\n"
                      "print(Image.open(sys.argv[1]).info['comment'])\" " + file("im-commented-out.gif")),
            "b'one for all'\n");
  // info lists the frames.
  const ToolRun info = run_tool({"info", file("anim-out.gif")});
  EXPECT_NE(info.out.find("\nframes: 3\nloop count: 0 (for ever)\ncomment: made by Pillow\nframe 0: 23 x 11, RGB and alpha, 100 ms\n"),
            std::string::npos)
      << info.out;
}

// Writes picture p through the engine's GIF writer into path.
bool write_gif(const std::string& path, const Picture& p, const std::string& comment = "") {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  kelvo::engine::WriteOptions options;
  options.format = kelvo::engine::Format::kGif;
  options.metadata.comment = comment;
  std::string reason;
  std::unique_ptr<kelvo::engine::RowWriter> w = kelvo::engine::open_writer(fd, options, &reason);
  const std::vector<unsigned char> rgb = p.rgb();
  const bool ok = w && w->begin(p.width, p.height, &reason) &&
                  w->write_rows(rgb.data(), std::ptrdiff_t(p.width) * 3, p.height, &reason) &&
                  w->finish(&reason);
  close(fd);
  return ok;
}

TEST_F(GifFiles, TheWriterReadBackByGiftopnmPillowAndVips) {
  // At most 256 colours: exactly; more: through giflib's quantiser, close.
  Picture few = pattern(45, 23);
  for (size_t i = 0; i < few.pixels.size(); ++i) few.pixels[i] &= 0xE0;  // 8 levels a channel
  ASSERT_TRUE(write_gif(file("few.gif"), few, std::string(600, 'c') + "\n" + "end"));
  ASSERT_EQ(sh("giftopnm " + file("few.gif") + " > " + file("few.ppm")), 0);
  Picture back;
  ASSERT_TRUE(read_netpbm_rgb(file("few.ppm"), &back));
  EXPECT_EQ(first_difference(back.pixels, few.rgb()), -1);
  int w = 0, h = 0;
  EXPECT_EQ(first_difference(vips_first_frame(file("few.gif"), file("ref"), &w, &h), few.rgb()), -1);
  const std::vector<unsigned char> few_rgb = few.rgb();
  write_file(file("few.rgb"), std::string(few_rgb.begin(), few_rgb.end()));
  EXPECT_EQ(output_of("/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                      "print(im.size, len(im.info['comment']), im.convert('RGB').tobytes() == open(sys.argv[2], 'rb').read())\" '" +
                      file("few.gif") + "' '" + file("few.rgb") + "'"),
            "(45, 23) 604 True\n");
  const Decoded d = decode_file(file("few.gif"));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(first_difference(d.rgb, few.rgb()), -1);
  ASSERT_EQ(d.facts.lines.size(), 1u);
  EXPECT_EQ(d.facts.lines[0], (std::pair<std::string, std::string>("comment", std::string(600, 'c') + " end")));

  const Picture many = pattern(64, 48, 3, 7);
  ASSERT_TRUE(write_gif(file("many.gif"), many));
  ASSERT_EQ(sh("giftopnm " + file("many.gif") + " > " + file("many.ppm")), 0);
  ASSERT_TRUE(read_netpbm_rgb(file("many.ppm"), &back));
  const std::vector<unsigned char> want = many.rgb();
  ASSERT_EQ(back.pixels.size(), want.size());
  double error = 0;
  for (size_t i = 0; i < want.size(); ++i) error += std::abs(int(back.pixels[i]) - int(want[i]));
  EXPECT_LT(error / want.size(), 12.0);
  EXPECT_EQ(decode_file(file("many.gif")).rgb, back.pixels);
  EXPECT_EQ(output_of("giftext " + file("many.gif") + " | grep -c 'Image #'"), "1\n");
}

}  // namespace
}  // namespace kelvo_format_test
