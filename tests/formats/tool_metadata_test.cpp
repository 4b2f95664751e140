// What a picture says of itself, through the program between JPEG, PNG,
// TIFF and WebP: inputs made at test time by Pillow and exiftool (a phone
// photo's Orientation 6, a colour profile over 64 KiB, camera and GPS tags,
// XMP, a comment, 300 dpi, a thumbnail), every result read back by
// exiftool, Pillow and ImageMagick, and the blocks' places checked in the
// files themselves. Each reader program runs once over all the results.
#include <cstdio>
#include <map>
#include <sstream>

#include "format_support.h"
#include "support/command_output.h"

namespace kelvo_format_test {
namespace {

const char* const kFormats[] = {"jpg", "png", "tif", "webp"};

// A program's standard output.
std::string output_of(const std::string& command) { return kelvo_test::command_output(command); }

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> fields;
  std::stringstream ss(line);
  std::string f;
  while (std::getline(ss, f, sep)) fields.push_back(f);
  return fields;
}

// Rows of fields keyed by their first field (a file's name), as exiftool -T
// and the Pillow script below print them.
std::map<std::string, std::vector<std::string>> table(const std::string& text, char sep) {
  std::map<std::string, std::vector<std::string>> rows;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    std::vector<std::string> f = split(line, sep);
    if (!f.empty()) rows[f[0]] = f;
  }
  return rows;
}

// Makes the inputs: a picture, a profile over 64 KiB (Pillow's sRGB profile
// with a private tag of 100,000 bytes added), a grey one, and a thumbnail.
const char kMakeInputs[] = R"PY(
import struct, sys
from PIL import Image, ImageCms
d = sys.argv[1]
base = ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes()
count = struct.unpack('>I', base[128:132])[0]
body = base[132 + 12 * count:]
tags = b''
for i in range(count):
    sig, off, size = struct.unpack('>4sII', base[132 + 12 * i:144 + 12 * i])
    tags += struct.pack('>4sII', sig, off + 12, size)
head = bytearray(base[:128])
head[84:100] = bytes(16)
blob = b'kelv\0\0\0\0' + bytes((i * 7) % 251 for i in range(100000))
prof = bytearray(head + struct.pack('>I', count + 1) + tags + b'\0' * 12 + body)
prof += bytes((-len(prof)) % 4)
struct.pack_into('>4sII', prof, 132 + 12 * count, b'kelv', len(prof), len(blob))
prof += blob
struct.pack_into('>I', prof, 0, len(prof))
open(d + '/big.icc', 'wb').write(prof)
grey = bytearray(base)
grey[16:20] = b'GRAY'
open(d + '/grey.icc', 'wb').write(grey)
im = Image.new('RGB', (96, 64))
im.putdata([((x * 5) % 256, (y * 7) % 256, (x + y) % 256) for y in range(64) for x in range(96)])
im.save(d + '/in.jpg', quality=95, dpi=(300, 300))
im.save(d + '/in.png', dpi=(300, 300))
im.save(d + '/in.tif', dpi=(300, 300))
im.save(d + '/in.webp', lossless=True)
Image.new('RGB', (16, 16), (10, 200, 30)).save(d + '/thumb.jpg', quality=50)
)PY";

// Per file: its name, size, EXIF orientation, profile (hex), GPS latitude
// and Make, as Pillow reads them.
const char kPillowReads[] = R"PY(
import sys
from PIL import Image
for f in sys.argv[1:]:
    im = Image.open(f)
    exif = im.getexif()
    gps = exif.get_ifd(0x8825)
    icc = im.info.get('icc_profile') or b''
    print('|'.join([f.rsplit('/', 1)[-1], '%dx%d' % im.size, str(exif.get(0x0112, '-')),
                    icc.hex() or '-', str(gps.get(2, '-')), str(exif.get(0x010F, '-'))]))
)PY";

const char kTitle[] = "Harbour at dawn";
const char kComment[] = "Shot from the pier";

