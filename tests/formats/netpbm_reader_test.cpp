// Netpbm files of every kind and maximum value, written by the tests and
// by netpbm's own programs, read as 8-bit RGB: round(s * 255 / maxval),
// bit maps 0 for black, grey in three channels.
#include "format_support.h"

namespace kelvo_format_test {
namespace {

struct NetpbmFile {
  std::string bytes;
  std::vector<unsigned char> rgb;  // what the reader must give
};

// A w x h file of kind magic (1 to 6) with maximum value maxval and random
// samples; plain files put `per_line` samples on a line.
NetpbmFile make_netpbm(int magic, int w, int h, unsigned maxval, const std::string& header_extra = "") {
  // Works out the expected RGB from the same samples it writes, so the reader's own arithmetic
  // never enters the comparison.
  NetpbmFile f;
  const bool bits = magic == 1 || magic == 4;
  const int channels = (magic == 3 || magic == 6) ? 3 : 1;
  // Bit maps have no maximum value in their header, so that line is left out for kinds 1 and 4.
  f.bytes = "P" + std::to_string(magic) + header_extra + "\n" + std::to_string(w) + " " +
            std::to_string(h) + "\n" + (bits ? "" : std::to_string(maxval) + "\n");
  // A fixed seed makes the same arguments give the same file on every run.
  uint32_t s = 99 + magic + maxval;
  for (int y = 0; y < h; ++y) {
    // Rows of a raw bit map are padded to whole bytes: 9 pixels take 2. A fresh zeroed row leaves
    // the padding bits at 0.
    std::vector<unsigned char> bitrow((w + 7) / 8, 0);
    for (int x = 0; x < w; ++x) {
      unsigned char px[3];
      for (int c = 0; c < channels; ++c) {
        s = s * 1664525u + 1013904223u;
        const unsigned v = bits ? (s >> 31) : (s >> 8) % (maxval + 1);
        // Rounds to nearest in whole numbers, halves going up: sample 1 of maximum 2 gives (510 +
        // 2) / 4 = 128. In a bit map a 1 is black, hence the inversion.
        px[c] = bits ? (v ? 0 : 255) : static_cast<unsigned char>((uint64_t(v) * 255 * 2 + maxval) / (2 * maxval));
        if (magic <= 3) {
          // The line breaks fall inside rows and pixels, so a reader must not tie lines of text to
          // rows of the picture.
          f.bytes += std::to_string(v) + ((x + c) % 7 == 6 ? "\n" : " ");
        } else if (magic == 4) {
          // The leftmost pixel is the highest bit: pixel 9 sets 0x40 in byte 1.
          if (v) bitrow[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
        } else if (maxval > 255) {
          // Above 255 a raw sample takes two bytes, the high one first.
          f.bytes += char(v >> 8);
          f.bytes += char(v & 255);
        } else {
          f.bytes += char(v);
        }
      }
      for (int c = 0; c < 3; ++c) f.rgb.push_back(px[channels == 3 ? c : 0]);
    }
    if (magic == 4) f.bytes.append(bitrow.begin(), bitrow.end());
    if (magic <= 3) f.bytes += "\n";
  }
  return f;
}

TEST(NetpbmReader, EveryKindAndMaximumValue) {
  TempDir dir;
  for (int magic = 1; magic <= 6; ++magic) {
    const bool bits = magic == 1 || magic == 4;
    for (unsigned maxval : {1u, 2u, 3u, 15u, 100u, 254u, 255u, 256u, 1000u, 4095u, 65534u, 65535u}) {
      // The header cannot state another maximum for a bit map, so further values would repeat the
      // same kind of file.
      if (bits && maxval != 1) continue;
      // 8195: rows that the reader takes in more than one piece.
      for (int w : {1, 7, 9, 17, 8195}) {
        // The wide picture is kept to 1, 255 and 65535, the last of which has two-byte samples in
        // raw files.
        if (w == 8195 && maxval != 1 && maxval != 255 && maxval != 65535) continue;
        SCOPED_TRACE("P" + std::to_string(magic) + " maxval " + std::to_string(maxval) + " width " +
                     std::to_string(w));
        const NetpbmFile f = make_netpbm(magic, w, 5, maxval);
        write_file(dir.file("x.pnm"), f.bytes);
        const Decoded d = decode_file(dir.file("x.pnm"));
        ASSERT_TRUE(d.ok) << d.reason;
        EXPECT_EQ(d.width, w);
        EXPECT_EQ(d.height, 5);
        EXPECT_EQ(first_difference(d.rgb, f.rgb), -1);
      }
    }
  }
}

TEST(NetpbmReader, HeaderCommentsAndWhiteSpace) {
  TempDir dir;
  // The first samples are 10, the code of a newline. A reader that skipped more than the single
  // white space after the maximum value would swallow them and come up short.
  const std::string body = std::string(3, char(10)) + std::string(3, char(200));
  const std::vector<std::string> headers = {
      "P6 2 1 255 ", "P6\t2\r1\n255\n", "P6#one\n2 #two\n1\n#three\n255\n", "P6\n#\n#\n2 1\n255\n"};
  for (const std::string& head : headers) {
    SCOPED_TRACE(head);
    write_file(dir.file("h.ppm"), head + body);
    const Decoded d = decode_file(dir.file("h.ppm"));
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.rgb, std::vector<unsigned char>(body.begin(), body.end()));
  }
  write_file(dir.file("c.ppm"), "P3\n# made by the tests\n1 1\n7\n7 0 7\n");
  const Decoded d = decode_file(dir.file("c.ppm"));
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_EQ(d.rgb, (std::vector<unsigned char>{255, 0, 255}));
  EXPECT_EQ(d.facts.format, "P3 (plain pixel map)");
  using Line = std::pair<std::string, std::string>;
  // The comment keeps the space that follows its # sign.
  EXPECT_EQ(d.facts.lines, (std::vector<Line>{{"maximum value", "7"}, {"comment", " made by the tests"}}));
}

TEST(NetpbmReader, FilesOfNetpbmsPrograms) {
  TempDir dir;
  const Picture p = pattern(23, 11, 3, 4);
  write_netpbm(dir.file("in.ppm"), p);
  const std::string in = dir.file("in.ppm");
  struct Case {
    const char* name;
    std::string command;
  };
  // Each gives back the source picture: 16-bit and plain copies of 8-bit samples
  // are exact; grey and bit maps compared with netpbm's own 8-bit conversion.
  const std::vector<Case> exact = {
      {"pamdepth 65535", "pamdepth 65535 " + in},
      {"pnmtoplainpnm", "pnmtoplainpnm " + in},
      {"pamdepth 65535 plain", "pamdepth 65535 " + in + " | pnmtoplainpnm"},
  };
  // Going from 8 to 16 bits multiplies a sample by 257, and the reader's rounding divides it out
  // again, so these must match the source picture itself.
  for (const Case& c : exact) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sh(c.command + " > " + dir.file("x.pnm")), 0);
    const Decoded d = decode_file(dir.file("x.pnm"));
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(first_difference(d.rgb, p.pixels), -1);
  }
  // These commands lose information, so the source picture cannot serve as the reference. The file
  // they produce is converted by netpbm and compared with that instead.
  for (const char* tail : {"ppmtopgm", "ppmtopgm | pamditherbw | pamtopnm", "ppmtopgm | pgmtopbm | pnmtoplainpnm",
                           "pamdepth 7", "pamdepth 1023 | pnmtoplainpnm"}) {
    SCOPED_TRACE(tail);
    ASSERT_EQ(sh("cat " + in + " | " + tail + " > " + dir.file("x.pnm")), 0);
    const Decoded d = decode_file(dir.file("x.pnm"));
    ASSERT_TRUE(d.ok) << d.reason;
    ASSERT_EQ(sh("pamdepth 255 " + dir.file("x.pnm") + " | pamtopnm > " + dir.file("ref.pnm")), 0);
    Picture ref;
    // A failed read here is not an error: it is how a bit map is told apart from grey and colour.
    if (read_netpbm_rgb(dir.file("ref.pnm"), &ref)) {
      EXPECT_EQ(first_difference(d.rgb, ref.pixels), -1);
    } else {
      // A bit map stays a bit map through pamdepth: black is 1.
      ASSERT_EQ(sh("pnmtopnm " + dir.file("x.pnm") + " | pbmtopgm 1 1 | pamtopnm > " + dir.file("ref.pnm")), 0);
      ASSERT_TRUE(read_netpbm_rgb(dir.file("ref.pnm"), &ref));
      EXPECT_EQ(first_difference(d.rgb, ref.pixels), -1);
    }
  }
}

