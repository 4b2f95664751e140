// TIFF files of every layout the reader takes, written at test time through
// libtiff (sample by sample, so that the expected 8-bit RGB follows from the
// documented conversion) and by ImageMagick, tiffcp and Pillow.
#include <tiffio.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "format_support.h"

namespace kelvo_format_test {
namespace {

// One combination of file layout. It settles both how write_tiff stores the samples and which
// conversion it expects of the reader.
struct Layout {
  uint16_t photometric;
  uint16_t bps;
  uint16_t extra;  // alpha samples after the colour
  bool tiled;
  bool separate;
  uint16_t compression;
};

std::string describe(const Layout& l) {
  return "photometric " + std::to_string(l.photometric) + ", " + std::to_string(l.bps) +
         " bits, " + std::to_string(l.extra) + " extra, " + (l.tiled ? "tiles" : "strips") +
         (l.separate ? ", separate" : "") + ", compression " + std::to_string(l.compression);
}

// Samples (one per value, any width) packed MSB first into whole bytes.
std::vector<unsigned char> pack(const std::vector<unsigned>& v, int bps) {
  // Takes sample widths of 1, 2, 4, 8 and 16 bits. Below 16 the width must divide 8, because a
  // sample that straddled two bytes would need a negative shift.
  std::vector<unsigned char> out((v.size() * bps + 7) / 8 + 1, 0);
  if (bps == 16) {
    out.resize(v.size() * 2);
    for (size_t i = 0; i < v.size(); ++i) {
      const uint16_t s = uint16_t(v[i]);
      // 16-bit samples go in the machine's own byte order, which is how libtiff takes them; it
      // swaps them itself if the file needs the other order.
      std::memcpy(&out[2 * i], &s, 2);
    }
    return out;
  }
  for (size_t i = 0; i < v.size(); ++i) {
    const size_t bit = i * bps;
    // With 1-bit samples, sample 9 belongs to byte 1 and is shifted by 6, which is 0x40.
    out[bit / 8] |= static_cast<unsigned char>(v[i] << (8 - bps - bit % 8));
  }
  // Drops the spare byte allocated above, leaving the row's length rounded up to whole bytes.
  out.resize((v.size() * bps + 7) / 8);
  return out;
}

// Writes a w x h picture of random samples; *want gets its 8-bit RGB.
void write_tiff(const std::string& path, const Layout& l, int w, int h,
                std::vector<unsigned char>* want) {
  // A palette file counts as one channel here, since its samples are indices and the colours come
  // from the map.
  const int colours = l.photometric == PHOTOMETRIC_RGB ? 3 : 1;
  const int spp = colours + l.extra;
  const unsigned maxval = (1u << l.bps) - 1;
  std::vector<unsigned> samples(size_t(w) * h * spp);
  uint32_t s = 12345;
  for (unsigned& v : samples) {
    // The generator starts from a fixed value and runs on into the palette below, so a layout
    // gives the same file and the same expected pixels each time.
    s = s * 1664525u + 1013904223u;
    v = (s >> 8) & maxval;
  }
  std::vector<uint16_t> map[3];
  if (l.photometric == PHOTOMETRIC_PALETTE) {
    for (auto& m : map) {
      // The map needs one entry for each index the sample width can express, 2 to the power of
      // bps, because libtiff reads that many from the arrays.
      m.resize(size_t(1) << l.bps);
      for (uint16_t& e : m) {
        s = s * 1664525u + 1013904223u;
        e = uint16_t(s >> 16);
      }
    }
  }
  want->assign(size_t(w) * h * 3, 0);
  auto to8 = [&](unsigned v) {
    // Rounds to the nearest 8-bit value: the 4-bit sample 7 gives 7 * 255 / 15 = 119.
    return static_cast<unsigned char>(std::lround(double(v) * 255.0 / maxval));
  };
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    for (int c = 0; c < 3; ++c) {
      // The index steps over whole pixels, so alpha samples after the colour are passed by. The
      // expected colour is neither multiplied by alpha nor blended.
      const unsigned v = samples[i * spp + (colours == 3 ? c : 0)];
      unsigned char out;
      if (l.photometric == PHOTOMETRIC_PALETTE) {
        // Palette entries give their high byte and are not rounded: 0xFF00 becomes 255, where
        // scaling by 255 / 65535 would give 254.
        out = static_cast<unsigned char>(map[c][v] >> 8);
      } else if (l.photometric == PHOTOMETRIC_MINISWHITE) {
        // In this photometric 0 is white, so the sample is inverted within its own range before it
        // is scaled.
        out = to8(maxval - v);
      } else {
        out = to8(v);
      }
      (*want)[3 * i + c] = out;
    }
  }

