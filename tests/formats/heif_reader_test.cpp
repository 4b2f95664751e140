// HEIC and AVIF files made by heif-enc, avifenc and ImageMagick: lossless ones
// read back exactly, lossy ones as heif-convert (the same libheif) decodes
// them and within a step of avifdec's own conversion; 10-bit files brought
// to 8 bits, grey and alpha as RGB, the file's profile, EXIF and XMP, several
// pictures, damaged files, and files announcing huge pictures.
#include <cstring>

#include "format_support.h"

namespace kelvo_format_test {
namespace {

// The 8-bit RGB of a PNG or other picture that ImageMagick reads (16-bit
// samples scaled with rounding).
bool peer_rgb(const std::string& picture, const std::string& ppm, Picture* p) {
  if (sh("convert " + picture + " -alpha off -depth 8 -type TrueColor " + ppm) != 0) return false;
  return read_netpbm_rgb(ppm, p);
}

class HeifReader : public ::testing::Test {
 protected:
  void SetUp() override {
    rgb_ = pattern(61, 37, 3, 7);
    write_netpbm(dir_.file("in.ppm"), rgb_);
    write_netpbm(dir_.file("in.pam"), pattern(61, 37, 4, 8));
    write_netpbm(dir_.file("grey.pgm"), pattern(61, 37, 1, 9));
    ASSERT_EQ(sh("convert " + dir_.file("in.ppm") + " " + dir_.file("in.png")), 0);
    ASSERT_EQ(sh("convert " + dir_.file("in.pam") + " " + dir_.file("alpha.png")), 0);
    ASSERT_EQ(sh("convert " + dir_.file("grey.pgm") + " " + dir_.file("grey.png")), 0);
    // 16-bit samples, for 10- and 12-bit files.
    ASSERT_EQ(sh("convert " + dir_.file("in.ppm") + " -depth 16 PNG48:" + dir_.file("in16.png")),
              0);
  }
  std::string file(const std::string& name) const { return dir_.file(name); }
  TempDir dir_;
  Picture rgb_;
};

TEST_F(HeifReader, FilesOfOtherProgramsAsTheirDecoders) {
  struct Case {
    const char* name;
    std::string command;  // makes OUT
    const char* peer;     // decodes OUT into REF; empty: the input exactly
    int tolerance;        // against the peer's decode
    std::string format;   // the facts' format line
    std::string maximum;  // and its maximum value
  };
  const std::vector<Case> cases = {
      {"heif-enc lossy", "heif-enc -q 60 PNG -o OUT", "heif-convert OUT REF", 0,
       "HEIF, HEVC, 8-bit RGB", "255"},
      {"heif-enc lossless", "heif-enc -L -p chroma=444 PNG -o OUT", "heif-convert OUT REF", 0,
       "HEIF, HEVC, 8-bit RGB", "255"},
      {"heif-enc alpha", "heif-enc -q 70 ALPHA -o OUT", "heif-convert OUT REF", 0,
       "HEIF, HEVC, 8-bit RGB and alpha", "255"},
      {"heif-enc grey", "heif-enc -q 70 GREY -o OUT", "heif-convert OUT REF", 0,
       "HEIF, HEVC, 8-bit RGB", "255"},
      {"heif-enc 10-bit", "heif-enc -b 10 -q 70 PNG16 -o OUT", "heif-convert OUT REF", 1,
       "HEIF, HEVC, 10-bit RGB", "1023"},
      {"heif-enc AVIF", "heif-enc -A -q 60 PNG -o OUT", "heif-convert OUT REF", 0,
       "AVIF, AV1, 8-bit RGB", "255"},
      {"avifenc lossy", "avifenc -s 9 PNG OUT", "heif-convert OUT REF", 0, "AVIF, AV1, 8-bit RGB",
       "255"},
      {"avifenc lossy, as avifdec", "avifenc -s 9 PNG OUT", "avifdec OUT REF", 2,
       "AVIF, AV1, 8-bit RGB", "255"},
      {"avifenc lossless", "avifenc -s 9 -l PNG OUT", "", 0, "AVIF, AV1, 8-bit RGB", "255"},
      {"avifenc 10-bit", "avifenc -s 9 -d 10 PNG16 OUT", "heif-convert OUT REF", 1,
       "AVIF, AV1, 10-bit RGB", "1023"},
      {"avifenc 12-bit", "avifenc -s 9 -d 12 PNG16 OUT", "heif-convert OUT REF", 1,
       "AVIF, AV1, 12-bit RGB", "4095"},
      {"avifenc alpha", "avifenc -s 9 ALPHA OUT", "heif-convert OUT REF", 0,
       "AVIF, AV1, 8-bit RGB and alpha", "255"},
      {"ImageMagick HEIC", "convert PNG -quality 80 OUT", "heif-convert OUT REF", 0,
       "HEIF, HEVC, 8-bit RGB", "255"},
      {"ImageMagick AVIF", "convert PNG -quality 80 OUT", "heif-convert OUT REF", 0,
       "AVIF, AV1, 8-bit RGB", "255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool avif = c.format.compare(0, 4, "AVIF") == 0;
    const std::string out = file(avif ? "x.avif" : "x.heic");
    const std::vector<std::pair<std::string, std::string>> names = {{"PNG16", file("in16.png")},
                                                                    {"PNG", file("in.png")},
                                                                    {"ALPHA", file("alpha.png")},
                                                                    {"GREY", file("grey.png")},
                                                                    {"OUT", out},
                                                                    {"REF", file("ref.png")}};
    ASSERT_EQ(sh(expand(c.command, names)), 0) << expand(c.command, names);
    std::vector<unsigned char> want = rgb_.pixels;
    if (*c.peer) {
      ASSERT_EQ(sh(expand(c.peer, names)), 0);
      Picture ref;
      ASSERT_TRUE(peer_rgb(file("ref.png"), file("ref.ppm"), &ref));
      want = ref.pixels;
    }
    for (bool through_pipe : {false, true}) {
      const Decoded d = through_pipe ? decode_pipe(out) : decode_file(out);
      ASSERT_TRUE(d.ok) << d.reason;
      EXPECT_EQ(d.width, 61);
      EXPECT_EQ(d.height, 37);
      EXPECT_LE(largest_difference(d.rgb, want), c.tolerance);
      EXPECT_EQ(d.facts.format, c.format);
      EXPECT_EQ(fact(d, "maximum value"), c.maximum);
    }
  }
}

// The profile, EXIF and XMP that exiftool put into the JPEG heif-enc read,
// byte for byte as exiftool finds them in the HEIC; AVIF's colour given as
// code points.
TEST_F(HeifReader, ProfileExifXmpAndColourCodePoints) {
  ASSERT_EQ(sh("convert " + file("in.ppm") + " -quality 95 " + file("in.jpg")), 0);
  ASSERT_EQ(sh("/usr/bin/python3 -c \"from PIL import ImageCms; open('" + file("s.icc") +
               "', 'wb').write(ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB'))"
               ".tobytes())\""),
            0);
  ASSERT_EQ(sh("exiftool -q -overwrite_original -Make=KelvoCam -GPSLatitude=48.85 "
               "-GPSLongitude=2.35 -GPSLongitudeRef=E -GPSLatitudeRef=N '-XMP-dc:Title=Harbour' "
               "'-ICC_Profile<=" +
               file("s.icc") + "' " + file("in.jpg")),
            0);
  ASSERT_EQ(sh("heif-enc -q 80 " + file("in.jpg") + " -o " + file("m.heic")), 0);
  const Decoded d = decode_file(file("m.heic"));
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_NE(fact(d, "exif").find("with GPS"), std::string::npos) << fact(d, "exif");
  const kelvo::engine::Metadata m = metadata_of(file("m.heic"));
  ASSERT_EQ(sh("exiftool -b -XMP " + file("m.heic") + " > " + file("m.xmp")), 0);
  ASSERT_EQ(sh("exiftool -b -EXIF " + file("m.heic") + " > " + file("m.exif")), 0);
  EXPECT_EQ(m.icc, read_file(file("s.icc")));
  EXPECT_EQ(m.xmp, read_file(file("m.xmp")));
  EXPECT_EQ(m.exif, read_file(file("m.exif")));
  EXPECT_NE(m.xmp.find("Harbour"), std::string::npos);

  ASSERT_EQ(sh("avifenc -s 9 --cicp 9/16/9 " + file("in.png") + " " + file("c.avif")), 0);
  const Decoded c = decode_file(file("c.avif"));
  ASSERT_TRUE(c.ok) << c.reason;
  EXPECT_EQ(fact(c, "nclx"),
            "primaries 9 (BT.2020), transfer 16 (PQ), matrix 9 (BT.2020 non-constant), full range");
}

// heif-enc with several inputs writes several top-level pictures: each is a
// page, the primary (first) one first.
TEST_F(HeifReader, SeveralPicturesArePages) {
  write_netpbm(file("small.ppm"), pattern(20, 10, 3, 3));
  ASSERT_EQ(sh("convert " + file("small.ppm") + " " + file("small.png")), 0);
  ASSERT_EQ(
      sh("heif-enc -q 60 " + file("in.png") + " " + file("small.png") + " -o " + file("two.heic")),
      0);
  ASSERT_EQ(sh("heif-convert " + file("two.heic") + " " + file("page.png")), 0);
  const int fd = open(file("two.heic").c_str(), O_RDONLY | O_CLOEXEC);
  std::string reason;
  std::unique_ptr<kelvo::engine::FileReader> reader =
      kelvo::engine::open_reader(fd, kelvo::engine::ReadOptions(), &reason);
  ASSERT_NE(reader, nullptr) << reason;
  EXPECT_EQ(reader->pictures(), kelvo::engine::Pictures::kPages);
  EXPECT_EQ(reader->picture_count(), 2);
  EXPECT_EQ(reader->width(), 61);
  std::vector<unsigned char> rows(size_t{61} * 37 * 3);
  ASSERT_TRUE(reader->read_rows(rows.data(), 61 * 3, 37, &reason)) << reason;
  Picture ref;
  ASSERT_TRUE(peer_rgb(file("page-1.png"), file("page.ppm"), &ref));
  EXPECT_EQ(first_difference(rows, ref.pixels), -1);
  ASSERT_TRUE(reader->next_picture(&reason)) << reason;
  EXPECT_EQ(reader->width(), 20);
  EXPECT_EQ(reader->height(), 10);
  rows.assign(size_t{20} * 10 * 3, 0);
  ASSERT_TRUE(reader->read_rows(rows.data(), 20 * 3, 10, &reason)) << reason;
  ASSERT_TRUE(peer_rgb(file("page-2.png"), file("page.ppm"), &ref));
  EXPECT_EQ(first_difference(rows, ref.pixels), -1);
  EXPECT_FALSE(reader->next_picture(&reason));
  EXPECT_EQ(reason, "");
  reader.reset();
  close(fd);
}

// Alpha comes as the fourth channel, as heif-convert writes it.
TEST_F(HeifReader, AlphaAsTheirDecodersGiveIt) {
  for (const char* make : {"heif-enc -q 70 ALPHA -o OUT.heic", "avifenc -s 9 -l ALPHA OUT.avif"}) {
    SCOPED_TRACE(make);
    const std::string out = file(std::strstr(make, "avif") ? "a.avif" : "a.heic");
    ASSERT_EQ(sh(expand(make, {{"ALPHA", file("alpha.png")}, {"OUT", file("a")}})), 0);
    ASSERT_EQ(sh("heif-convert " + out + " " + file("ref.png") + " && convert " + file("ref.png") +
                 " -depth 8 RGBA:" + file("ref.rgba")),
              0);
    const Decoded d = decode_file(out);
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.channels, kelvo::engine::kRgba);
    const std::string ref = read_file(file("ref.rgba"));
    EXPECT_EQ(first_difference(d.pixels, std::vector<unsigned char>(ref.begin(), ref.end())), -1);
  }
}

// A monochrome AV1 picture is grey, with its alpha; a grey HEVC one (which
// libheif gives only as colour) RGB of three equal channels.
TEST_F(HeifReader, GreyAv1AsGrey) {
  const Picture grey = pattern(61, 37, 1, 9);
  std::vector<unsigned char> grey_alpha;
  const Picture rgba = pattern(61, 37, 4, 8);
  for (size_t i = 0; i < grey.pixels.size(); ++i) {
    grey_alpha.push_back(grey.pixels[i]);
    grey_alpha.push_back(rgba.pixels[4 * i + 3]);
  }
  ASSERT_EQ(sh("/usr/bin/python3 -c \"from PIL import Image; g = Image.open('" + file("grey.png") +
               "').convert('L'); a = Image.open('" + file("alpha.png") +
               "').getchannel('A'); Image.merge('LA', (g, a)).save('" + file("la.png") + "')\""),
            0);
  struct Case {
    const char* make;
    int channels;
    const std::vector<unsigned char>* want;
  };
  for (const Case& c :
       {Case{"avifenc -s 9 -l --yuv 400 GREY OUT", kelvo::engine::kGrey, &grey.pixels},
        Case{"avifenc -s 9 -l --yuv 400 LA OUT", kelvo::engine::kGreyAlpha, &grey_alpha}}) {
    SCOPED_TRACE(c.make);
    const std::string cmd = expand(
        c.make, {{"GREY", file("grey.png")}, {"LA", file("la.png")}, {"OUT", file("g.avif")}});
    ASSERT_EQ(sh(cmd), 0) << cmd;
    const Decoded d = decode_file(file("g.avif"));
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.channels, c.channels);
    EXPECT_EQ(first_difference(d.pixels, *c.want), -1);
    EXPECT_EQ(d.facts.format, c.channels == kelvo::engine::kGrey
                                  ? "AVIF, AV1, 8-bit grey"
                                  : "AVIF, AV1, 8-bit grey and alpha");
  }
  ASSERT_EQ(sh("heif-enc -L -p chroma=444 " + file("grey.png") + " -o " + file("g.heic")), 0);
  const Decoded d = decode_file(file("g.heic"));
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_EQ(d.channels, kelvo::engine::kRgb);
}

// Cut and damaged files fail with one reason naming the format; a picture
// whose ispe announces 16000 x 16000 fails from its header.
TEST_F(HeifReader, DamagedAndHugeFilesFailWithTheirFormatsName) {
  ASSERT_EQ(sh("heif-enc -q 60 " + file("in.png") + " -o " + file("x.heic")), 0);
  ASSERT_EQ(sh("avifenc -s 9 " + file("in.png") + " " + file("x.avif")), 0);
  for (const char* name : {"x.heic", "x.avif"}) {
    SCOPED_TRACE(name);
    const std::string bytes = read_file(file(name));
    const std::string format = std::strstr(name, "avif") ? "AVIF: " : "HEIF: ";
    write_file(file("cut"), bytes.substr(0, bytes.size() / 2));
    Decoded d = decode_file(file("cut"));
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.reason.compare(0, 6, format), 0) << d.reason;
    EXPECT_EQ(d.reason.find('\n'), std::string::npos);
    // The ftyp box alone.
    write_file(file("cut"), bytes.substr(0, 40));
    d = decode_file(file("cut"));
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.reason.compare(0, 6, format), 0) << d.reason;
    // ispe: version and flags, then width and height.
    // Every picture's: heif-enc codes a tile and crops it in a grid.
    std::string huge = bytes;
    size_t ispe = huge.find("ispe");
    ASSERT_NE(ispe, std::string::npos);
    for (; ispe != std::string::npos; ispe = huge.find("ispe", ispe + 4)) {
      for (size_t at : {ispe + 8, ispe + 12}) {
        huge[at] = 0;
        huge[at + 1] = 0;
        huge[at + 2] = char(16000 >> 8);
        huge[at + 3] = char(16000 & 255);
      }
    }
    write_file(file("huge"), huge);
    d = decode_file(file("huge"));
    EXPECT_FALSE(d.ok);
    const uint64_t takes = 2 * uint64_t(huge.size()) + uint64_t{16000} * 16000 * 16;
    EXPECT_EQ(d.reason, format + "decoding the picture takes " + std::to_string(takes) +
                            " bytes, above the memory limit of 1073741824 bytes");
  }
}