// The blocks in a file, in order: PNG's chunk types, WebP's chunk fourccs,
// JPEG's markers (as "APP1 Exif", "APP1 XMP", "APP2 ICC n/N size", "COM",
// "APP0", "SOS").
std::vector<std::string> layout(const std::string& f) {
  std::vector<std::string> out;
  const auto u8 = [&](size_t i) { return static_cast<unsigned char>(f[i]); };
  if (f.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
    for (size_t at = 8; at + 12 <= f.size();) {
      const size_t n = size_t{u8(at)} << 24 | size_t{u8(at + 1)} << 16 | size_t{u8(at + 2)} << 8 | u8(at + 3);
      std::string type = f.substr(at + 4, 4);
      if (type == "iTXt") type += " " + f.substr(at + 8, f.find('\0', at + 8) - at - 8);
      out.push_back(type);
      at += 12 + n;
    }
  } else if (f.compare(0, 4, "RIFF") == 0) {
    for (size_t at = 12; at + 8 <= f.size();) {
      const size_t n = size_t{u8(at + 4)} | size_t{u8(at + 5)} << 8 | size_t{u8(at + 6)} << 16 |
                       size_t{u8(at + 7)} << 24;
      std::string type = f.substr(at, 4);
      if (type == "VP8X") type += " " + std::to_string(u8(at + 8));
      out.push_back(type);
      at += 8 + n + (n & 1);
    }
  } else if (f.compare(0, 2, "\xff\xd8") == 0) {
    for (size_t at = 2; at + 4 <= f.size() && u8(at) == 0xFF;) {
      const unsigned m = u8(at + 1);
      const size_t n = size_t{u8(at + 2)} << 8 | u8(at + 3);
      const std::string data = f.substr(at + 4, n - 2);
      if (m == 0xDA) {
        out.push_back("SOS");
        break;
      }
      if (m == 0xE1 && data.compare(0, 6, std::string("Exif\0\0", 6)) == 0) out.push_back("APP1 Exif");
      else if (m == 0xE1 && data.compare(0, 29, std::string("http://ns.adobe.com/xap/1.0/\0", 29)) == 0) out.push_back("APP1 XMP");
      else if (m == 0xE2 && data.compare(0, 12, std::string("ICC_PROFILE\0", 12)) == 0) {
        out.push_back("APP2 ICC " + std::to_string(static_cast<unsigned char>(data[12])) + "/" +
                      std::to_string(static_cast<unsigned char>(data[13])) + " " +
                      std::to_string(data.size() - 14));
      } else if (m == 0xFE) out.push_back("COM");
      else if (m == 0xE0) out.push_back("APP0");
      at += 2 + n;
    }
  }
  return out;
}

