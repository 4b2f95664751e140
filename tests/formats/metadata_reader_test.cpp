// What the readers keep of a file's metadata, on blocks built byte by byte:
// EXIF checked, its thumbnail unlinked and cleared, malformed blocks dropped;
// ICC profiles checked and described; resolution between units; the lines
// `info` prints.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "metadata.h"

namespace kelvo_metadata_test {
namespace {

using namespace std::string_literals;

using kelvo::engine::exif_orientation;
using kelvo::engine::icc_description;
using kelvo::engine::is_utf8;
using kelvo::engine::Metadata;
using kelvo::engine::minimal_exif;
using kelvo::engine::one_line;
using kelvo::engine::Resolution;
using kelvo::engine::ResolutionUnit;

// A TIFF-structure block written in either byte order.
class Block {
 public:
  // Starts with the eight-byte TIFF header: the order mark with the number 42, then the offset of
  // IFD0, fixed at 8, so the first directory written must follow at once. The explicit length 4
  // keeps the mark's NUL byte. Offsets given to entry() count from this header.
  explicit Block(bool big) : big_(big) {
    bytes_ = big ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    u32(8);
  }
  void u16(uint32_t v) {
    // The shift picks which byte goes first: 0x0112 becomes 01 12 in a big-endian block and 12 01
    // in a little-endian one.
    for (int i = 0; i < 2; ++i) bytes_ += static_cast<char>(big_ ? v >> (8 - 8 * i) : v >> (8 * i));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_ += static_cast<char>(big_ ? v >> (24 - 8 * i) : v >> (8 * i));
  }
  // Writes one 12-byte directory entry; its value field holds either the value itself or the
  // offset of data placed elsewhere, and the caller works out that offset.
  void entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    u16(tag);
    u16(type);
    u32(count);
    // A single SHORT sits in the first two bytes of the four-byte field. Written as a 32-bit
    // number, a big-endian 6 would be 00 00 00 06 and read back as 0.
    if (type == 3 && count == 1) {
      u16(value);
      u16(0);
    } else {
      u32(value);
    }
  }
  void raw(const std::string& s) { bytes_ += s; }
  size_t size() const { return bytes_.size(); }
  const std::string& bytes() const { return bytes_; }

