// What camera and phone photos carry beyond the common blocks, through the
// program: the EXIF resolution beside a JFIF header of no unit, IPTC,
// maker notes whose values lie past the thumbnail's directory, GPS
// directories with and without a position, blocks above 8 MiB, a profile
// of 132 bytes, and blocks that follow a PNG's picture data. Inputs are made
// at test time by Pillow, exiftool and ImageMagick; results are read back
// by exiftool, Pillow and the tool.
#include <cctype>
#include <map>

#include "format_support.h"
#include "support/command_output.h"

namespace kelvo_format_test {
namespace {

std::string output_of(const std::string& command) { return kelvo_test::command_output(command); }

// nikon.jpg: big-endian EXIF whose Nikon maker note (its own TIFF header,
// offsets from there) has a value that lies past IFD1's directory, before
// the thumbnail, as Nikon's cameras lay NEFBitDepth out; the tags exiftool
// requires are there, so that the input validates. dpi.jpg: a JFIF header
// of no unit (1:1) and 240 dpi in EXIF. tiny.tif: a sound profile of 132
// bytes (no tags); tiny.png the same from Pillow. big.tif: an XMP packet,
// a comment and a profile of 9 MiB each.
const char kMakeInputs[] = R"PY(
import struct, sys
from PIL import Image
d = sys.argv[1]
def ifd(entries, nxt):
    b = struct.pack('>H', len(entries))
    for tag, typ, count, val in sorted(entries):
        b += struct.pack('>HHI', tag, typ, count) + val
    return b + struct.pack('>I', nxt)
def short(v): return struct.pack('>HH', v, 0)
def long_(v): return struct.pack('>I', v)
Image.new('RGB', (16, 16), (10, 200, 30)).save(d + '/thumb.jpg', quality=50)
thumb = open(d + '/thumb.jpg', 'rb').read()
make = b'NIKON CORPORATION\0'
ifd0_n, exif_n = 8, 7
ifd0_at = 8
make_at = ifd0_at + 2 + 12 * ifd0_n + 4
res_at = make_at + len(make)          # two RATIONALs
exif_at = res_at + 16
mn_at = exif_at + 2 + 12 * exif_n + 4
mn_len = 10 + 8 + 2 + 2 * 12 + 4 + 4
ifd1_n = 6
ifd1_at = mn_at + mn_len
ifd1_res = ifd1_at + 2 + 12 * ifd1_n + 4
extra_at = ifd1_res + 16
extra = struct.pack('>HHHH', 14, 12, 14, 0)
thumb_at = extra_at + len(extra)
inner = mn_at + 10
mn = b'Nikon\0\x02\x10\0\0MM\0*' + long_(8)
mn += ifd([(0x0001, 7, 4, b'0210'), (0x0e22, 3, 4, long_(extra_at - inner))], 0) + b'\0\0\0\0'
assert len(mn) == mn_len
res = struct.pack('>IIII', 300, 1, 300, 1)
blk = b'MM\0*' + long_(ifd0_at)
blk += ifd([(0x010F, 2, len(make), long_(make_at)), (0x0112, 3, 1, short(1)),
            (0x011A, 5, 1, long_(res_at)), (0x011B, 5, 1, long_(res_at + 8)),
            (0x0128, 3, 1, short(2)), (0x0213, 3, 1, short(1)),
            (0x8769, 4, 1, long_(exif_at)), (0x0131, 2, 4, b'cam\0')], ifd1_at)
blk += make + res
blk += ifd([(0x9000, 7, 4, b'0231'), (0x9101, 7, 4, b'\1\2\3\0'), (0xA000, 7, 4, b'0100'),
            (0xA001, 3, 1, short(1)), (0xA002, 4, 1, long_(64)), (0xA003, 4, 1, long_(48)),
            (0x927C, 7, mn_len, long_(mn_at))], 0)
blk += mn
blk += ifd([(0x0103, 3, 1, short(6)), (0x011A, 5, 1, long_(ifd1_res)),
            (0x011B, 5, 1, long_(ifd1_res + 8)), (0x0128, 3, 1, short(2)),
            (0x0201, 4, 1, long_(thumb_at)), (0x0202, 4, 1, long_(len(thumb)))], 0)
blk += struct.pack('>IIII', 72, 1, 72, 1) + extra + thumb
im = Image.new('RGB', (64, 48))
im.putdata([((x * 5) % 256, (y * 7) % 256, (x + y) % 256) for y in range(48) for x in range(64)])
im.save(d + '/nikon.jpg', quality=90, exif=b'Exif\0\0' + blk)
im.save(d + '/plain.jpg', quality=90)
dpi = b'MM\0*' + long_(8) + ifd([(0x011A, 5, 1, long_(8 + 2 + 36 + 4)), (0x011B, 5, 1, long_(8 + 2 + 36 + 4 + 8)),
                                 (0x0128, 3, 1, short(2))], 0) + struct.pack('>IIII', 240, 1, 240, 1)
im.save(d + '/dpi.jpg', quality=90, exif=b'Exif\0\0' + dpi)
p = bytearray(132)
p[8] = 2
p[12:16] = b'mntr'; p[16:20] = b'RGB '; p[20:24] = b'XYZ '; p[36:40] = b'acsp'
struct.pack_into('>I', p, 0, 132)
open(d + '/tiny.icc', 'wb').write(p)
im.save(d + '/tiny.tif', icc_profile=bytes(p))
im.save(d + '/tiny.png', icc_profile=bytes(p))
big = bytearray(p)
blob = bytes((i * 7) % 251 for i in range(9 << 20))
struct.pack_into('>I', big, 128, 1)
big += struct.pack('>4sII', b'kelv', 144, len(blob)) + blob
struct.pack_into('>I', big, 0, len(big))
open(d + '/big.icc', 'wb').write(big)
xmp = (b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
       b'<rdf:Description xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:source>' + b'x' * (9 << 20) +
       b'</dc:source></rdf:Description></rdf:RDF></x:xmpmeta>')
open(d + '/big.xmp', 'wb').write(xmp)
im.save(d + '/big.tif', icc_profile=bytes(big), tiffinfo={700: xmp, 270: 'c' * (9 << 20)})
)PY";

class ToolPhotoMetadata : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    write_file(dir_->file("make.py"), kMakeInputs);
    ASSERT_EQ(sh("/usr/bin/python3 " + dir_->file("make.py") + " " + dir_->path()), 0);
    const std::string d = dir_->path() + "/";
    // IPTC with a Photoshop thumbnail beside it; GPS with and without a
    // position.
    ASSERT_EQ(sh("cp " + d + "plain.jpg " + d + "iptc.jpg && exiftool -q -overwrite_original"
                 " '-IPTC:Caption-Abstract=A pier at dawn' -IPTC:Keywords=sea -IPTC:Keywords=pier"
                 " '-PhotoshopThumbnail<=" + d + "thumb.jpg' " + d + "iptc.jpg"), 0);
    ASSERT_EQ(sh("cp " + d + "plain.jpg " + d + "nofix.jpg && exiftool -q -overwrite_original"
                 " -GPSVersionID=2.3.0.0 -GPSAltitude=0 " + d + "nofix.jpg"), 0);
    ASSERT_EQ(sh("cp " + d + "plain.jpg " + d + "fix.jpg && exiftool -q -overwrite_original"
                 " -GPSLatitude=48.8566 -GPSLatitudeRef=N -GPSLongitude=2.3522 -GPSLongitudeRef=E " +
                 d + "fix.jpg"), 0);
    // ImageMagick puts the EXIF block after the picture data.
    ASSERT_EQ(sh("convert " + d + "dpi.jpg " + d + "trailing.png"), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }
  static std::string info(const std::string& name) {
    const ToolRun r = run_tool({"info", file(name)});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  static TempDir* dir_;
};

TempDir* ToolPhotoMetadata::dir_ = nullptr;

// exiftool's verdict and its warnings, one a line ("OK" alone: none).
std::string warnings(const std::string& path) {
  return output_of("exiftool -q -q -validate -warning -a -s -s -s '" + path + "' 2>&1");
}

TEST_F(ToolPhotoMetadata, MakerNoteValuesPastTheThumbnailsDirectorySurvive) {
  EXPECT_EQ(warnings(file("nikon.jpg")), "OK\n");
  for (const char* ext : {"jpg", "png", "webp"}) {
    SCOPED_TRACE(ext);
    const std::string out = file(std::string("nikon-out.") + ext);
    const ToolRun r = run_tool({"filter", "gauss3", file("nikon.jpg"), out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(output_of("exiftool -s -s -s -n -NEFBitDepth -Make '" + out + "'"),
              "14 12 14 0\nNIKON CORPORATION\n");
    // The thumbnail is gone, and nothing is warned of.
    EXPECT_EQ(output_of("exiftool -s -s -s -ThumbnailImage '" + out + "'"), "");
    EXPECT_EQ(warnings(out), "OK\n");
  }
}

TEST_F(ToolPhotoMetadata, TheExifResolutionStandsInForAJfifHeaderOfNoUnit) {
  EXPECT_NE(info("dpi.jpg").find("\nresolution: 240 x 240 per inch\n"), std::string::npos);
  EXPECT_EQ(info("plain.jpg").find("resolution:"), std::string::npos);
  for (const char* ext : {"jpg", "png", "tif"}) {
    const std::string out = file(std::string("dpi-out.") + ext);
    ASSERT_EQ(run_tool({"filter", "gauss3", file("dpi.jpg"), out}).status, 0);
  }
  EXPECT_EQ(output_of("exiftool -s -s -s -JFIF:ResolutionUnit -JFIF:XResolution -JFIF:YResolution '" +
                      file("dpi-out.jpg") + "'"),
            "inches\n240\n240\n");
  EXPECT_EQ(output_of("exiftool -s -s -s -PNG:PixelsPerUnitX -PNG:PixelUnits '" + file("dpi-out.png") + "'"),
            "9449\nmeters\n");
  EXPECT_EQ(output_of("exiftool -s -s -s -IFD0:XResolution -IFD0:ResolutionUnit '" + file("dpi-out.tif") + "'"),
            "240\ninches\n");
  // Pillow reads it from every output.
  EXPECT_EQ(output_of("/usr/bin/python3 -c \"import sys; from PIL import Image\n"
                      "for f in sys.argv[1:]: print(round(Image.open(f).info['dpi'][0]))\" '" +
                      file("dpi-out.png") + "' '" + file("dpi-out.tif") + "' '" + file("dpi-out.jpg") + "'"),
            "240\n240\n240\n");
}

TEST_F(ToolPhotoMetadata, IptcGoesToJpegAndTiffWithoutItsThumbnail) {
  EXPECT_NE(info("iptc.jpg").find("\niptc: "), std::string::npos);
  for (const char* ext : {"jpg", "tif"}) {
    SCOPED_TRACE(ext);
    const std::string out = file(std::string("iptc-out.") + ext);
    ASSERT_EQ(run_tool({"filter", "gauss3", file("iptc.jpg"), out}).status, 0);
    EXPECT_EQ(output_of("exiftool -s -s -s -IPTC:Caption-Abstract -IPTC:Keywords -PhotoshopThumbnail '" + out + "'"),
              "A pier at dawn\nsea, pier\n");
    EXPECT_NE(info(std::string("iptc-out.") + ext).find("\niptc: "), std::string::npos);
  }
  // And back from TIFF to JPEG; --strip drops it.
  ASSERT_EQ(run_tool({"filter", "gauss3", file("iptc-out.tif"), file("iptc-back.jpg")}).status, 0);
  EXPECT_EQ(output_of("exiftool -s -s -s -IPTC:Keywords '" + file("iptc-back.jpg") + "'"), "sea, pier\n");
  // ImageMagick's PNG keeps it as hexadecimal text ("Raw profile type
  // 8bim"), which is read as the block it holds.
  ASSERT_EQ(sh("convert " + file("iptc.jpg") + " " + file("iptc-im.png")), 0);
  ASSERT_EQ(run_tool({"filter", "gauss3", file("iptc-im.png"), file("iptc-im.jpg")}).status, 0);
  EXPECT_EQ(output_of("exiftool -s -s -s -IPTC:Keywords -PhotoshopThumbnail '" + file("iptc-im.jpg") + "'"),
            "sea, pier\n");
  ASSERT_EQ(run_tool({"filter", "gauss3", file("iptc.jpg"), file("iptc-strip.jpg"), "--strip"}).status, 0);
  EXPECT_EQ(output_of("exiftool -s -s -s -IPTC:all '" + file("iptc-strip.jpg") + "'"), "");
}

TEST_F(ToolPhotoMetadata, WithGpsOnlyForAPosition) {
  EXPECT_NE(info("fix.jpg").find(" bytes, with GPS\n"), std::string::npos);
  const std::string nofix = info("nofix.jpg");
  EXPECT_NE(nofix.find("\nexif: "), std::string::npos);
  EXPECT_EQ(nofix.find("with GPS"), std::string::npos);
}

TEST_F(ToolPhotoMetadata, BlocksAbove8MiBGoThroughPngAndJpegSaysWhatItDrops) {
  ASSERT_EQ(run_tool({"filter", "gauss3", file("big.tif"), file("big.png")}).status, 0);
  const std::string xmp = read_file(file("big.xmp"));
  const std::string icc = read_file(file("big.icc"));
  const std::string lines = info("big.png");
  EXPECT_NE(lines.find("\nxmp: " + std::to_string(xmp.size()) + " bytes\n"), std::string::npos);
  EXPECT_NE(lines.find("\nicc profile: " + std::to_string(icc.size()) + " bytes\n"), std::string::npos);
  EXPECT_NE(lines.find("\ncomment: Comment: ccc"), std::string::npos);
  // PNG to PNG again, and exiftool gives the profile byte for byte (Pillow
  // refuses PNG text and profiles above its own limit).
  ASSERT_EQ(run_tool({"filter", "gauss3", file("big.png"), file("big2.png")}).status, 0);
  EXPECT_TRUE(output_of("exiftool -b -ICC_Profile '" + file("big2.png") + "'") == icc);
  // One JPEG marker holds no 9 MiB XMP: dropped, and said under -v only.
  const ToolRun quiet = run_tool({"filter", "gauss3", file("big.png"), file("big.jpg")});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  const ToolRun verbose = run_tool({"-v", "filter", "gauss3", file("big.png"), file("big.jpg")});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_EQ(verbose.err, "kelvoimg: " + file("big.jpg") + ": JPEG: the XMP packet of " +
                             std::to_string(xmp.size()) + " bytes passes one JPEG marker: not written\n");
  // An EXIF block of 9 MiB (a PNG's eXIf from Pillow) goes to PNG whole;
  // JPEG, whose one marker cannot hold it, keeps its orientation and says so.
  ASSERT_EQ(sh("/usr/bin/python3 -c \"import struct, sys; from PIL import Image\n"
               "big = bytes(i % 251 for i in range(9 << 20))\n"
               "exif = b'II*\\0' + struct.pack('<IH', 8, 2) + struct.pack('<HHIHH', 0x0112, 3, 1, 6, 0)"
               " + struct.pack('<HHII', 0xC4A5, 7, len(big), 8 + 2 + 24 + 4) + struct.pack('<I', 0) + big\n"
               "Image.new('RGB', (8, 8)).save(sys.argv[1], exif=exif)\" " + file("big-exif.png")), 0);
  const std::string exif_line = "\nexif: " + std::to_string(8 + 2 + 24 + 4 + (9 << 20)) + " bytes\n";
  ASSERT_NE(info("big-exif.png").find(exif_line), std::string::npos);
  ASSERT_EQ(run_tool({"filter", "gauss3", file("big-exif.png"), file("big-exif-out.png")}).status, 0);
  EXPECT_NE(info("big-exif-out.png").find(exif_line), std::string::npos);
  const ToolRun exif_jpeg = run_tool({"-v", "filter", "gauss3", file("big-exif.png"), file("big-exif.jpg")});
  EXPECT_EQ(exif_jpeg.err, "kelvoimg: " + file("big-exif.jpg") + ": JPEG: the EXIF block of " +
                               std::to_string(8 + 2 + 24 + 4 + (9 << 20)) +
                               " bytes passes one JPEG marker: not written\n");
  EXPECT_EQ(output_of("exiftool -n -s -s -s -Orientation '" + file("big-exif.jpg") + "'"), "6\n");
  // A comment past the bound of every block (17 MiB of TIFF description) is
  // dropped as it is read, so that no writer writes what its reader refuses.
  ASSERT_EQ(sh("/usr/bin/python3 -c \"import sys; from PIL import Image; "
               "Image.new('RGB', (8, 8)).save(sys.argv[1], tiffinfo={270: 'd' * (17 << 20)})\" " +
               file("huge-description.tif")), 0);
  for (const char* out : {"huge-description.png", "huge-description.jpg"}) {
    ASSERT_EQ(run_tool({"filter", "gauss3", file("huge-description.tif"), file(out)}).status, 0);
    EXPECT_EQ(info(out).find("comment"), std::string::npos);
  }
  // The comment, split over many COM markers, is read back whole.
  const ToolRun back = run_tool({"filter", "gauss3", file("big.jpg"), file("big-back.tif")});
  ASSERT_EQ(back.status, 0);
  EXPECT_EQ(output_of("exiftool -s -s -s -b -ImageDescription '" + file("big-back.tif") + "' | wc -c"),
            std::to_string(9 << 20) + "\n");
}

TEST_F(ToolPhotoMetadata, AProfileOf132BytesIsKeptInPng) {
  const std::string tiny = read_file(file("tiny.icc"));
  EXPECT_NE(info("tiny.png").find("\nicc profile: 132 bytes\n"), std::string::npos);
  for (const char* in : {"tiny.tif", "tiny.png"}) {
    SCOPED_TRACE(in);
    ASSERT_EQ(run_tool({"filter", "gauss3", file(in), file("tiny-out.png")}).status, 0);
    EXPECT_NE(info("tiny-out.png").find("\nicc profile: 132 bytes\n"), std::string::npos);
    EXPECT_EQ(output_of("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                        "print(len(Image.open(sys.argv[1]).info['icc_profile']))\" '" +
                        file("tiny-out.png") + "'"),
              "132\n");
    // libpng itself takes it (ImageMagick reads PNG through libpng).
    EXPECT_EQ(output_of("convert '" + file("tiny-out.png") + "' icc:- 2>/dev/null | wc -c"), "132\n");
  }
}

TEST_F(ToolPhotoMetadata, BlocksAfterThePictureDataReachTheWriters) {
  const std::string layout = output_of("pngcheck -v '" + file("trailing.png") + "' | grep -o 'chunk [A-Za-z]*'");
  ASSERT_LT(layout.find("IDAT"), layout.find("eXIf"));
  for (const char* ext : {"jpg", "png", "webp"}) {
    SCOPED_TRACE(ext);
    const std::string out = file(std::string("trailing-out.") + ext);
    ASSERT_EQ(run_tool({"filter", "gauss3", file("trailing.png"), out}).status, 0);
    EXPECT_EQ(output_of("exiftool -s -s -s -IFD0:XResolution '" + out + "'"), "240\n");
  }
  // In PNG the block now comes before the picture data.
  const std::string out = output_of("pngcheck -v '" + file("trailing-out.png") + "' | grep -o 'chunk [A-Za-z]*'");
  EXPECT_LT(out.find("eXIf"), out.find("IDAT"));
  // The file's tail leads back to the picture data in one read; where it
  // does not (a chunk longer than the tail read, bytes after IEND), the
  // chunks are walked from the picture data on.
  const char kAddXmp[] = R"PY(
import struct, sys, zlib
src, out, junk = sys.argv[1], sys.argv[2], sys.argv[3] == '1'
b = open(src, 'rb').read()
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
note = chunk(b'tEXt', b'Note\0' + b'n' * 100000)
xmp = chunk(b'iTXt', b'XML:com.adobe.xmp\0\0\0\0\0<x:xmpmeta xmlns:x="adobe:ns:meta/"/>')
end = b.rindex(b'IEND') - 4
open(out, 'wb').write(b[:end] + note + xmp + b[end:] + (b'trailing bytes' if junk else b''))
)PY";
  write_file(file("add_xmp.py"), kAddXmp);
  for (const char* junk : {"0", "1"}) {
    SCOPED_TRACE(junk);
    ASSERT_EQ(sh("/usr/bin/python3 " + file("add_xmp.py") + " " + file("trailing.png") + " " +
                 file("trailing-xmp.png") + " " + junk), 0);
    ASSERT_EQ(run_tool({"filter", "gauss3", file("trailing-xmp.png"), file("trailing-xmp.jpg")}).status, 0);
    EXPECT_EQ(output_of("exiftool -s -s -s -IFD0:XResolution '" + file("trailing-xmp.jpg") + "'"), "240\n");
    EXPECT_EQ(output_of("exiftool -b -XMP '" + file("trailing-xmp.jpg") + "'"),
              "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
  }
}

// The raster of a P6 file (after its header's four fields).
std::string raster_of(const std::string& ppm) {
  size_t at = 0;
  for (int field = 0; field < 4; ++field) {
    for (;;) {
      while (at < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[at]))) ++at;
      if (at < ppm.size() && ppm[at] == '#') {
        at = ppm.find('\n', at);
      } else {
        break;
      }
    }
    while (at < ppm.size() && !std::isspace(static_cast<unsigned char>(ppm[at]))) ++at;
  }
  return ppm.substr(at + 1);
}

TEST_F(ToolPhotoMetadata, AutoOrientTurnsThePixelsUprightForAllEightOrientations) {
  // A TIFF of 7 x 5 with each orientation; ImageMagick's -auto-orient makes
  // the upright reference, which the same operation then runs on. The
  // derivative's corners are the upright picture's.
  write_netpbm(file("side.ppm"), pattern(7, 5));
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    const std::string in = file("side" + std::to_string(o) + ".tif");
    ASSERT_EQ(sh("convert " + file("side.ppm") + " " + in + " && exiftool -q -overwrite_original -n -Orientation=" +
                 std::to_string(o) + " " + in + " && convert " + in + " -auto-orient " + file("upright.ppm")), 0);
    for (const std::vector<std::string>& op :
         {std::vector<std::string>{"filter", "sobel-h"}, {"deriv", "dx", "--from", "1,1", "--to", "3,2"}}) {
      std::vector<std::string> ref = op, got = op;
      ref.insert(ref.end(), {file("upright.ppm"), file("ref.ppm")});
      got.insert(got.end(), {in, file("got.ppm"), "--auto-orient"});
      ASSERT_EQ(run_tool(ref).status, 0);
      ASSERT_EQ(run_tool(got).status, 0);
      EXPECT_EQ(raster_of(read_file(file("got.ppm"))), raster_of(read_file(file("ref.ppm"))));
      // Through a temporary file where the memory limit is too small.
      got.insert(got.end(), {"--memory-limit", "64"});
      ASSERT_EQ(run_tool(got).status, 0);
      EXPECT_EQ(raster_of(read_file(file("got.ppm"))), raster_of(read_file(file("ref.ppm"))));
    }
    // The output says it is upright.
    ASSERT_EQ(run_tool({"filter", "gauss3", in, file("up.tif"), "--auto-orient"}).status, 0);
    EXPECT_EQ(output_of("exiftool -n -s -s -s -Orientation '" + file("up.tif") + "'"), "1\n");
  }
  // A phone's JPEG: its EXIF block keeps everything, with orientation 1;
  // without --auto-orient the orientation stays.
  ASSERT_EQ(sh("cp " + file("nikon.jpg") + " " + file("phone.jpg") + " && exiftool -q -overwrite_original -n"
               " -Orientation=6 " + file("phone.jpg")), 0);
  for (const char* ext : {"jpg", "png", "webp"}) {
    SCOPED_TRACE(ext);
    const std::string out = file(std::string("phone-up.") + ext);
    ASSERT_EQ(run_tool({"filter", "gauss3", file("phone.jpg"), out, "--auto-orient"}).status, 0);
    EXPECT_EQ(output_of("exiftool -n -s -s -s -Orientation -Make -ImageSize '" + out + "'"),
              "1\nNIKON CORPORATION\n48 64\n");
  }
  ASSERT_EQ(run_tool({"filter", "gauss3", file("phone.jpg"), file("phone-side.jpg")}).status, 0);
  EXPECT_EQ(output_of("exiftool -n -s -s -s -Orientation -ImageSize '" + file("phone-side.jpg") + "'"),
            "6\n64 48\n");
}

}  // namespace
}  // namespace kelvo_format_test