  TIFF* tif = TIFFOpen(path.c_str(), "w");
  // A fatal assertion returns from this helper alone, which is why it must return void. The
  // calling test carries on and meets the failure again when it decodes the file.
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(w));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bps);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(spp));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
  TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "made by the tests");
  if (l.extra) {
    // Every extra sample is declared as unassociated alpha, meaning that the colour was not
    // multiplied by it.
    std::vector<uint16_t> kinds(l.extra, EXTRASAMPLE_UNASSALPHA);
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, l.extra, kinds.data());
  }
  if (l.photometric == PHOTOMETRIC_PALETTE) {
    TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
  }
  // Stored separately, each sample of a pixel has a plane of its own, alpha included. Otherwise a
  // single plane holds whole pixels.
  const int planes = l.separate ? spp : 1;
  const int per_plane = l.separate ? 1 : spp;
  // The samples of plane p for pixels [x0, x0 + n) of row y, or zeros
  // past the picture (a tile's padding).
  auto row_samples = [&](int p, int y, int x0, int n) {
    std::vector<unsigned> v(size_t(n) * per_plane, 0);
    for (int x = x0; x < x0 + n && x < w && y < h; ++x) {
      for (int k = 0; k < per_plane; ++k) {
        // The source is always interleaved, so a separate plane picks its sample p out of each
        // pixel, while the joint plane copies all spp of them in turn.
        v[size_t(x - x0) * per_plane + k] = samples[(size_t(y) * w + x) * spp + (l.separate ? p : k)];
      }
    }
    return v;
  };
  if (l.tiled) {
    // TIFF asks for tile sides that are multiples of 16, so this is the smallest tile there is.
    const int tw = 16, th = 16;
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t(tw));
    TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t(th));
    for (int p = 0; p < planes; ++p) {
      for (int ty = 0; ty < h; ty += th) {
        for (int tx = 0; tx < w; tx += tw) {
          std::vector<unsigned char> tile;
          // A tile is always written in full, even at the right and bottom edges. A picture of 37
          // x 23 takes 3 x 2 tiles per plane, the outer ones padded with zeros.
          for (int y = ty; y < ty + th; ++y) {
            // Packing row by row starts each row on a byte boundary, as the format demands for
            // samples narrower than a byte.
            const std::vector<unsigned char> r = pack(row_samples(p, y, tx, tw), l.bps);
            tile.insert(tile.end(), r.begin(), r.end());
          }
          ASSERT_GE(TIFFWriteTile(tif, tile.data(), uint32_t(tx), uint32_t(ty), 0, uint16_t(p)), 0);
        }
      }
    }
  } else {
    // With 23 rows this makes four strips of 5 and a last one of 3, so the reader meets a short
    // strip.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(5));
    // A plane is finished before the next begins, because the scanlines of a compressed strip have
    // to be written in sequence.
    for (int p = 0; p < planes; ++p) {
      for (int y = 0; y < h; ++y) {
        std::vector<unsigned char> r = pack(row_samples(p, y, 0, w), l.bps);
        ASSERT_EQ(TIFFWriteScanline(tif, r.data(), uint32_t(y), uint16_t(p)), 1);
      }
    }
  }
  // Closing writes out what is still buffered and the directory. Until then the file cannot be
  // read back.
  TIFFClose(tif);
}