 private:
  bool big_;
  std::string bytes_;
};

// IFD0 (Orientation, Make, the EXIF and GPS IFDs), their values, then IFD1
// and its JPEG thumbnail at the end, as cameras lay them out.
std::string camera_block(bool big, const std::string& thumbnail) {
  Block b(big);
  // Each offset is the one before plus the size of what lies there; a directory takes 2 bytes of
  // count, 12 for each entry and 4 for the next directory's offset. That gives IFD0 at 8, Make at
  // 62, the EXIF IFD at 70, GPS at 88, IFD1 at 106 and the thumbnail at 136. The writes below must
  // keep this order and these sizes.
  const uint32_t ifd0 = 8, make = ifd0 + 2 + 4 * 12 + 4, exif_ifd = make + 8;
  const uint32_t gps_ifd = exif_ifd + 2 + 12 + 4, ifd1 = gps_ifd + 2 + 12 + 4;
  const uint32_t thumb = ifd1 + 2 + 2 * 12 + 4;
  b.u16(4);
  b.entry(0x010F, 2, 8, make);  // Make
  b.entry(0x0112, 3, 1, 6);     // Orientation
  b.entry(0x8769, 4, 1, exif_ifd);
  b.entry(0x8825, 4, 1, gps_ifd);
  // IFD0's next-directory field: the link that has to read zero once the thumbnail is gone.
  b.u32(ifd1);
  // Seven letters and a NUL, the 8 bytes that Make's count announces and that the EXIF IFD's
  // offset allows for.
  b.raw(std::string("KelvoCa\0", 8));
  b.u16(1);
  b.entry(0x9000, 7, 4, 0x30323332);  // ExifVersion, inline
  b.u32(0);
  b.u16(1);
  b.entry(0x0000, 1, 4, 0x00000302);  // GPSVersionID, inline
  b.u32(0);
  b.u16(2);
  // The two tags of IFD1 that locate the JPEG: its offset, then its length in bytes.
  b.entry(0x0201, 4, 1, thumb);
  b.entry(0x0202, 4, 1, static_cast<uint32_t>(thumbnail.size()));
  b.u32(0);
  b.raw(thumbnail);
  return b.bytes();
}

// 306 bytes between JPEG's start and end markers. The run of T is filler that a test can search
// for to see whether any of the thumbnail survived.
const std::string kThumbnail = std::string("\xff\xd8\xff\xdb", 4) + std::string(300, 'T') + "\xff\xd9";

TEST(Exif, TheThumbnailIsUnlinkedClearedAndCutInBothByteOrders) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "MM" : "II");
    const std::string block = camera_block(big, kThumbnail);
    Metadata m;
    // The block goes in behind the "Exif\0\0" prefix of a JPEG segment; the sizes checked below
    // leave no room for those six bytes, so they must be stripped. Other tests pass the bare
    // block.
    ASSERT_TRUE(m.set_exif(std::string("Exif\0\0", 6) + block));
    EXPECT_EQ(m.orientation, 6);
    // Its GPS directory holds a version and no position.
    EXPECT_FALSE(m.exif_has_gps);
    // Cut where IFD1 began: IFD0's tree is whole, IFD0 points nowhere next.
    const size_t ifd1 = 8 + 2 + 48 + 4 + 8 + 18 + 18;
    ASSERT_EQ(m.exif.size(), ifd1);
    // Bytes 0 to 57 are the header, the count and the four entries; 58 to 61 are the link to IFD1,
    // now zero; 62 to 105 are Make and the EXIF and GPS directories, unchanged.
    EXPECT_EQ(m.exif, block.substr(0, 8 + 2 + 48) + std::string(4, '\0') + block.substr(62, ifd1 - 62));
    EXPECT_EQ(exif_orientation(m.exif), 6);
  }
}

TEST(Exif, AThumbnailBeforeOtherDataIsClearedInPlace) {
  // IFD1 and the thumbnail first, IFD0 after them: nothing can be cut.
  const uint32_t ifd1 = 8, thumb = ifd1 + 2 + 24 + 4;
  // IFD1 at 8 takes 30 bytes, so the thumbnail starts at 38 and IFD0 at 344. The header is written
  // by hand because Block's own always points at 8.
  const uint32_t ifd0 = thumb + static_cast<uint32_t>(kThumbnail.size());
  std::string bytes = std::string("II*\0", 4);
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(ifd0 >> (8 * i));
  Block rest(false);
  rest.u16(2);
  rest.entry(0x0201, 4, 1, thumb);
  rest.entry(0x0202, 4, 1, static_cast<uint32_t>(kThumbnail.size()));
  rest.u32(0);
  rest.raw(kThumbnail);
  rest.u16(1);
  rest.entry(0x0112, 3, 1, 8);
  rest.u32(ifd1);
  // Block has put its own header in front of these directories. Dropping those 8 bytes and using
  // the hand-made ones instead leaves every offset as computed.
  bytes += rest.bytes().substr(8);
  Metadata m;
  ASSERT_TRUE(m.set_exif(bytes));
  EXPECT_EQ(m.orientation, 8);
  // IFD0 lies behind the thumbnail, so shortening the block would lose it. The size must stay and
  // the picture's bytes must be overwritten where they are.
  EXPECT_EQ(m.exif.size(), bytes.size());
  EXPECT_EQ(m.exif.find('T'), std::string::npos);
  EXPECT_EQ(m.exif.find("\xff\xd8"), std::string::npos);
  EXPECT_FALSE(m.exif_has_gps);
}