TEST(NetpbmReader, DamagedFilesFail) {
  TempDir dir;
  struct Case {
    std::string bytes;
    const char* reason;
  };
  // The size limits show in the numbers: the first case needs 24 bytes and has 15, and the 9-pixel
  // bit map needs 4 and has 3. A width of 715827883 makes rows of 2147483649 bytes, just over a
  // signed 32-bit integer. In the last case 03 E9 is 1001, one above the maximum.
  const std::vector<Case> cases = {
      {"P6\n2 2\n1000\n" + std::string(15, '\0'), "Netpbm: the file is shorter than its header announces"},
      {"P3\n2 1\n9\n1 2 3 4 5", "Netpbm: the file is shorter than its header announces"},
      {"P3\n1 1\n9\n1 2 10\n", "Netpbm: a sample is above the maximum value"},
      {"P2\n1 1\n9\n1x\n", "Netpbm: the raster holds something other than a number"},
      {"P1\n2 1\n0 2\n", "Netpbm: a bit map holds a sample other than 0 or 1"},
      {"P4\n9 2\n\xff\x80\xff", "Netpbm: the file is shorter than its header announces"},
      {"P2\n1 1\n65536\n0\n", "Netpbm: the maximum value 65536 is out of range (1 to 65535)"},
      {"P2\n1 1\n0\n0\n", "Netpbm: the maximum value 0 is out of range (1 to 65535)"},
      {"P2\n0 1\n255\n", "Netpbm: the picture's size 0 x 1 is out of range"},
      {"P3\n715827883 1\n255\n", "Netpbm: the picture's size 715827883 x 1 is out of range"},
      {"P3\n99999999999 1\n255\n", "Netpbm: a header number is out of range"},
      {"P3\n2 x\n", "Netpbm: the header holds something other than a number"},
      {"P3\n2 2", "Netpbm: the file is shorter than its header announces"},
      {std::string("P5\n2 1\n1000\n\x03\xe9\0\0", 16), "Netpbm: a sample is above the maximum value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    write_file(dir.file("d.pnm"), c.bytes);
    // The reason must be the same word for word whether the input can seek or not.
    for (bool through_pipe : {false, true}) {
      const Decoded d = through_pipe ? decode_pipe(dir.file("d.pnm")) : decode_file(dir.file("d.pnm"));
      EXPECT_FALSE(d.ok);
      EXPECT_EQ(d.reason, c.reason);
    }
  }
  // A comment that never ends. With the three bytes before it the header passes 1 MiB, where the
  // reader has to give up.
  write_file(dir.file("long.pnm"), "P2\n" + std::string(size_t(1) << 20, '#'));
  EXPECT_EQ(decode_file(dir.file("long.pnm")).reason, "Netpbm: the header is longer than 1 MiB");
  // Raw P5 and P6 headers that nothing takes keep ILoad's reasons.
  write_file(dir.file("iload.pnm"), std::string("P5\n1 1\n65536\n\0\0", 15));
  // The same maximum of 65536 in a plain P2 file, in the table above, gets the Netpbm reason
  // instead.
  EXPECT_EQ(decode_file(dir.file("iload.pnm")).reason, "ILoad: maximum value above 255 is not supported");
}

}  // namespace
}  // namespace kelvo_format_test