TEST(TiffReader, EveryDepthColourLayoutAndCompression) {
  TempDir dir;
  const uint16_t grey = PHOTOMETRIC_MINISBLACK, white = PHOTOMETRIC_MINISWHITE,
                 rgb = PHOTOMETRIC_RGB, pal = PHOTOMETRIC_PALETTE;
  struct Kind {
    uint16_t photometric, bps, extra;
  };
  // Sixteen-bit palettes are left out, and palettes have no alpha. The expected values in
  // write_tiff cover just the photometrics listed here.
  const std::vector<Kind> kinds = {
      {grey, 1, 0}, {white, 1, 0}, {grey, 2, 0}, {grey, 4, 0}, {grey, 8, 0}, {white, 8, 0},
      {grey, 16, 0}, {grey, 8, 1}, {grey, 16, 1}, {rgb, 8, 0}, {rgb, 16, 0}, {rgb, 8, 1},
      {rgb, 16, 1}, {pal, 1, 0}, {pal, 2, 0}, {pal, 4, 0}, {pal, 8, 0}};
  const uint16_t compressions[] = {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE,
                                   COMPRESSION_PACKBITS};
  int files = 0;
  for (const Kind& k : kinds) {
    for (bool tiled : {false, true}) {
      for (bool separate : {false, true}) {
        if (separate && k.extra == 0 && k.photometric != rgb) continue;  // one plane either way
        for (uint16_t compression : compressions) {
          const Layout l{k.photometric, k.bps, k.extra, tiled, separate, compression};
          SCOPED_TRACE(describe(l));
          std::vector<unsigned char> want;
          const std::string path = dir.file("x.tif");
          // 37 x 23 is no multiple of 8, 16 or the 5 rows of a strip, so the last byte of a narrow
          // row, the edge tiles and the last strip are all partly filled.
          write_tiff(path, l, 37, 23, &want);
          const Decoded d = decode_file(path);
          ASSERT_TRUE(d.ok) << d.reason;
          ASSERT_EQ(d.width, 37);
          ASSERT_EQ(d.height, 23);
          EXPECT_EQ(first_difference(d.rgb, want), -1);
          ++files;
        }
      }
    }
  }
  // Guards against a skip condition that quietly empties the loops. As it stands, 17 joint kinds
  // and 6 separate ones, times 2 for tiles and 4 for compressions, make 184 files.
  EXPECT_GT(files, 150);
}