TEST(Exif, AMalformedBlockIsDroppedAndOneThatPointsIntoItselfEnds) {
  const std::string good = camera_block(false, kThumbnail);
  std::string past_end = good;
  past_end[4] = '\x7f';
  std::string too_many = good;
  // 255 entries would need 3060 bytes, and the whole block has 442.
  too_many[8] = '\xff';  // IFD0 announces 255 entries
  std::string bad_order = good;
  bad_order[0] = 'X';
  const std::vector<std::pair<const char*, std::string>> malformed = {
      {"empty", ""},
      {"header only", good.substr(0, 8)},
      {"byte order", bad_order},
      {"IFD0 past the end", past_end},
      {"entries past the end", too_many},
      {"cut inside IFD0", good.substr(0, 30)},
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.first);
    Metadata m;
    m.orientation = 3;  // what another block said stays
    // A refusal must leave the orientation alone, since a reader may have learnt it from somewhere
    // else. The 3 set above would show any reset.
    EXPECT_FALSE(m.set_exif(c.second));
    EXPECT_TRUE(m.exif.empty());
    EXPECT_EQ(m.orientation, 3);
  }
  // The EXIF IFD pointing at IFD0 and IFD1 pointing at IFD0: kept, ended.
  Block b(true);
  // IFD0 starts at 8, and both the EXIF pointer and the next-directory link name that same offset.
  // A reader that follows links without remembering where it has been would never return.
  b.u16(2);
  b.entry(0x8769, 4, 1, 8);
  b.entry(0x0112, 3, 1, 9);  // not an orientation
  b.u32(8);
  Metadata m;
  ASSERT_TRUE(m.set_exif(b.bytes()));
  // Orientations run from 1 to 8, so 9 counts as none given, which is 0.
  EXPECT_EQ(m.orientation, 0);
  EXPECT_EQ(m.exif.size(), b.size());
}

// IFD0 with the GPS directory holding the given tags (each three RATIONALs
// of the given denominator, or GPSVersionID / GPSStatus inline), the
// rationals after it.
std::string gps_block(const std::vector<uint16_t>& tags, uint32_t denominator) {
  Block b(true);
  const uint32_t gps = 8 + 2 + 12 + 4;
  // The rationals start behind the GPS directory: with three tags that is 26 + 2 + 36 + 4 = 68.
  // The latitude's 24 bytes go there and the longitude's at 92.
  uint32_t values = gps + 2 + 12 * static_cast<uint32_t>(tags.size()) + 4;
  b.u16(1);
  b.entry(0x8825, 4, 1, gps);
  b.u32(0);
  b.u16(static_cast<uint32_t>(tags.size()));
  std::string rationals;
  for (uint16_t tag : tags) {
    if (tag == 0x0002 || tag == 0x0004) {
      b.entry(tag, 5, 3, values);
      values += 24;
      // Each rational is built in a Block of its own for the byte order, and its 8 header bytes
      // are cut off. They are gathered aside because the directory has to be complete before its
      // data begins.
      for (uint32_t v : {48u, 51u, 2400u}) {
        Block r(true);
        r.u32(v);
        r.u32(denominator);
        rationals += r.bytes().substr(8);
      }
    } else {
      // One to four single bytes fit in the value field itself, so no offset is used and `values`
      // does not move.
      b.entry(tag, 1, 4, 0x02030000);
    }
  }
  b.u32(0);
  b.raw(rationals);
  return b.bytes();
}

TEST(Exif, WithGpsOnlyWhenTheGpsDirectoryHoldsAPosition) {
  // A position needs both latitude and longitude with usable denominators. Cameras may write a GPS
  // directory without a fix, and that must not be reported as a location.
  const std::vector<std::tuple<const char*, std::vector<uint16_t>, uint32_t, bool>> cases = {
      {"a version only", {0x0000}, 1, false},
      {"a version and a status", {0x0000, 0x0009}, 1, false},
      {"a latitude only", {0x0000, 0x0002}, 1, false},
      {"a longitude only", {0x0004}, 1, false},
      {"latitude and longitude", {0x0000, 0x0002, 0x0004}, 100, true},
      {"no fix: every value 0/0", {0x0002, 0x0004}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::get<0>(c));
    Metadata m;
    ASSERT_TRUE(m.set_exif(gps_block(std::get<1>(c), std::get<2>(c))));
    EXPECT_EQ(m.exif_has_gps, std::get<3>(c));
    // Nothing but the EXIF block is set beyond what it carries, so its line is the last one that
    // facts() gives.
    EXPECT_EQ(m.facts().back().second.find("with GPS") != std::string::npos, std::get<3>(c));
  }
}