// libde265 and dav1d decode at the size their streams announce (HEVC's
// sequence parameter set, AV1's sequence header), whatever the file's ispe
// says: files of heif-enc (HEVC, and AV1 with the sequence header in av1C
// too) and avifenc (in the picture's data only) whose every ispe is patched
// to 16 x 16 are counted at the stream's 640 x 480, their alpha pictures'
// too, and refused under a limit the ispe alone would pass.
TEST_F(HeifReader, MemoryCountedAtTheSizeTheStreamAnnounces) {
  write_netpbm(file("large.ppm"), pattern(640, 480, 3, 3));
  write_netpbm(file("large.pam"), pattern(640, 480, 4, 4));
  ASSERT_EQ(sh("convert " + file("large.ppm") + " " + file("large.png") + " && convert " +
               file("large.pam") + " " + file("large-alpha.png")),
            0);
  struct Case {
    const char* name;
    const char* command;  // IN and OUT replaced
    bool alpha;
  };
  for (const Case& c : {Case{"x.heic", "heif-enc -q 50 IN -o OUT", false},
                        Case{"a.heic", "heif-enc -q 50 IN -o OUT", true},
                        Case{"x.avif", "heif-enc -A -q 50 IN -o OUT", false},
                        Case{"y.avif", "avifenc -s 9 IN OUT", false},
                        Case{"a.avif", "avifenc -s 9 IN OUT", true}}) {
    SCOPED_TRACE(c.name);
    std::string command = c.command;
    command.replace(command.find("IN"), 2, file(c.alpha ? "large-alpha.png" : "large.png"));
    command.replace(command.find("OUT"), 3, file(c.name));
    ASSERT_EQ(sh(command + " >/dev/null"), 0);
    std::string bytes = read_file(file(c.name));
    int patched = 0;
    for (size_t at = bytes.find("ispe"); at != std::string::npos; at = bytes.find("ispe", at + 4)) {
      for (size_t side : {at + 8, at + 12}) {
        bytes.replace(side, 4, std::string("\0\0\0\x10", 4));
      }
      ++patched;
    }
    ASSERT_GE(patched, 1);  // avifenc shares one between a picture and its alpha
    write_file(file("patched"), bytes);
    const uint64_t limit = 1 << 20;
    const Decoded d = decode_file(file("patched"), memory_limit(limit));
    EXPECT_FALSE(d.ok);
    const std::string format = std::strstr(c.name, "avif") ? "AVIF: " : "HEIF: ";
    const uint64_t takes = 2 * uint64_t(bytes.size()) + uint64_t{640} * 480 * (c.alpha ? 20 : 16);
    EXPECT_EQ(d.reason, format + "decoding the picture takes " + std::to_string(takes) +
                            " bytes, above the memory limit of " + std::to_string(limit) +
                            " bytes (--memory-limit raises it)");
    // As much as the file as written, whose ispe is right, is counted at.
    EXPECT_EQ(decode_file(file(c.name), memory_limit(limit)).reason, d.reason);
  }
}

}  // namespace
}  // namespace kelvo_format_test