TEST(TiffReader, FilesOfOtherPrograms) {
  TempDir dir;
  const Picture rgb = pattern(45, 31, 3, 5);
  const Picture rgba = pattern(45, 31, 4, 6);
  write_netpbm(dir.file("in.ppm"), rgb);
  write_netpbm(dir.file("in.pam"), rgba);
  struct Case {
    const char* name;
    std::string command;
    // Null where no source picture can be compared with, and the test then checks a weaker
    // property.
    const Picture* source;
  };
  const std::string py = "/usr/bin/python3 -c \"from PIL import Image; im = Image.open('IN'); ";
  const std::vector<Case> cases = {
      {"ImageMagick", "convert IN OUT", &rgb},
      {"ImageMagick LZW", "convert IN -compress LZW OUT", &rgb},
      {"ImageMagick 16-bit zip", "convert IN -depth 16 -compress Zip OUT", &rgb},
      {"ImageMagick alpha", "convert PAM -compress LZW OUT", &rgba},
      {"tiffcp tiles deflate", "convert IN B.tif && tiffcp -t -w 32 -l 16 -c zip B.tif OUT", &rgb},
      {"tiffcp separate packbits", "convert IN B.tif && tiffcp -p separate -c packbits B.tif OUT",
       &rgb},
      {"tiffcp one strip", "convert IN B.tif && tiffcp -r 1000 -c lzw B.tif OUT", &rgb},
      {"Pillow", py + "im.save('OUT', compression='tiff_deflate')\"", &rgb},
      {"Pillow grey", py + "im.convert('L').convert('RGB').convert('L').save('OUT')\"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cmd = c.command;
    const std::string out = dir.file("x.tif");
    // The names in capitals and B.tif are placeholders for paths in the temporary folder. B.tif is
    // the plain file that ImageMagick makes for tiffcp to rearrange.
    cmd = expand(cmd, {{"IN", dir.file("in.ppm")},
                              {"PAM", dir.file("in.pam")},
                              {"B.tif", dir.file("b.tif")},
                              {"OUT", out}});
    ASSERT_EQ(sh(cmd), 0) << cmd;
    const Decoded d = decode_file(out);
    ASSERT_TRUE(d.ok) << d.reason;
    // The 16-bit file can be compared exactly too: its samples are 257 times the source's, and the
    // reader's scaling undoes that.
    if (c.source) {
      EXPECT_EQ(first_difference(d.rgb, c.source->rgb()), -1);
    } else {
      // Grey: every pixel's three channels equal.
      for (size_t i = 0; i < d.rgb.size(); i += 3) {
        ASSERT_TRUE(d.rgb[i] == d.rgb[i + 1] && d.rgb[i] == d.rgb[i + 2]) << i;
      }
    }
    // A pipe holds the same bytes: copied into memory first.
    const Decoded p = decode_pipe(out);
    ASSERT_TRUE(p.ok) << p.reason;
    EXPECT_EQ(p.rgb, d.rgb);
  }
}

// What libtiff's RGBA interface makes of a whole w x h file, as 8-bit RGB.
std::vector<unsigned char> libtiff_rgba(const std::string& path, int w, int h) {
  // The function returns a value, so it cannot use the fatal assertions. It records a failure and
  // returns an empty picture, which then fails the caller's comparison.
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  EXPECT_NE(tif, nullptr) << path;
  if (!tif) return {};
  std::vector<uint32_t> rgba(size_t(w) * h);
  // Top left is asked for explicitly because libtiff's plain RGBA call puts the bottom row first.
  // The closing 0 tells it not to stop at the first error, so the result is checked for 1.
  EXPECT_EQ(TIFFReadRGBAImageOriented(tif, uint32_t(w), uint32_t(h), rgba.data(),
                                      ORIENTATION_TOPLEFT, 0),
            1);
  TIFFClose(tif);
  std::vector<unsigned char> want(rgba.size() * 3);
  for (size_t i = 0; i < rgba.size(); ++i) {
    // Each pixel is one packed 32-bit word. The macros take the channels out whatever the
    // machine's byte order, and alpha is left behind.
    want[3 * i] = TIFFGetR(rgba[i]);
    want[3 * i + 1] = TIFFGetG(rgba[i]);
    want[3 * i + 2] = TIFFGetB(rgba[i]);
  }
  return want;
}

// What Pillow decodes, as 8-bit RGB.
bool pillow_rgb(const std::string& path, const std::string& ppm, Picture* p) {
  // The picture is read only if Python succeeded, so a file left by an earlier case is not taken
  // for this one's result.
  return sh("/usr/bin/python3 -c \"from PIL import Image; Image.open('" + path +
            "').convert('RGB').save('" + ppm + "')\"") == 0 &&
         read_netpbm_rgb(ppm, p);
}

// A YCbCr file with 2 x 2 subsampling, as libtiff's codecs store it: per
// block of 2 x 2 pixels four Y samples, then Cb and Cr; in strips of 6 rows
// or tiles of 16 x 16.
void write_subsampled_ycbcr(const std::string& path, int w, int h, bool tiled,
                            uint16_t compression) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(w));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  // Chroma is shared by 2 x 2 pixels, so the height of a strip or tile must be even, as 6 and 16
  // are.
  TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
  // A strip spans the whole width, so the loop over x0 below runs once per strip and index counts
  // strips. With tiles it counts from left to right and then down, which is libtiff's own
  // numbering.
  const int bw = tiled ? 16 : w, bh = tiled ? 16 : 6;
  if (tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t(bw));
    TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t(bh));
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(bh));
  }
  uint32_t s = 777;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return static_cast<unsigned char>(s >> 24);
  };
  uint32_t index = 0;
  for (int y0 = 0; y0 < h; y0 += bh) {
    for (int x0 = 0; x0 < w; x0 += bw) {
      std::vector<unsigned char> block;
      // Tiles keep their full 16 rows, while the last strip stops at the picture's end. For 23
      // rows that strip has 5, which still needs 3 rows of blocks.
      for (int by = 0; by < (tiled ? bh : std::min(bh, h - y0)); by += 2) {
        // An odd width rounds up to whole blocks: 37 pixels take 19. At 6 bytes each, a strip of 3
        // block rows holds 342 bytes, and a tile of 8 x 8 blocks holds 384.
        for (int bx = 0; bx < bw; bx += 2) {
          for (int i = 0; i < 4; ++i) block.push_back(next());
          // Cb stays within 96 to 159 and the Cr after it within 112 to 143, both around the
          // neutral 128, while Y takes the full range.
          block.push_back(static_cast<unsigned char>(96 + next() / 4));
          block.push_back(static_cast<unsigned char>(112 + next() / 8));
        }
      }
      const tmsize_t n = tmsize_t(block.size());
      // The codec reports the uncompressed bytes it took, so anything but n means a failed write.
      ASSERT_EQ(tiled ? TIFFWriteEncodedTile(tif, index++, block.data(), n)
                      : TIFFWriteEncodedStrip(tif, index++, block.data(), n),
                n);
    }
  }
  TIFFClose(tif);
}