// IFD0 with the resolution tags given (value 0: left out).
std::string resolution_block(uint32_t x, uint32_t y, uint32_t unit, uint32_t denominator = 1) {
  Block b(false);
  const uint32_t n = (x ? 1 : 0) + (y ? 1 : 0) + (unit ? 1 : 0);
  // With both directions and a unit there are three entries, and the rationals start at 8 + 2 + 36
  // + 4 = 50, the second at 58. A tag left out moves them 12 bytes forward.
  uint32_t values = 8 + 2 + 12 * n + 4;
  b.u16(n);
  std::string rationals;
  for (auto tv : {std::make_pair(0x011Au, x), std::make_pair(0x011Bu, y)}) {
    if (!tv.second) continue;
    b.entry(static_cast<uint16_t>(tv.first), 5, 1, values);
    values += 8;
    Block r(false);
    // Scaling the numerator too keeps the value: 240 with denominator 10 is stored as 2400/10.
    // Denominator 0 gives 0/0, which no reader can use.
    r.u32(tv.second * denominator);
    r.u32(denominator);
    rationals += r.bytes().substr(8);
  }
  if (unit) b.entry(0x0128, 3, 1, unit);
  b.u32(0);
  b.raw(rationals);
  return b.bytes();
}

TEST(Exif, ItsResolutionStandsInWhereTheFileGivesNoUnit) {
  struct Case {
    const char* name;
    std::string block;
    Resolution own;  // the file's own, before the EXIF block's is taken
    Resolution want;
  };
  const Resolution none;
  const Resolution jfif_ratio{1, 2, ResolutionUnit::kNone};
  const Resolution jfif_dpi{72, 72, ResolutionUnit::kInch};
  const std::vector<Case> cases = {
      {"inches", resolution_block(300, 300, 2), none, {300, 300, ResolutionUnit::kInch}},
      {"no unit tag: inches", resolution_block(240, 180, 0, 10), none, {240, 180, ResolutionUnit::kInch}},
      {"centimetres", resolution_block(118, 118, 3), jfif_ratio, {118, 118, ResolutionUnit::kCentimetre}},
      {"a unit of its own wins", resolution_block(300, 300, 2), jfif_dpi, jfif_dpi},
      {"EXIF without a unit says nothing", resolution_block(300, 300, 1), none, none},
      {"a unit unknown", resolution_block(300, 300, 4), none, none},
      {"one direction only", resolution_block(300, 0, 2), none, none},
      {"a zero denominator", resolution_block(300, 300, 2, 0), jfif_ratio, jfif_ratio},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m;
    ASSERT_TRUE(m.set_exif(c.block));
    // The file's own resolution has to be in place before take_exif_resolution(), which decides by
    // its unit: a bare ratio or nothing gives way to the EXIF values, a real unit does not. When
    // the EXIF values are unusable, it stays as it was.
    m.resolution = c.own;
    m.take_exif_resolution();
    EXPECT_EQ(m.resolution.x, c.want.x);
    EXPECT_EQ(m.resolution.y, c.want.y);
    EXPECT_EQ(m.resolution.unit, c.want.unit);
  }
}