// The extension the tool gives an output of the named format.
std::string engine_extension(const std::string& format) {
  return kelvo::engine::format_extension(kelvo::engine::parse_format(format));
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

long index_of(const std::vector<std::string>& v, const std::string& s) {
  const auto it = std::find(v.begin(), v.end(), s);
  return it == v.end() ? -1 : long(it - v.begin());
}

std::string hex_of(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

std::string base64_of(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (i + 1 < bytes.size()) v |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    const size_t n = std::min<size_t>(3, bytes.size() - i);  // bytes in this group
    for (size_t k = 0; k < 4; ++k) s += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return s;
}

class ToolMetadata : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    write_file(dir_->file("make.py"), kMakeInputs);
    ASSERT_EQ(sh("/usr/bin/python3 " + dir_->file("make.py") + " " + dir_->path()), 0);
    const std::string d = dir_->path() + "/";
    const std::string tags = " -Orientation#=6 -Make=KelvoCam '-Model=Phone 1' -GPSLatitude=48.8566"
                             " -GPSLatitudeRef=N -GPSLongitude=2.3522 -GPSLongitudeRef=E"
                             " '-XMP-dc:Title=" + std::string(kTitle) + "'";
    const std::string icc = " '-ICC_Profile<=" + d + "big.icc'";
    const std::string thumb = " '-ThumbnailImage<=" + d + "thumb.jpg'";
    const std::string comment = std::string(" '-Comment=") + kComment + "'";
    ASSERT_EQ(sh("exiftool -q -overwrite_original" + icc + tags + thumb + comment + " " + d +
                 "in.jpg " + d + "in.png"), 0);
    ASSERT_EQ(sh("exiftool -q -overwrite_original" + icc + tags + thumb + " " + d + "in.webp"), 0);
    ASSERT_EQ(sh("exiftool -q -overwrite_original" + icc + tags + " '-IFD0:ImageDescription=" +
                 kComment + "' " + d + "in.tif"), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }
  static std::string profile() { return read_file(file("big.icc")); }
  static TempDir* dir_;
};

TempDir* ToolMetadata::dir_ = nullptr;

// exiftool's values, in this order after the file's name.
const char kExiftoolTags[] =
    " -T -n -FileName -Orientation -Make -GPSLatitude -XMP-dc:Title -File:Comment -PNG:Comment"
    " -IFD0:ImageDescription -JFIF:XResolution -JFIF:ResolutionUnit -PNG:PixelsPerUnitX"
    " -PNG:PixelUnits -IFD0:XResolution -IFD0:ResolutionUnit -IFD1:ThumbnailLength -ImageWidth"
    " -ImageHeight";
enum Field {
  kName, kOrientation, kMake, kLatitude, kTitle_, kJpegComment, kPngComment, kDescription,
  kJfifX, kJfifUnit, kPngX, kPngUnit, kTiffX, kTiffUnit, kThumbnail, kWidth, kHeight, kFields
};

TEST_F(ToolMetadata, EveryPairKeepsWhatBothFormatsHold) {
  std::vector<std::string> outputs;
  for (const char* in : kFormats) {
    for (const char* out : kFormats) {
      const std::string name = std::string("from-") + in + "." + out;
      const ToolRun r = run_tool({"filter", "gauss3", file(std::string("in.") + in), file(name)});
      ASSERT_EQ(r.status, 0) << name << ": " << r.err;
      EXPECT_EQ(r.err, "");
      outputs.push_back(file(name));
    }
  }
  std::string files;
  for (const std::string& o : outputs) files += " " + o;
  auto exif = table(output_of("exiftool" + std::string(kExiftoolTags) + files + " 2>/dev/null"), '\t');
  write_file(file("read.py"), kPillowReads);
  auto pillow = table(output_of("/usr/bin/python3 " + file("read.py") + files), '|');
  auto magick = table(output_of("identify -format '%f|%[orientation]|%[profiles]|%[comment]\\n'" +
                                files + " 2>/dev/null"), '|');
  // libvips: one line per file, in order.
  const std::vector<std::string> vips_orientation =
      split(output_of("vipsheader -f orientation" + files + " 2>/dev/null"), '\n');
  const std::vector<std::string> vips_icc =
      split(output_of("vipsheader -f icc-profile-data" + files + " 2>/dev/null"), '\n');
  ASSERT_EQ(vips_orientation.size(), outputs.size());
  ASSERT_EQ(vips_icc.size(), outputs.size());
  const std::string icc_base64 = base64_of(profile());
  for (size_t k = 0; k < outputs.size(); ++k) {
    EXPECT_EQ(vips_orientation[k], "6") << outputs[k];
    EXPECT_TRUE(vips_icc[k] == icc_base64) << outputs[k];
  }
  const std::string icc_hex = hex_of(profile());
  const std::string thumbnail = read_file(file("thumb.jpg"));
  for (const char* in : kFormats) {
    for (const char* out : kFormats) {
      const std::string i = in, o = out, name = "from-" + i + "." + o;
      SCOPED_TRACE(name);
      const std::vector<std::string>& e = exif[name];
      ASSERT_EQ(e.size(), size_t(kFields)) << name;
      const std::vector<std::string>& p = pillow[name];
      ASSERT_EQ(p.size(), 6u);
      // Pixels as stored: never turned.
      EXPECT_EQ(e[kWidth] + "x" + e[kHeight], "96x64");
      EXPECT_EQ(p[1], "96x64");
      // Orientation everywhere, from EXIF or TIFF's own tag.
      EXPECT_EQ(e[kOrientation], "6");
      EXPECT_EQ(p[2], "6");
      // The profile byte for byte.
      EXPECT_TRUE(p[3] == icc_hex) << "profile of " << p[3].size() / 2 << " bytes";
      // EXIF from an EXIF block (TIFF's own tags become a block of the
      // orientation only), in every output but TIFF.
      const bool exif_kept = i != "tif" && o != "tif";
      EXPECT_EQ(e[kMake], exif_kept ? "KelvoCam" : "-");
      EXPECT_EQ(e[kLatitude].substr(0, 7), exif_kept ? "48.8566" : "-");
      EXPECT_EQ(p[5], exif_kept ? "KelvoCam" : "-");
      EXPECT_EQ(p[4] != "-", exif_kept);
      // The thumbnail is gone, its bytes too.
      EXPECT_EQ(e[kThumbnail], "-");
      EXPECT_EQ(read_file(file(name)).find(thumbnail), std::string::npos);
      EXPECT_EQ(e[kTitle_], kTitle);
      // The comment: COM, PNG's Comment, TIFF's ImageDescription.
      const std::string comment = i == "webp" ? "-" : kComment;
      const std::string got = o == "jpg" ? e[kJpegComment]
                              : o == "png" ? e[kPngComment]
                              : o == "tif" ? e[kDescription]
                                           : comment;  // WebP has no place for one
      EXPECT_EQ(got, comment);
      // 300 dpi where the input said so (WebP cannot).
      const bool dpi = i != "webp";
      if (o == "jpg") {
        EXPECT_EQ(e[kJfifX] + " " + e[kJfifUnit], dpi ? "300 1" : "1 0");
      } else if (o == "png") {
        EXPECT_EQ(e[kPngX] + " " + e[kPngUnit], dpi ? "11811 1" : "- -");
      } else if (o == "tif") {
        EXPECT_EQ(e[kTiffX] + " " + e[kTiffUnit], dpi ? "300 2" : "- -");
      }
      // ImageMagick reads the orientation of JPEG and TIFF, and the profile
      // everywhere.
      const std::vector<std::string>& m = magick[name];
      ASSERT_GE(m.size(), 3u);
      if (o == "jpg" || o == "tif") {
        EXPECT_EQ(m[1], "RightTop");
      }
      EXPECT_NE(m[2].find("icc"), std::string::npos) << m[2];
    }
  }
}

TEST_F(ToolMetadata, EachBlockWhereItsFormatKeepsIt) {
  for (const char* out : kFormats) {
    const std::string o = out, name = "place." + o;
    SCOPED_TRACE(name);
    ASSERT_EQ(run_tool({"filter", "sharpen3", file("in.jpg"), file(name)}).status, 0);
    const std::vector<std::string> l = layout(read_file(file(name)));
    if (o == "png") {
      // One iCCP, no sRGB beside it; eXIf and XMP before the picture data.
      const long idat = index_of(l, "IDAT");
      ASSERT_GT(idat, 0);
      EXPECT_EQ(l[0], "IHDR");
      for (const char* c : {"iCCP", "eXIf", "iTXt XML:com.adobe.xmp", "tEXt", "pHYs"}) {
        const long at = index_of(l, c);
        EXPECT_TRUE(at > 0 && at < idat) << c;
      }
      EXPECT_EQ(std::count(l.begin(), l.end(), "iCCP"), 1);
      EXPECT_FALSE(has(l, "sRGB"));
    } else if (o == "webp") {
      // VP8X with the profile (0x20), EXIF (0x08) and XMP (0x04) flags,
      // ICCP right after it, EXIF and XMP after the picture.
      ASSERT_GE(l.size(), 5u);
      EXPECT_EQ(l[0], "VP8X 44");
      EXPECT_EQ(l[1], "ICCP");
      EXPECT_TRUE(l[2] == "VP8 " || l[2] == "VP8L") << l[2];
      EXPECT_EQ(l[3], "EXIF");
      EXPECT_EQ(l[4], "XMP ");
    } else if (o == "jpg") {
      // JFIF, then EXIF, XMP, the profile in chunks of at most 65,519
      // bytes numbered 1 to N of N, the comment, all before the scan.
      const size_t size = profile().size();
      const size_t chunks = (size + 65518) / 65519;
      ASSERT_GE(chunks, 2u);
      std::vector<std::string> want = {"APP0", "APP1 Exif", "APP1 XMP"};
      for (size_t k = 1; k <= chunks; ++k) {
        const size_t n = k < chunks ? 65519 : size - 65519 * (chunks - 1);
        want.push_back("APP2 ICC " + std::to_string(k) + "/" + std::to_string(chunks) + " " +
                       std::to_string(n));
      }
      want.push_back("COM");
      std::vector<std::string> got;
      for (const std::string& m : l) {
        if (m.compare(0, 3, "APP") == 0 || m == "COM") got.push_back(m);
      }
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(ToolMetadata, StripKeepsProfileOrientationAndResolutionOnly) {
  struct Case {
    const char* in;
    const char* out;
    const char* resolution;  // exiftool's fields for the output's resolution
  };
  const std::vector<Case> cases = {{"jpg", "png", "11811 1"},
                                   {"png", "jpg", "300 1"},
                                   {"tif", "webp", ""},
                                   {"webp", "tif", "- -"}};
  std::string files;
  for (const Case& c : cases) {
    const std::string name = std::string("strip-") + c.in + "." + c.out;
    const ToolRun r = run_tool({"deriv", "lap", "--strip", file(std::string("in.") + c.in), file(name)});
    ASSERT_EQ(r.status, 0) << r.err;
    files += " " + file(name);
  }
  auto exif = table(output_of("exiftool" + std::string(kExiftoolTags) + files + " 2>/dev/null"), '\t');
  write_file(file("read.py"), kPillowReads);
  auto pillow = table(output_of("/usr/bin/python3 " + file("read.py") + files), '|');
  const std::string icc_hex = hex_of(profile());
  for (const Case& c : cases) {
    const std::string o = c.out, name = std::string("strip-") + c.in + "." + o;
    SCOPED_TRACE(name);
    const std::vector<std::string>& e = exif[name];
    ASSERT_EQ(e.size(), size_t(kFields));
    EXPECT_EQ(e[kOrientation], "6");
    EXPECT_TRUE(pillow[name].size() == 6 && pillow[name][3] == icc_hex);
    for (Field f : {kMake, kLatitude, kTitle_, kJpegComment, kPngComment, kDescription}) {
      EXPECT_EQ(e[f], "-") << f;
    }
    const std::string resolution = o == "jpg"   ? e[kJfifX] + " " + e[kJfifUnit]
                                   : o == "png" ? e[kPngX] + " " + e[kPngUnit]
                                   : o == "tif" ? e[kTiffX] + " " + e[kTiffUnit]
                                                : "";
    EXPECT_EQ(resolution, c.resolution);
  }
  // The EXIF that stays holds the orientation only.
  const std::vector<std::string> l = layout(read_file(file("strip-tif.webp")));
  EXPECT_EQ(l.front(), "VP8X 40");
}

// Replaces the first occurrence of what in s, which must hold it.
std::string replaced(std::string s, const std::string& what, const std::string& with) {
  const size_t at = s.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  if (at != std::string::npos) s.replace(at, what.size(), with);
  return s;
}

// PNG's chunk CRC.
uint32_t crc32_of(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

// The JPEG file without its marker segment that starts at the first
// occurrence of signature (behind the marker and its length).
std::string without_segment(const std::string& jpeg, const std::string& signature) {
  const size_t at = jpeg.find(signature);
  if (at == std::string::npos || at < 4) return jpeg;
  const size_t n = size_t{static_cast<unsigned char>(jpeg[at - 2])} << 8 |
                   static_cast<unsigned char>(jpeg[at - 1]);
  return jpeg.substr(0, at - 4) + jpeg.substr(at - 2 + n);
}

TEST_F(ToolMetadata, ADamagedBlockIsDroppedAndNothingElse) {
  const std::string jpg = read_file(file("in.jpg"));
  const std::string png = read_file(file("in.png"));
  const std::string webp = read_file(file("in.webp"));
  const std::string exif_head("Exif\0\0MM\0*", 10);
  struct Case {
    const char* name;
    std::string bytes;
    const char* gone;  // "exif", "icc"
  };
  std::string grey = jpg;
  {
    // The profile's colour space made grey in its first chunk.
    const size_t at = grey.find(std::string("ICC_PROFILE\0", 12));
    ASSERT_NE(at, std::string::npos);
    grey.replace(at + 14 + 16, 4, "GRAY");
  }
  // The EXIF chunk's header broken.
  std::string bad_webp = webp;
  const size_t webp_exif = bad_webp.find("EXIF");
  ASSERT_NE(webp_exif, std::string::npos);
  bad_webp.replace(webp_exif + 8, 2, "XX");
  // The eXIf chunk's header broken, its CRC made right again, so that only
  // the block's own check can drop it.
  std::string bad_png = png;
  const size_t png_exif = bad_png.find("eXIfMM");
  ASSERT_NE(png_exif, std::string::npos);
  bad_png.replace(png_exif + 4, 2, "XX");
  const size_t n = size_t{static_cast<unsigned char>(bad_png[png_exif - 2])} << 8 |
                   static_cast<unsigned char>(bad_png[png_exif - 1]);
  const uint32_t crc = crc32_of(bad_png.substr(png_exif, 4 + n));
  for (int k = 0; k < 4; ++k) bad_png[png_exif + 4 + n + k] = static_cast<char>(crc >> (24 - 8 * k));
  const std::vector<Case> cases = {
      // IFD0 far outside the block.
      {"exif.jpg", replaced(jpg, exif_head + std::string("\0\0\0\x08", 4), exif_head + std::string("\x7f\0\0\0", 4)), "exif"},
      // The second of the profile's chunks missing.
      {"icc.jpg", without_segment(jpg, std::string("ICC_PROFILE\0\x02", 13)), "icc"},
      {"grey.jpg", grey, "icc"},
      {"exif.webp", bad_webp, "exif"},
      {"exif.png", bad_png, "exif"},
  };
  std::string files;
  for (const Case& c : cases) {
    write_file(file(std::string("damaged-") + c.name), c.bytes);
    const std::string out = file(std::string("damaged-") + c.name + ".png");
    const ToolRun r = run_tool({"filter", "gauss3", file(std::string("damaged-") + c.name), out});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "");
    files += " " + out;
  }
  auto exif = table(output_of("exiftool" + std::string(kExiftoolTags) + files + " 2>/dev/null"), '\t');
  write_file(file("read.py"), kPillowReads);
  auto pillow = table(output_of("/usr/bin/python3 " + file("read.py") + files), '|');
  const std::string icc_hex = hex_of(profile());
  for (const Case& c : cases) {
    const std::string name = std::string("damaged-") + c.name + ".png", gone = c.gone;
    SCOPED_TRACE(name);
    const std::vector<std::string>& e = exif[name];
    ASSERT_EQ(e.size(), size_t(kFields));
    ASSERT_EQ(pillow[name].size(), 6u);
    EXPECT_EQ(e[kWidth] + "x" + e[kHeight], "96x64");
    EXPECT_EQ(e[kMake], gone == "exif" ? "-" : "KelvoCam");
    EXPECT_EQ(e[kOrientation], gone == "exif" ? "-" : "6");
    EXPECT_EQ(pillow[name][3], gone == "icc" ? "-" : icc_hex);
    EXPECT_EQ(e[kTitle_], kTitle);
  }
}

// Adds PNG chunks (type, data) after IHDR, as Python would, with their CRCs.
const char kAddChunks[] = R"PY(
import struct, sys, zlib
src, dst = sys.argv[1], sys.argv[2]
d = open(src, 'rb').read()
extra = b''
for arg in sys.argv[3:]:
    t, data = arg[:4].encode(), bytes.fromhex(arg[5:])
    extra += struct.pack('>I', len(data)) + t + data + struct.pack('>I', zlib.crc32(t + data))
open(dst, 'wb').write(d[:33] + extra + d[33:])
)PY";

TEST_F(ToolMetadata, PngColourChunksGoFromPngToPngWithoutAProfile) {
  write_file(file("chunks.py"), kAddChunks);
  const std::string srgb = "sRGB:00", gama = "gAMA:0000b18f",
                    chrm = "cHRM:00007a26000080840000fa00000080e8000075300000ea6000003a9800001770";
  ASSERT_EQ(sh("/usr/bin/python3 -c \"from PIL import Image; Image.new('RGB', (8, 4), (9, 99, 199))"
               ".save('" + file("plain.png") + "')\""), 0);
  ASSERT_EQ(sh("/usr/bin/python3 " + file("chunks.py") + " " + file("plain.png") + " " +
               file("colour.png") + " " + chrm + " " + gama + " " + srgb), 0);
  // With a profile beside gAMA (as some writers leave them), the profile wins.
  ASSERT_EQ(sh("/usr/bin/python3 " + file("chunks.py") + " " + file("in.png") + " " +
               file("in-gama.png") + " " + gama), 0);
  for (const char* out : {"colour-out.png", "colour-out.jpg", "icc-gama-out.png"}) {
    const std::string in = std::string(out).compare(0, 3, "icc") == 0 ? "in-gama.png" : "colour.png";
    ASSERT_EQ(run_tool({"filter", "gauss3", file(in), file(out)}).status, 0) << out;
  }
  const std::string colour = read_file(file("colour-out.png"));
  const std::vector<std::string> l = layout(colour);
  const long idat = index_of(l, "IDAT");
  for (const std::string& c : {chrm, gama, srgb}) {
    SCOPED_TRACE(c);
    const long at = index_of(l, c.substr(0, 4));
    EXPECT_TRUE(at > 0 && at < idat);
    // The chunk's data as it was.
    const size_t where = colour.find(c.substr(0, 4));
    ASSERT_NE(where, std::string::npos);
    EXPECT_EQ(hex_of(colour.substr(where + 4, (c.size() - 5) / 2)), c.substr(5));
  }
  EXPECT_EQ(layout(read_file(file("colour-out.jpg"))),
            (std::vector<std::string>{"APP0", "SOS"}));
  const std::vector<std::string> profiled = layout(read_file(file("icc-gama-out.png")));
  EXPECT_TRUE(has(profiled, "iCCP"));
  EXPECT_FALSE(has(profiled, "gAMA"));
  EXPECT_FALSE(has(profiled, "sRGB"));
}

TEST_F(ToolMetadata, BlocksLargerThanAJpegMarker) {
  // EXIF and a comment of 70,000 bytes in a PNG: a JPEG keeps the EXIF's
  // orientation only, and the comment in two COM markers that read back
  // whole; WebP keeps the whole EXIF.
  const std::string big(70000, 'k');
  write_file(file("big.txt"), big);
  ASSERT_EQ(sh("cp " + file("in.png") + " " + file("big.png") + " && exiftool -q -overwrite_original "
               "'-Comment<=" + file("big.txt") + "' '-UserComment<=" + file("big.txt") + "' " +
               file("big.png")), 0);
  for (const char* out : {"big.jpg", "big.webp"}) {
    ASSERT_EQ(run_tool({"filter", "gauss3", file("big.png"), file(out)}).status, 0) << out;
  }
  ASSERT_EQ(run_tool({"filter", "gauss3", file("big.jpg"), file("big-back.png")}).status, 0);
  auto e = table(output_of("exiftool" + std::string(kExiftoolTags) + " " + file("big.jpg") + " " +
                           file("big.webp") + " " + file("big-back.png") + " 2>/dev/null"), '\t');
  ASSERT_EQ(e["big.jpg"].size(), size_t(kFields));
  EXPECT_EQ(e["big.jpg"][kOrientation], "6");
  EXPECT_EQ(e["big.jpg"][kMake], "-");
  EXPECT_EQ(e["big.jpg"][kTitle_], kTitle);
  EXPECT_EQ(e["big.webp"][kMake], "KelvoCam");
  EXPECT_EQ(e["big-back.png"][kPngComment], big);
  const std::vector<std::string> l = layout(read_file(file("big.jpg")));
  EXPECT_EQ(std::count(l.begin(), l.end(), "COM"), 2);
  EXPECT_EQ(std::count(l.begin(), l.end(), "APP1 Exif"), 1);
}

TEST_F(ToolMetadata, TextAfterThePictureDataReachesPngAndTiff) {
  // ImageMagick writes its comment behind the picture data: from a file,
  // read ahead as it is opened, every writer has it at the start; from a
  // pipe PNG and TIFF, whose writers still have a place for it at the end,
  // keep it, and JPEG, whose header is out before the first row, cannot.
  write_netpbm(file("plain.ppm"), pattern(12, 8));
  ASSERT_EQ(sh("convert " + file("plain.ppm") + " -set comment 'from the pier' " + file("im.png")), 0);
  const std::vector<std::string> in = layout(read_file(file("im.png")));
  ASSERT_GT(index_of(in, "tEXt"), index_of(in, "IDAT"));
  for (const char* out : {"im-out.png", "im-out.tif", "im-out.jpg"}) {
    ASSERT_EQ(run_tool({"filter", "gauss3", file("im.png"), file(out)}).status, 0) << out;
  }
  ASSERT_EQ(run_tool({"filter", "gauss3", "--strip", file("im.png"), file("im-strip.png")}).status, 0);
  auto e = table(output_of("exiftool" + std::string(kExiftoolTags) + " " + file("im-out.png") + " " +
                           file("im-out.tif") + " " + file("im-out.jpg") + " " +
                           file("im-strip.png") + " 2>/dev/null"), '\t');
  ASSERT_EQ(e["im-out.png"].size(), size_t(kFields));
  EXPECT_EQ(e["im-out.png"][kPngComment], "from the pier");
  EXPECT_EQ(e["im-out.tif"][kDescription], "from the pier");
  EXPECT_EQ(e["im-out.jpg"][kJpegComment], "from the pier");
  EXPECT_EQ(e["im-strip.png"][kPngComment], "-");
  for (const char* out : {"im-pipe.png", "im-pipe.tif", "im-pipe.jpg"}) {
    ASSERT_EQ(run_tool({"filter", "gauss3", "-", file(out)}, file("im.png")).status, 0) << out;
  }
  e = table(output_of("exiftool" + std::string(kExiftoolTags) + " " + file("im-pipe.png") + " " +
                      file("im-pipe.tif") + " " + file("im-pipe.jpg") + " 2>/dev/null"), '\t');
  EXPECT_EQ(e["im-pipe.png"][kPngComment], "from the pier");
  EXPECT_EQ(e["im-pipe.tif"][kDescription], "from the pier");
  EXPECT_EQ(e["im-pipe.jpg"][kJpegComment], "-");
}

TEST_F(ToolMetadata, ImageMagickInputsAndBatches) {
  // ImageMagick's own JPEG (its profile in its own chunks, its COM, JFIF
  // density) through a batch into every format.
  ASSERT_EQ(sh("convert " + file("in.png") + " -strip -profile " + file("big.icc") +
               " -set comment 'from ImageMagick' -density 150 -units PixelsPerInch " +
               file("im-in.jpg")), 0);
  const std::string out_dir = file("batch");
  std::vector<std::string> outs;
  for (const char* f : {"jpeg", "png", "tiff", "webp"}) {
    const ToolRun r = run_tool({"filter", "gauss3", "--format", f, file("im-in.jpg"), "-o", out_dir + "-" + f});
    ASSERT_EQ(r.status, 0) << r.err;
    outs.push_back(out_dir + "-" + f + "/im-in" + engine_extension(f));
  }
  std::string files;
  for (const std::string& o : outs) files += " " + o;
  write_file(file("read.py"), kPillowReads);
  auto pillow = table(output_of("/usr/bin/python3 " + file("read.py") + files), '|');
  auto exif = table(output_of("exiftool" + std::string(kExiftoolTags) + files + " 2>/dev/null"), '\t');
  const std::string icc_hex = hex_of(profile());
  for (const std::string& o : outs) {
    const std::string name = o.substr(o.rfind('/') + 1);
    SCOPED_TRACE(o);
    ASSERT_EQ(pillow[name].size(), 6u);
    EXPECT_TRUE(pillow[name][3] == icc_hex);
    const std::vector<std::string>& e = exif[name];
    ASSERT_EQ(e.size(), size_t(kFields));
    const std::string ext = name.substr(name.rfind('.') + 1);
    const std::string kept = ext == "jpg"   ? e[kJpegComment] + " " + e[kJfifX]
                             : ext == "png" ? e[kPngComment] + " " + e[kPngX]
                             : ext == "tif" ? e[kDescription] + " " + e[kTiffX]
                                            : "- -";
    EXPECT_EQ(kept, ext == "webp" ? "- -" : ext == "png" ? "from ImageMagick 5906" : "from ImageMagick 150");
  }
}

TEST_F(ToolMetadata, ImageMagicksRawProfileTextInPng) {
  // ImageMagick keeps XMP in a PNG as hexadecimal text ("Raw profile type
  // xmp"), before the picture data: it reaches every output as XMP.
  ASSERT_EQ(sh("convert " + file("in.jpg") + " " + file("im-xmp.png")), 0);
  ASSERT_NE(read_file(file("im-xmp.png")).find("Raw profile type xmp"), std::string::npos);
  const ToolRun info = run_tool({"info", file("im-xmp.png")});
  EXPECT_NE(info.out.find("\nxmp: "), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("Raw profile type"), std::string::npos);
  for (const char* out : {"im-xmp.jpg", "im-xmp.webp"}) {
    ASSERT_EQ(run_tool({"filter", "gauss3", file("im-xmp.png"), file(out)}).status, 0) << out;
  }
  auto e = table(output_of("exiftool" + std::string(kExiftoolTags) + " " + file("im-xmp.jpg") + " " +
                           file("im-xmp.webp") + " 2>/dev/null"), '\t');
  ASSERT_EQ(e["im-xmp.jpg"].size(), size_t(kFields));
  EXPECT_EQ(e["im-xmp.jpg"][kTitle_], kTitle);
  EXPECT_EQ(e["im-xmp.webp"][kTitle_], kTitle);
}

TEST_F(ToolMetadata, InfoTellsEachBlock) {
  const std::string size = std::to_string(profile().size());
  struct Case {
    const char* in;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"in.jpg", {"comment: Shot from the pier", "orientation: 6 (rotate 90 CW)",
                  "icc profile: " + size + " bytes, sRGB built-in", "exif: ", "xmp: ",
                  "resolution: 300 x 300 per inch"}},
      {"in.png", {"comment: Comment: Shot from the pier", "orientation: 6 (rotate 90 CW)",
                  "icc profile: " + size + " bytes, sRGB built-in", "exif: ", "xmp: ",
                  "resolution: 11811 x 11811 per metre"}},
      {"in.tif", {"comment: Shot from the pier", "orientation: 6 (rotate 90 CW)",
                  "icc profile: " + size + " bytes, sRGB built-in", "xmp: ",
                  "resolution: 300 x 300 per inch"}},
      {"in.webp", {"orientation: 6 (rotate 90 CW)", "icc profile: " + size + " bytes, sRGB built-in",
                   "exif: ", "xmp: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const ToolRun r = run_tool({"info", file(c.in)});
    ASSERT_EQ(r.status, 0) << r.err;
    // The lines in order, each whole but those that end in ": " (sizes that
    // exiftool's layout decides), which are checked for their form.
    size_t at = 0;
    for (const std::string& line : c.lines) {
      const size_t found = r.out.find("\n" + line, at);
      ASSERT_NE(found, std::string::npos) << line << " in\n" << r.out;
      const size_t end = r.out.find('\n', found + 1);
      const std::string whole = r.out.substr(found + 1, end - found - 1);
      if (line.back() == ' ') {
        EXPECT_NE(whole.find(" bytes"), std::string::npos) << whole;
      } else {
        EXPECT_EQ(whole, line);
      }
      at = end;
    }
    EXPECT_EQ(r.out.find("comment: XML:com.adobe.xmp"), std::string::npos);
  }
  // The EXIF with GPS says so.
  EXPECT_NE(run_tool({"info", file("in.jpg")}).out.find(" bytes, with GPS\n"), std::string::npos);
}

TEST_F(ToolMetadata, InfoShowsInternationalTextWhole) {
  // iTXt, plain and compressed, as Pillow writes it.
  ASSERT_EQ(sh("/usr/bin/python3 -c \"from PIL import Image, PngImagePlugin as P; i = P.PngInfo(); "
               "i.add_itxt('Title', 'Hafen im Morgengrauen \\u2013 gr\\u00fc\\u00dfe', 'de', 'Titel'); "
               "i.add_itxt('Description', 'x' * 300, zip=True); "
               "Image.new('RGB', (4, 3)).save('" + file("itxt.png") + "', pnginfo=i)\""), 0);
  const ToolRun r = run_tool({"info", file("itxt.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\ncomment: Title: Hafen im Morgengrauen \xe2\x80\x93 gr\xc3\xbc\xc3\x9f" "e\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ncomment: Description: " + std::string(300, 'x') + "\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvo_format_test