// YCbCr (old-style JPEG among them) and CIELab pictures: libtiff's RGBA
// interface converts them, as Pillow decodes the ones it reads through libtiff.
TEST(TiffReader, YcbcrAndLabEqualLibtiffsRgbaAndPillow) {
  TempDir dir;
  const Picture rgb = pattern(37, 23, 3, 4);
  write_netpbm(dir.file("in.ppm"), rgb);
  const std::string py = "/usr/bin/python3 -c \"from PIL import Image; im = Image.open('IN'); ";
  struct Case {
    const char* name;
    std::string command;  // makes OUT; empty: the file is there
    bool pillow;          // Pillow decodes it through libtiff too
  };
  const std::string fixture = std::string(KELVOIMG_FORMAT_FIXTURES) + "/ojpeg-ycbcr-subsampled.tiff";
  const std::vector<Case> cases = {
      {"old-style JPEG, subsampled tiles", "cp " + fixture + " OUT", true},
      {"Pillow YCbCr LZW", py + "im.convert('YCbCr').save('OUT', compression='tiff_lzw')\"", true},
      {"Pillow YCbCr", py + "im.convert('YCbCr').save('OUT')\"", false},
      {"Pillow CIELab", py + "im.convert('LAB').save('OUT')\"", false},
      {"Pillow CIELab deflate", py + "im.convert('LAB').save('OUT', compression='tiff_adobe_deflate')\"",
       false},
      {"subsampled strips", "", false},
      {"subsampled tiles, deflate", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file("x.tif");
    if (c.command.empty()) {
      // The case's name picks the layout: one that contains "tiles" gets deflated tiles, any other
      // gets uncompressed strips. Renaming a case can change the file it tests.
      const bool tiled = std::strstr(c.name, "tiles") != nullptr;
      write_subsampled_ycbcr(out, 37, 23, tiled, tiled ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
    } else {
      const std::string cmd = expand(c.command, {{"IN", dir.file("in.ppm")}, {"OUT", out}});
      ASSERT_EQ(sh(cmd), 0) << cmd;
    }
    const Decoded d = decode_file(out);
    ASSERT_TRUE(d.ok) << d.reason;
    // The reference is libtiff's conversion of this same file and not the source picture, because
    // turning RGB into YCbCr or CIELab already loses precision.
    EXPECT_EQ(first_difference(d.rgb, libtiff_rgba(out, d.width, d.height)), -1);
    if (c.pillow) {
      Picture p;
      ASSERT_TRUE(pillow_rgb(out, dir.file("pillow.ppm"), &p));
      ASSERT_EQ(p.width, d.width);
      ASSERT_EQ(p.height, d.height);
      EXPECT_EQ(first_difference(d.rgb, p.pixels), -1);
    }
    const Decoded piped = decode_pipe(out);
    ASSERT_TRUE(piped.ok) << piped.reason;
    EXPECT_EQ(piped.rgb, d.rgb);
    // Rows come in file order, as from every other layout: an Orientation
    // tag is the file's to tell (it goes on with the metadata), not a flip
    // of the pixels. (tiffset cannot rewrite an old-style JPEG directory.)
    if (c.command.rfind("cp ", 0) == 0) continue;
    // Tag 274 is Orientation, where 2 mirrors the picture left to right and 4 turns it upside
    // down. The file is changed in place, so the second value replaces the first, and both are
    // compared with the decode made before any change.
    for (const char* orientation : {"2", "4"}) {
      ASSERT_EQ(sh("tiffset -s 274 " + std::string(orientation) + " " + out), 0);
      const Decoded o = decode_file(out);
      ASSERT_TRUE(o.ok) << o.reason;
      EXPECT_EQ(first_difference(o.rgb, d.rgb), -1) << "orientation " << orientation;
    }
  }
  // Its JPEG data cut short inside (the directory comes last): libjpeg
  // fills the rest and only warns, which fails the read.
  std::string damaged = read_file(fixture);
  // The first 400 bytes stay as they are, and so does everything from 3000 on, including the
  // directory that describes the picture.
  for (size_t i = 400; i < 3000; ++i) damaged[i] = char(0xFF);
  write_file(dir.file("d.tif"), damaged);
  EXPECT_EQ(decode_file(dir.file("d.tif")).reason,
            "TIFF: Corrupt JPEG data: premature end of data segment");
  const Decoded o = decode_file(fixture);
  EXPECT_EQ(o.width, 234);
  EXPECT_EQ(o.height, 213);
  EXPECT_EQ(o.facts.format, "TIFF, 8-bit YCbCr");
  EXPECT_EQ(o.facts.lines.at(0), (std::pair<std::string, std::string>{"compression", "old JPEG"}));
}

// A palette's 16-bit entries give their high byte, as tifftopnm (and
// libtiff's RGBA interface and Pillow) take it; entries that all fit in 8
// bits are taken as they are.
TEST(TiffReader, PaletteEntriesAsTifftopnmTakesThem) {
  TempDir dir;
  write_netpbm(dir.file("in.ppm"), pattern(41, 19, 3, 8));
  ASSERT_EQ(sh("/usr/bin/python3 -c \"from PIL import Image; Image.open('" + dir.file("in.ppm") +
               "').convert('P', palette=Image.ADAPTIVE, colors=200).save('" + dir.file("p.tif") +
               "')\""),
            0);
  // Here the reference comes from a separate program, so the rule for palette entries is not just
  // checked against itself.
  ASSERT_EQ(sh("tifftopnm " + dir.file("p.tif") + " > " + dir.file("p.ppm")), 0);
  Picture want;
  ASSERT_TRUE(read_netpbm_rgb(dir.file("p.ppm"), &want));
  const Decoded d = decode_file(dir.file("p.tif"));
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_EQ(first_difference(d.rgb, want.pixels), -1);
  // Pillow stores an entry v as v * 256: one below what rounding by 257
  // gives for every v from 128 up, so the file shows the difference.
  bool high = false;
  // An entry of 200, for instance, is stored as 51200. Its high byte is 200, while 51200 / 257
  // rounds to 199. A picture of dark colours alone would pass under either rule.
  for (unsigned char v : want.pixels) high = high || v >= 128;
  EXPECT_TRUE(high);

  TIFF* tif = TIFFOpen(dir.file("eight.tif").c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(4));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(1));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 2);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
  // Two-bit indices need exactly four entries per channel. None is above 255, so taking the high
  // byte would turn the whole picture black.
  uint16_t r[4] = {0, 255, 17, 200}, g[4] = {1, 2, 3, 4}, b[4] = {250, 251, 252, 253};
  TIFFSetField(tif, TIFFTAG_COLORMAP, r, g, b);
  unsigned char row = 0x1B;  // indices 0, 1, 2, 3
  ASSERT_EQ(TIFFWriteScanline(tif, &row, 0, 0), 1);
  TIFFClose(tif);
  const Decoded e = decode_file(dir.file("eight.tif"));
  ASSERT_TRUE(e.ok) << e.reason;
  // Each pixel reads down the three arrays: index 1 gives 255, 2, 251.
  EXPECT_EQ(e.rgb, (std::vector<unsigned char>{0, 1, 250, 255, 2, 251, 17, 3, 252, 200, 4, 253}));
}