TEST(Exif, BytesNoDirectoryAccountsForStayAndOnlyTheThumbnailsEndIsCut) {
  // IFD0, a maker note of 16 bytes, IFD1, 10 bytes that only the maker
  // note's own directory points at (as Nikon's do), the thumbnail.
  Block b(true);
  // The note is at 26, IFD1 at 42, the extra bytes at 72 and the thumbnail at 82. Cutting at IFD1,
  // as the camera block allows, would destroy the extra bytes, so the cut falls at 82 and IFD1 is
  // only zeroed.
  const uint32_t note = 8 + 2 + 12 + 4, ifd1 = note + 16, extra = ifd1 + 2 + 24 + 4;
  const uint32_t thumb = extra + 10;
  b.u16(1);
  b.entry(0x927C, 7, 16, note);
  b.u32(ifd1);
  // The s suffix makes the literal keep its NUL bytes and so its full 16; as a plain C string it
  // would end after five, and everything behind it would miss its offset.
  b.raw("Nikon\0\2\x10\0\0MM\0*\0\0"s);
  b.u16(2);
  b.entry(0x0201, 4, 1, thumb);
  b.entry(0x0202, 4, 1, static_cast<uint32_t>(kThumbnail.size()));
  b.u32(0);
  b.raw("NEFdepth14"s);
  b.raw(kThumbnail);
  Metadata m;
  ASSERT_TRUE(m.set_exif(b.bytes()));
  ASSERT_EQ(m.exif.size(), thumb);
  EXPECT_EQ(m.exif.substr(extra, 10), "NEFdepth14");
  EXPECT_EQ(m.exif.substr(note, 16), b.bytes().substr(note, 16));
  EXPECT_EQ(m.exif.substr(ifd1, 30), std::string(30, '\0'));
  // The same with the thumbnail padded to an even offset and a byte after
  // it: the padding goes with it.
  Block c(true);
  c.u16(1);
  c.entry(0x0112, 3, 1, 1);
  c.u32(8 + 18);
  c.u16(2);
  c.entry(0x0201, 4, 1, 8 + 18 + 30 + 2);
  c.entry(0x0202, 4, 1, static_cast<uint32_t>(kThumbnail.size()));
  c.u32(0);
  c.raw(std::string(2, '\0') + kThumbnail + std::string(1, '\0'));
  ASSERT_TRUE(m.set_exif(c.bytes()));
  // IFD1 starts at 26, and only zeros surround the thumbnail from there on, so the cut can go back
  // to 26 instead of stopping at the picture's start, 58.
  EXPECT_EQ(m.exif.size(), 8u + 18);
}

// Photoshop's resources: each "8BIM", its number, a name, its data.
std::string resource(unsigned id, const std::string& name, const std::string& data) {
  std::string r = "8BIM";
  r += static_cast<char>(id >> 8);
  r += static_cast<char>(id);
  // The name is a length byte and its characters, padded to an even total: an empty name takes 2
  // bytes, and "thumb" takes 6 with no padding.
  r += static_cast<char>(name.size());
  r += name;
  if ((name.size() + 1) & 1) r += '\0';
  // The size is that of the data alone. An odd length is followed by a padding byte it does not
  // count, which a reader must step over to find the next resource.
  for (int i = 0; i < 4; ++i) r += static_cast<char>(data.size() >> (24 - 8 * i));
  r += data;
  if (data.size() & 1) r += '\0';
  return r;
}

TEST(Iptc, ResourcesAreCheckedAndTheirThumbnailsDropped) {
  // One dataset: a marker, two numbers, a 16-bit length of 14 and the text. The literal is split
  // after \x0e because the A would otherwise be read as another hex digit.
  const std::string record = "\x1c\x02\x78\x00\x0e" "A pier at dawn"s;
  const std::string caption = resource(0x0404, "", record + "\x1c\x02\x19\x00\x03sea"s);
  const std::string resolution = resource(0x03ED, "", std::string(16, 'r'));
  // The odd length tests the step over the padding: missing it would lose the caption that
  // follows.
  const std::string thumbnail = resource(0x040C, "", std::string(301, 'T'));
  const std::string old_thumbnail = resource(0x0409, "thumb", std::string(40, 'T'));
  Metadata m;
  ASSERT_TRUE(m.set_iptc("Photoshop 3.0\0"s + resolution + thumbnail + caption + old_thumbnail));
  EXPECT_EQ(m.iptc, resolution + caption);
  EXPECT_EQ(m.iptc_record(), record + "\x1c\x02\x19\x00\x03sea"s);
  EXPECT_EQ(m.facts().back(), std::make_pair(std::string("iptc"), std::to_string(m.iptc.size()) + " bytes"));
  // TIFF's tag holds the record alone: back as one resource.
  Metadata t;
  t.set_iptc_record(record);
  EXPECT_EQ(t.iptc, resource(0x0404, "", record));
  EXPECT_EQ(t.iptc_record(), record);
  // The last resource's padding may be missing.
  ASSERT_EQ(record.size() % 2, 1u);
  std::string unpadded = resource(0x0404, "", record);
  unpadded.pop_back();
  // The 19 data bytes run right up to the end of the block, so the padding may be skipped only if
  // it is there.
  EXPECT_TRUE(m.set_iptc(unpadded));
  EXPECT_EQ(m.iptc_record(), record);
  const std::vector<std::pair<const char*, std::string>> malformed = {
      {"empty", ""},
      {"not a resource", "8BIX" + caption.substr(4)},
      {"cut inside its data", caption.substr(0, caption.size() - 4)},
      {"cut inside its header", caption.substr(0, 9)},
      {"only a thumbnail", thumbnail},
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.first);
    // m still holds the record accepted above, so the first refusal also shows that set_iptc()
    // empties what was there. A block with nothing but a thumbnail is refused because nothing
    // remains to keep.
    EXPECT_FALSE(m.set_iptc(c.second));
    EXPECT_TRUE(m.iptc.empty());
  }
  t.strip();
  EXPECT_TRUE(t.iptc.empty());
}