// JPEG-in-TIFF (RGB and YCbCr) against libtiff's own RGBA decode.
TEST(TiffReader, JpegCompressionEqualsLibtiffsRgbaImage) {
  TempDir dir;
  write_netpbm(dir.file("in.ppm"), pattern(48, 40, 3, 9));
  ASSERT_EQ(sh("convert " + dir.file("in.ppm") + " " + dir.file("b.tif")), 0);
  // The options cover libtiff's default of YCbCr, samples kept as RGB, tiles at quality 50 and
  // strips of 16 rows.
  for (const char* options : {"-c jpeg", "-c jpeg:r", "-t -c jpeg:50", "-c jpeg -r 16"}) {
    SCOPED_TRACE(options);
    const std::string out = dir.file("j.tif");
    ASSERT_EQ(sh(std::string("tiffcp ") + options + " " + dir.file("b.tif") + " " + out), 0);
    const Decoded d = decode_file(out);
    ASSERT_TRUE(d.ok) << d.reason;
    // JPEG is lossy, so the source picture cannot be the reference; both sides decode the same
    // compressed file.
    EXPECT_EQ(first_difference(d.rgb, libtiff_rgba(out, 48, 40)), -1);
  }
}

TEST(TiffReader, Facts) {
  TempDir dir;
  std::vector<unsigned char> want;
  write_tiff(dir.file("a.tif"), Layout{PHOTOMETRIC_RGB, 16, 1, true, false, COMPRESSION_LZW}, 20,
             10, &want);
  const Decoded d = decode_file(dir.file("a.tif"));
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_EQ(d.facts.format, "TIFF, 16-bit RGB and alpha");
  using Line = std::pair<std::string, std::string>;
  EXPECT_EQ(d.facts.lines, (std::vector<Line>{{"compression", "LZW"},
                                             {"layout", "tiles of 16 x 16"},
                                             {"maximum value", "65535"},
                                             {"pages", "1"},
                                             {"comment", "made by the tests"}}));
}