TEST(Exif, TheMinimalBlockHoldsTheOrientationOnly) {
  for (int o = 1; o <= 8; ++o) EXPECT_EQ(exif_orientation(minimal_exif(o)), o);
  Metadata m;
  // With no block, only an orientation that turns or mirrors the picture is worth writing: 0
  // (unknown) and 1 (normal) give nothing, 6 gives a minimal block. A kept block is written as it
  // is, since it has its own orientation tag.
  EXPECT_EQ(m.exif_to_write(), "");
  m.orientation = 1;
  EXPECT_EQ(m.exif_to_write(), "");
  m.orientation = 6;
  EXPECT_EQ(m.exif_to_write(), minimal_exif(6));
  ASSERT_TRUE(m.set_exif(camera_block(false, kThumbnail)));
  EXPECT_EQ(m.exif_to_write(), m.exif);
}

// A profile of the given colour space with a 'desc' tag of type desc (v2)
// or mluc (v4).
std::string profile(const char* space, bool v4, const std::string& text) {
  // The fixed header takes 128 bytes, the tag count 4 and the single table entry 12, which is why
  // the tag's data is at offset 144. The v4 flag picks only the kind of description; the version
  // byte at 8 stays 0.
  std::string p(128, '\0');
  p.replace(12, 4, "mntr");
  p.replace(16, 4, space);
  p.replace(20, 4, "XYZ ");
  p.replace(36, 4, "acsp");
  const auto be32 = [](uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (24 - 8 * i));
    return s;
  };
  std::string tag;
  if (v4) {
    std::string utf16;
    // A zero byte before each character makes big-endian UTF-16, which holds for ASCII text only.
    // The text begins 28 bytes into the tag, behind the type, the reserved word, the record count
    // and size, the language and country, and the length and offset.
    for (char c : text) utf16 += std::string(1, '\0') + c;
    tag = "mluc" + be32(0) + be32(1) + be32(12) + "enUS" + be32(uint32_t(utf16.size())) + be32(28) + utf16;
  } else {
    tag = "desc" + be32(0) + be32(uint32_t(text.size() + 1)) + text + std::string(1, '\0');
  }
  p += be32(1) + "desc" + be32(144) + be32(uint32_t(tag.size()));
  p += tag;
  // The length field comes first in the profile but can be filled in only when the tag has been
  // added.
  p.replace(0, 4, be32(uint32_t(p.size())));
  return p;
}