TEST(TiffReader, DamagedAndUnreadFilesFail) {
  TempDir dir;
  // Pillow writes the directory before the pixel data: cutting the file
  // leaves a directory whose strips end early.
  write_netpbm(dir.file("in.ppm"), pattern(64, 48, 3));
  ASSERT_EQ(sh("/usr/bin/python3 -c \"from PIL import Image; Image.open('" + dir.file("in.ppm") +
               "').save('" + dir.file("p.tif") + "')\""), 0);
  const std::string pillow = read_file(dir.file("p.tif"));
  for (size_t cut : {size_t(8), size_t(300), pillow.size() / 2, pillow.size() - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    write_file(dir.file("d.tif"), pillow.substr(0, cut));
    for (bool through_pipe : {false, true}) {
      const Decoded d = through_pipe ? decode_pipe(dir.file("d.tif")) : decode_file(dir.file("d.tif"));
      EXPECT_FALSE(d.ok);
      EXPECT_EQ(d.reason.rfind("TIFF: ", 0), 0u) << d.reason;
    }
  }
  // A cut strip's reason names the row it starts at (libtiff's own count is
  // 4294967295 before the first strip of a page, and the strip before's row
  // while it fetches the next).
  {
    TIFF* tif = TIFFOpen(dir.file("p.tif").c_str(), "r");
    ASSERT_NE(tif, nullptr);
    uint32_t rows_per_strip = 0;
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip));
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets));
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts));
    const uint32_t strips = TIFFNumberOfStrips(tif);
    ASSERT_GE(strips, 2u);  // so that the last strip is not the first
    const uint64_t first = offsets[0], first_bytes = counts[0];
    const uint64_t last = offsets[strips - 1], last_bytes = counts[strips - 1];
    TIFFClose(tif);
    ASSERT_EQ(last + last_bytes, pillow.size());
    const std::vector<std::pair<size_t, std::string>> cuts = {
        {size_t(first + 10), "TIFF: Read error at scanline 0; got 10 bytes, expected " +
                                 std::to_string(first_bytes)},
        {pillow.size() - 1, "TIFF: Read error at scanline " +
                                std::to_string((strips - 1) * rows_per_strip) + "; got " +
                                std::to_string(last_bytes - 1) + " bytes, expected " +
                                std::to_string(last_bytes)},
    };
    for (const auto& c : cuts) {
      write_file(dir.file("d.tif"), pillow.substr(0, c.first));
      for (bool through_pipe : {false, true}) {
        const Decoded d = through_pipe ? decode_pipe(dir.file("d.tif")) : decode_file(dir.file("d.tif"));
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.reason, c.second);
      }
    }
  }
  // Broken compressed data, the directory (written last by libtiff) intact.
  for (uint16_t compression : {COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE}) {
    for (bool tiled : {false, true}) {
      const Layout l{PHOTOMETRIC_RGB, 8, 0, tiled, false, compression};
      SCOPED_TRACE(describe(l));
      std::vector<unsigned char> want;
      write_tiff(dir.file("a.tif"), l, 64, 48, &want);
      std::string bad = read_file(dir.file("a.tif"));
      for (size_t i = 8; i < bad.size() / 2; ++i) bad[i] = char(0xFF);
      write_file(dir.file("d.tif"), bad);
      const Decoded d = decode_file(dir.file("d.tif"));
      EXPECT_FALSE(d.ok);
      EXPECT_EQ(d.reason.rfind("TIFF: ", 0), 0u) << d.reason;
    }
  }
  // Float samples and CMYK are refused with a reason of their own.
  ASSERT_EQ(sh("convert -size 8x8 xc:red -colorspace CMYK " + dir.file("c.tif")), 0);
  EXPECT_EQ(decode_file(dir.file("c.tif")).reason,
            "TIFF: the photometric interpretation separated (CMYK) is not read");
}

}  // namespace
}  // namespace kelvo_format_test