TEST(Icc, OnlySoundRgbProfilesAreKeptAndDescribed) {
  Metadata m;
  EXPECT_TRUE(m.set_icc(profile("RGB ", false, "Adobe RGB (1998)")));
  EXPECT_EQ(icc_description(m.icc), "Adobe RGB (1998)");
  EXPECT_TRUE(m.set_icc(profile("RGB ", true, "Display P3")));
  EXPECT_EQ(icc_description(m.icc), "Display P3");
  std::string longer = profile("RGB ", false, "x");
  longer.replace(0, 4, std::string("\0\0\x10\0", 4));  // says 4096 bytes
  std::string no_signature = profile("RGB ", false, "x");
  no_signature.replace(36, 4, "xxxx");
  std::string link = profile("RGB ", false, "x");
  link.replace(12, 4, "link");
  std::string no_pcs = profile("RGB ", false, "x");
  no_pcs.replace(20, 4, "RGB ");
  std::string tag_outside = profile("RGB ", false, "x");
  // Byte 140 is the size in the tag's table entry: 4096 bytes from offset 144 reach beyond the
  // profile.
  tag_outside.replace(140, 4, std::string("\0\0\x10\0", 4));
  std::string intent = profile("RGB ", false, "x");
  // This reads as 65536, while the rendering intents are 0 to 3. The low 16 bits are zero, so a
  // check of those alone would let it pass.
  intent.replace(64, 4, std::string("\0\x01\0\0", 4));
  // 178 bytes: a length that is not a whole number of words, which version
  // 4 forbids and version 2 allows.
  std::string v4_odd = profile("RGB ", true, "abc");
  // Copied before the version byte is set, so the two profiles differ in that byte alone and the
  // length rule is what decides between them.
  std::string v2_odd = v4_odd;
  v4_odd[8] = 4;
  ASSERT_NE(v4_odd.size() % 4, 0u);
  EXPECT_TRUE(m.set_icc(v2_odd));
  const std::vector<std::pair<const char*, std::string>> dropped = {
      {"grey", profile("GRAY", false, "Gray Gamma 2.2")},
      {"CMYK", profile("CMYK", true, "Coated FOGRA39")},
      {"longer than its bytes", longer},
      {"no signature", no_signature},
      {"too short", profile("RGB ", false, "x").substr(0, 100)},
      {"a device link", link},
      {"no connection space", no_pcs},
      {"a tag past its end", tag_outside},
      {"no rendering intent", intent},
      {"a version 4 length of no whole words", v4_odd},
  };
  for (const auto& c : dropped) {
    SCOPED_TRACE(c.first);
    EXPECT_FALSE(m.set_icc(c.second));
    // A refused profile must not leave the previous one in place, or a picture would be described
    // by colours that are not its own.
    EXPECT_TRUE(m.icc.empty());
  }
  // Bytes after the profile's own length (a chunk's padding) are not kept.
  const std::string sound = profile("RGB ", true, "Display P3");
  EXPECT_TRUE(m.set_icc(sound + std::string(3, '\0')));
  EXPECT_EQ(m.icc, sound);
  // A description whose tag lies past the profile's end is none.
  std::string broken = profile("RGB ", false, "Adobe RGB (1998)");
  // Byte 136 is the tag's offset, now 1048576. The profile goes straight to icc_description(),
  // which must check the bounds itself, without set_icc() in front of it.
  broken.replace(136, 4, std::string("\0\x10\0\0", 4));
  EXPECT_EQ(icc_description(broken), "");
}

TEST(Resolution, ConvertedBetweenUnitsNeverInvented) {
  const Resolution dpi{300, 300, ResolutionUnit::kInch};
  const Resolution png = dpi.for_metre();
  // 300 / 0.0254 is 11811.02, and PNG stores whole pixels per metre.
  EXPECT_EQ(png.x, 11811);
  EXPECT_EQ(png.unit, ResolutionUnit::kMetre);
  const Resolution back = png.for_inch_or_centimetre();
  EXPECT_EQ(back.x, 300);  // 299.9994: PNG cannot hold 300 dpi exactly
  EXPECT_EQ(back.unit, ResolutionUnit::kInch);
  // 5000 x 0.0254 is 127, compared with a tolerance because the product is a floating-point one.
  EXPECT_NEAR(Resolution({5000, 5000, ResolutionUnit::kMetre}).for_inch_or_centimetre().x, 127, 1e-9);
  EXPECT_EQ(Resolution({118, 118, ResolutionUnit::kCentimetre}).for_metre().x, 11800);
  // A ratio of pixel sides has no length to convert, so its numbers and its missing unit pass
  // through untouched.
  const Resolution ratio = Resolution{1, 2, ResolutionUnit::kNone}.for_metre();
  EXPECT_EQ(ratio.unit, ResolutionUnit::kNone);
  EXPECT_EQ(ratio.y, 2);
  EXPECT_FALSE(Resolution().known());
}

TEST(Metadata, StripKeepsWhatChangesHowThePictureLooks) {
  Metadata m;
  ASSERT_TRUE(m.set_exif(camera_block(true, kThumbnail)));
  ASSERT_TRUE(m.set_icc(profile("RGB ", false, "sRGB")));
  m.xmp = "<x:xmpmeta/>";
  m.comment = "pier";
  m.resolution = {300, 300, ResolutionUnit::kInch};
  // The four bytes of a gAMA chunk, big-endian: 45455, which is 1/2.2 times 100000. They affect
  // how the samples are shown, so strip() has to leave them.
  m.png_gama = std::string("\0\0\xb1\x8f", 4);
  Metadata s = m;
  s.strip();
  EXPECT_TRUE(s.exif.empty() && s.xmp.empty() && s.comment.empty() && !s.exif_has_gps);
  EXPECT_EQ(s.icc, m.icc);
  EXPECT_EQ(s.orientation, 6);
  EXPECT_EQ(s.resolution.x, 300);
  EXPECT_EQ(s.png_gama, m.png_gama);
  // The orientation outlives its block in a field of its own, so what is written after strip()
  // still turns the picture, with nothing else from the camera.
  EXPECT_EQ(s.exif_to_write(), minimal_exif(6));
}

TEST(Metadata, InfoLines) {
  Metadata m;
  EXPECT_TRUE(m.facts().empty());
  ASSERT_TRUE(m.set_exif(camera_block(false, kThumbnail)));
  ASSERT_TRUE(m.set_icc(profile("RGB ", false, "Adobe RGB (1998)")));
  m.xmp = std::string(1234, 'x');
  // A whole number prints without decimals and a fraction with two, each direction for itself.
  m.resolution = {72.5, 72, ResolutionUnit::kCentimetre};
  const std::vector<std::pair<std::string, std::string>> want = {
      {"orientation", "6 (rotate 90 CW)"},
      {"icc profile", std::to_string(m.icc.size()) + " bytes, Adobe RGB (1998)"},
      {"exif", std::to_string(m.exif.size()) + " bytes"},
      {"xmp", "1234 bytes"},
      {"resolution", "72.50 x 72 per centimetre"},
  };
  EXPECT_EQ(m.facts(), want);
  m.resolution = {1, 2, ResolutionUnit::kNone};
  // Orientation 1 is still listed although it changes nothing; only 0, as in the empty Metadata
  // above, leaves the line out.
  m.orientation = 1;
  EXPECT_EQ(m.facts().front().second, "1 (horizontal, normal)");
  EXPECT_EQ(m.facts().back().second, "1 x 2, no unit");
}

TEST(Text, Utf8AndOneLine) {
  // The refused ones are a lone Latin-1 byte, two sequences cut short, an overlong form of the
  // slash, the surrogate U+D800 and U+110000, one above the last code point.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"plain", true},         {"gr\xc3\xbc\xc3\x9f" "e", true}, {"\xe2\x80\x93", true},
      {"\xf0\x9f\x93\xb7", true}, {"caf\xe9", false},              {"\xc3", false},
      {"\xe2\x80", false},     {"\xc0\xaf", false},               {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.first), c.second) << c.first;
  // The 17 bytes include the literal's own terminator. Each control character becomes one space,
  // so \r\n gives two, and the NULs at the end are dropped.
  EXPECT_EQ(one_line(std::string("one\r\ntwo\tthree\0\0", 17)), "one  two three");
}

}  // namespace
}  // namespace kelvo_metadata_test