namespace kelvo_format_test {
namespace {

// A row of tiles is held whole beside the tile being decoded, and takes the
// memory limit of the call that opened the reader: each case at its figure
// reads, one byte below is refused, naming the option the caller gave.
TEST(TiffReader, ARowOfTilesTakesTheMemoryLimitOfItsCall) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    uint64_t bytes;
  };
  std::vector<unsigned char> want;
  const std::vector<Case> cases = {
      // 40 pixels in 3 tiles of 16 x 16: rows of 144 bytes, 16 of them, and
      // one tile of 768.
      {"RGB", dir.file("rgb.tif"), 3 * 16 * 3 * 16 + 16 * 16 * 3},
      // Each of 3 planes a row of 48 bytes, and one tile of one plane.
      {"RGB, separate planes", dir.file("planes.tif"), 3 * (3 * 16 * 16) + 16 * 16},
      // Through libtiff's RGBA interface: 4 bytes a pixel and 3 of RGB, over
      // the picture's width and a tile's height.
      {"YCbCr", dir.file("ycbcr.tif"), 40 * 16 * 7},
  };
  write_tiff(cases[0].path, {PHOTOMETRIC_RGB, 8, 0, true, false, COMPRESSION_ADOBE_DEFLATE}, 40,
             20, &want);
  write_tiff(cases[1].path, {PHOTOMETRIC_RGB, 8, 0, true, true, COMPRESSION_NONE}, 40, 20, &want);
  write_subsampled_ycbcr(cases[2].path, 40, 20, true, COMPRESSION_ADOBE_DEFLATE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded at = decode_file(c.path, memory_limit(c.bytes));
    EXPECT_TRUE(at.ok) << at.reason;
    EXPECT_EQ(decode_file(c.path, memory_limit(c.bytes - 1)).reason,
              "TIFF: decoding the picture takes " + std::to_string(c.bytes) +
                  " bytes, above the memory limit of " + std::to_string(c.bytes - 1) +
                  " bytes (--memory-limit raises it)");
    kelvo::engine::ReadOptions unnamed;
    unnamed.memory_limit = c.bytes - 1;
    EXPECT_EQ(decode_file(c.path, unnamed).reason,
              "TIFF: decoding the picture takes " + std::to_string(c.bytes) +
                  " bytes, above the memory limit of " + std::to_string(c.bytes - 1) + " bytes");
  }
}

// Readers on two threads at once, each opened with its own limit: neither
// sees the other's.
TEST(TiffReader, ReadersOnTwoThreadsKeepTheirOwnLimits) {
  TempDir dir;
  std::vector<unsigned char> want;
  const std::string path = dir.file("rgb.tif");
  write_tiff(path, {PHOTOMETRIC_RGB, 8, 0, true, false, COMPRESSION_ADOBE_DEFLATE}, 40, 20, &want);
  const uint64_t bytes = 3 * 16 * 3 * 16 + 16 * 16 * 3;
  const std::string refusal = "TIFF: decoding the picture takes " + std::to_string(bytes) +
                              " bytes, above the memory limit of " + std::to_string(bytes - 1) +
                              " bytes (--memory-limit raises it)";
  std::atomic<int> read{0}, refused{0};
  auto reader = [&](uint64_t limit, bool to_read) {
    for (int i = 0; i < 300; ++i) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const Decoded d = decode_fd(fd, memory_limit(limit));
      close(fd);
      if (to_read && d.ok && d.rgb == want) ++read;
      if (!to_read && !d.ok && d.reason == refusal) ++refused;
    }
  };
  std::thread within(reader, bytes, true);
  std::thread above(reader, bytes - 1, false);
  within.join();
  above.join();
  EXPECT_EQ(read.load(), 300);
  EXPECT_EQ(refused.load(), 300);
}

}  // namespace
}  // namespace kelvo_format_test
