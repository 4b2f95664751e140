// The format-neutral part of a picture's metadata: EXIF blocks checked and
// their thumbnails unlinked, ICC profiles checked and described, resolution
// converted between units, and what `info` shows of it all.
#include "metadata.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kelvo {
namespace engine {
namespace {

// EXIF tags that matter here.
constexpr uint16_t kTagOrientation = 0x0112;
constexpr uint16_t kTagExifIfd = 0x8769;
constexpr uint16_t kTagGpsIfd = 0x8825;
constexpr uint16_t kTagInteropIfd = 0xA005;
constexpr uint16_t kTagStripOffsets = 0x0111;
constexpr uint16_t kTagStripByteCounts = 0x0117;
constexpr uint16_t kTagThumbnailOffset = 0x0201;
constexpr uint16_t kTagThumbnailLength = 0x0202;
constexpr uint16_t kTagXResolution = 0x011A;
constexpr uint16_t kTagYResolution = 0x011B;
constexpr uint16_t kTagResolutionUnit = 0x0128;
constexpr uint16_t kTagGpsLatitude = 0x0002;
constexpr uint16_t kTagGpsLongitude = 0x0004;
// IFDs followed from IFD0 (EXIF, GPS, interoperability): a block that points
// back into itself ends here.
constexpr int kMaxIfdVisits = 16;

// A TIFF-structure block: its byte order and bounds-checked access.
class TiffBlock {
 public:
  explicit TiffBlock(std::string* bytes) : b_(bytes) {
    const std::string& s = *b_;
    if (s.size() >= 8 && s.compare(0, 4, "II*\0", 4) == 0) {
      sound_ = true;
    } else if (s.size() >= 8 && s.compare(0, 4, "MM\0*", 4) == 0) {
      sound_ = true;
      big_ = true;
    }
  }
  bool sound() const { return sound_; }
  size_t size() const { return b_->size(); }
  uint32_t u16(size_t at) const {
    const auto* p = reinterpret_cast<const unsigned char*>(b_->data()) + at;
    return big_ ? (uint32_t{p[0]} << 8 | p[1]) : (uint32_t{p[1]} << 8 | p[0]);
  }
  uint32_t u32(size_t at) const {
    return big_ ? (u16(at) << 16 | u16(at + 2)) : (u16(at + 2) << 16 | u16(at));
  }
  void put16(size_t at, uint32_t v) {
    for (int i = 0; i < 2; ++i) {
      (*b_)[at + i] = static_cast<char>(big_ ? v >> (8 - 8 * i) : v >> (8 * i));
    }
  }
  void put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      (*b_)[at + i] = static_cast<char>(big_ ? v >> (24 - 8 * i) : v >> (8 * i));
    }
  }
  void clear(size_t from, size_t to) {
    to = std::min(to, size());
    if (from < to) std::fill(b_->begin() + static_cast<std::ptrdiff_t>(from),
                             b_->begin() + static_cast<std::ptrdiff_t>(to), '\0');
  }
  void cut(size_t n) { b_->resize(n); }
  // Entries of the IFD at offset, or 0 when its directory (count, entries,
  // next pointer) does not lie inside the block.
  size_t entries(uint64_t offset) const {
    if (offset < 8 || offset + 2 > size()) return 0;
    const size_t n = u16(static_cast<size_t>(offset));
    return offset + 2 + 12 * uint64_t{n} + 4 <= size() ? n : 0;
  }

 private:
  std::string* b_;
  bool sound_ = false;
  bool big_ = false;
};

// Bytes per value of a TIFF field type; 0 for a type unknown here.
uint64_t type_size(uint32_t type) {
  static const unsigned char kSizes[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return type < 14 ? kSizes[type] : 0;
}

struct Entry {
  uint32_t tag, type, count;
  size_t at;  // the entry's first byte
  uint64_t bytes() const { return type_size(type) * count; }
};

Entry entry(const TiffBlock& t, uint64_t ifd, size_t i) {
  const size_t at = static_cast<size_t>(ifd) + 2 + 12 * i;
  return {t.u16(at), t.u16(at + 2), t.u32(at + 4), at};
}

// A single SHORT or LONG value, or -1.
int64_t single_value(const TiffBlock& t, const Entry& e) {
  if (e.count != 1) return -1;
  if (e.type == 3) return t.u16(e.at + 8);
  if (e.type == 4 || e.type == 13) return t.u32(e.at + 8);
  return -1;
}

// Value i of a SHORT or LONG array, wherever it lies; -1 outside the block.
int64_t array_value(const TiffBlock& t, const Entry& e, uint32_t i) {
  const uint64_t size = type_size(e.type);
  if ((e.type != 3 && e.type != 4) || i >= e.count) return -1;
  const uint64_t base = e.bytes() <= 4 ? e.at + 8 : t.u32(e.at + 8);
  const uint64_t at = base + i * size;
  if (at + size > t.size()) return -1;
  return e.type == 3 ? t.u16(static_cast<size_t>(at)) : t.u32(static_cast<size_t>(at));
}

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // [from, to)

// The ranges in order, those that overlap or lie within gap bytes of each
// other joined.
Ranges merge(Ranges ranges, uint64_t gap) {
  std::sort(ranges.begin(), ranges.end());
  Ranges merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second + gap) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// Bytes a writer may leave between values to align them.
constexpr uint64_t kPadding = 3;

// The bytes that IFD0 and the IFDs it points to use: their directories and
// the values stored outside them.
void reach(const TiffBlock& t, uint64_t ifd, int* visits, Ranges* used) {
  const size_t n = t.entries(ifd);
  if (n == 0 || ++*visits > kMaxIfdVisits) return;
  used->emplace_back(ifd, ifd + 2 + 12 * uint64_t{n} + 4);
  for (size_t i = 0; i < n; ++i) {
    const Entry e = entry(t, ifd, i);
    if (e.bytes() > 4) {
      const uint64_t off = t.u32(e.at + 8);
      if (off + e.bytes() <= t.size()) used->emplace_back(off, off + e.bytes());
    }
    if (e.tag == kTagExifIfd || e.tag == kTagGpsIfd || e.tag == kTagInteropIfd) {
      const int64_t sub = single_value(t, e);
      if (sub > 0) reach(t, static_cast<uint64_t>(sub), visits, used);
    }
  }
}

// Clears IFD1 (the thumbnail's directory), what its entries point to and
// the thumbnail itself, and unlinks it from IFD0. Bytes that IFD0's tree
// uses are left alone. The block is cut only where what was cleared runs to
// its end and starts after the last byte IFD0's tree uses: bytes between
// the two that no directory accounts for (a maker note's own values, which
// its makers lay out as they like) stay.
void unlink_thumbnail(TiffBlock& t, uint64_t ifd0) {
  const size_t n0 = t.entries(ifd0);
  const size_t next_at = static_cast<size_t>(ifd0) + 2 + 12 * n0;
  const uint64_t ifd1 = t.u32(next_at);
  t.put32(next_at, 0);
  const size_t n1 = t.entries(ifd1);
  if (n1 == 0) return;
  Ranges used;
  int visits = 0;
  reach(t, ifd0, &visits, &used);
  const Ranges merged = merge(std::move(used), 0);
  const uint64_t end = merged.empty() ? 8 : std::max<uint64_t>(8, merged.back().second);
  Ranges cleared;
  const auto clear = [&](uint64_t from, uint64_t length) {
    if (from >= t.size() || from < 8) return;
    const uint64_t to = std::min<uint64_t>(t.size(), from + length);
    // The first used range that ends after from: it must start at or after to.
    const auto it = std::upper_bound(merged.begin(), merged.end(), from,
                                     [](uint64_t v, const std::pair<uint64_t, uint64_t>& r) { return v < r.second; });
    if (it != merged.end() && it->first < to) return;
    t.clear(static_cast<size_t>(from), static_cast<size_t>(to));
    cleared.emplace_back(from, to);
  };
  int64_t thumb_at = -1, thumb_length = -1;
  const Entry* strips = nullptr;
  const Entry* counts = nullptr;
  std::vector<Entry> all;
  for (size_t i = 0; i < n1; ++i) all.push_back(entry(t, ifd1, i));
  for (const Entry& e : all) {
    if (e.tag == kTagThumbnailOffset) thumb_at = single_value(t, e);
    if (e.tag == kTagThumbnailLength) thumb_length = single_value(t, e);
    if (e.tag == kTagStripOffsets) strips = &e;
    if (e.tag == kTagStripByteCounts) counts = &e;
  }
  if (thumb_at > 0 && thumb_length > 0) {
    clear(static_cast<uint64_t>(thumb_at), static_cast<uint64_t>(thumb_length));
  }
  if (strips && counts) {
    const uint32_t k = std::min<uint32_t>(std::min(strips->count, counts->count), 4096);
    for (uint32_t i = 0; i < k; ++i) {
      const int64_t at = array_value(t, *strips, i), length = array_value(t, *counts, i);
      if (at > 0 && length > 0) clear(static_cast<uint64_t>(at), static_cast<uint64_t>(length));
    }
  }
  for (const Entry& e : all) {
    if (e.bytes() > 4) clear(t.u32(e.at + 8), e.bytes());
  }
  clear(ifd1, 2 + 12 * uint64_t{n1} + 4);
  // Writers pad values to even offsets: gaps of a few bytes between what
  // was cleared, and after it, belong to it.
  const Ranges runs = merge(std::move(cleared), kPadding);
  if (!runs.empty() && runs.back().first >= end && runs.back().second + kPadding >= t.size()) {
    t.cut(static_cast<size_t>(runs.back().first));
  }
}

// True when the GPS directory at offset holds a position: a latitude and a
// longitude, each three RATIONALs inside the block, not all of them 0/0 (a
// receiver without a fix writes the directory with no values).
bool gps_has_position(const TiffBlock& t, uint64_t ifd) {
  const size_t n = t.entries(ifd);
  bool latitude = false, longitude = false;
  for (size_t i = 0; i < n; ++i) {
    const Entry e = entry(t, ifd, i);
    if ((e.tag != kTagGpsLatitude && e.tag != kTagGpsLongitude) || e.type != 5 || e.count != 3) continue;
    const uint64_t off = t.u32(e.at + 8);
    if (off + 24 > t.size()) continue;
    bool any = false;
    for (int k = 0; k < 3; ++k) any = any || t.u32(static_cast<size_t>(off) + 8 * k + 4) != 0;
    if (!any) continue;
    (e.tag == kTagGpsLatitude ? latitude : longitude) = true;
  }
  return latitude && longitude;
}

// A RATIONAL entry's one value, or 0.
double rational(const TiffBlock& t, const Entry& e) {
  if (e.type != 5 || e.count != 1) return 0;
  const uint64_t off = t.u32(e.at + 8);
  if (off + 8 > t.size()) return 0;
  const uint32_t num = t.u32(static_cast<size_t>(off)), den = t.u32(static_cast<size_t>(off) + 4);
  return den ? double(num) / den : 0;
}

std::string number(double v) {
  char buf[64];
  if (std::fabs(v - std::round(v)) < 0.005) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f", v);
  }
  return buf;
}

uint32_t be32(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void append_utf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | c >> 6);
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xE0 | c >> 12);
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Photoshop's image resources: the IPTC-NAA record and the two kinds of
// thumbnail.
constexpr unsigned kIptcResource = 0x0404;
constexpr unsigned kThumbnailResource = 0x040C;
constexpr unsigned kOldThumbnailResource = 0x0409;

// Longest description shown.
constexpr size_t kMaxDescription = 200;

}  // namespace

Resolution Resolution::for_inch_or_centimetre() const {
  if (unit != ResolutionUnit::kMetre) return *this;
  const auto per_inch = [](double per_metre) {
    const double v = per_metre * 0.0254;
    return std::fabs(v - std::round(v)) < 0.01 ? std::round(v) : v;
  };
  return {per_inch(x), per_inch(y), ResolutionUnit::kInch};
}

Resolution Resolution::for_metre() const {
  const double scale = unit == ResolutionUnit::kInch ? 1 / 0.0254
                       : unit == ResolutionUnit::kCentimetre ? 100
                                                             : 1;
  return {std::round(x * scale), std::round(y * scale),
          unit == ResolutionUnit::kNone ? ResolutionUnit::kNone : ResolutionUnit::kMetre};
}

void Metadata::strip() {
  exif.clear();
  exif_has_gps = false;
  iptc.clear();
  xmp.clear();
  comment.clear();
}

bool Metadata::set_exif(std::string block) {
  exif.clear();
  exif_has_gps = false;
  if (block.compare(0, 6, "Exif\0\0", 6) == 0) block.erase(0, 6);
  if (block.size() > kMaxMetadataBlock) return false;
  TiffBlock t(&block);
  if (!t.sound()) return false;
  const uint64_t ifd0 = t.u32(4);
  const size_t n = t.entries(ifd0);
  if (n == 0) return false;
  exif_resolution = Resolution();
  double x = 0, y = 0;
  int64_t unit = 2;  // EXIF's default: inches
  for (size_t i = 0; i < n; ++i) {
    const Entry e = entry(t, ifd0, i);
    if (e.tag == kTagGpsIfd) {
      const int64_t gps = single_value(t, e);
      exif_has_gps = gps > 0 && gps_has_position(t, static_cast<uint64_t>(gps));
    }
    if (e.tag == kTagXResolution) x = rational(t, e);
    if (e.tag == kTagYResolution) y = rational(t, e);
    if (e.tag == kTagResolutionUnit) unit = single_value(t, e);
  }
  if (x > 0 && y > 0 && unit >= 1 && unit <= 3) {
    static const ResolutionUnit kUnits[3] = {ResolutionUnit::kNone, ResolutionUnit::kInch,
                                             ResolutionUnit::kCentimetre};
    exif_resolution = {x, y, kUnits[unit - 1]};
  }
  unlink_thumbnail(t, ifd0);
  const int o = exif_orientation(block);
  if (o) orientation = o;
  exif = std::move(block);
  return true;
}

void Metadata::set_xmp(std::string packet) {
  const size_t nul = packet.find('\0');
  if (nul != std::string::npos) packet.resize(nul);
  if (packet.size() > kMaxMetadataBlock) packet.clear();
  xmp = std::move(packet);
}

void Metadata::take_exif_resolution() {
  if (exif_resolution.known() && exif_resolution.unit != ResolutionUnit::kNone &&
      (!resolution.known() || resolution.unit == ResolutionUnit::kNone)) {
    resolution = exif_resolution;
  }
}

bool Metadata::set_iptc(std::string block) {
  iptc.clear();
  static const char kPhotoshop[] = "Photoshop 3.0";  // and a NUL
  if (block.compare(0, sizeof kPhotoshop, kPhotoshop, sizeof kPhotoshop) == 0) {
    block.erase(0, sizeof kPhotoshop);
  }
  if (block.size() > kMaxMetadataBlock) return false;
  const auto u8 = [&](size_t at) { return static_cast<unsigned char>(block[at]); };
  std::string kept;
  for (size_t at = 0; at < block.size();) {
    // "8BIM", the resource's number, its name (a Pascal string padded to
    // an even length), its size and its data (padded to an even length).
    if (at + 12 > block.size() || block.compare(at, 4, "8BIM") != 0) return false;
    const unsigned id = unsigned{u8(at + 4)} << 8 | u8(at + 5);
    const size_t name = (size_t{u8(at + 6)} + 2) & ~size_t{1};
    const size_t size_at = at + 6 + name;
    if (size_at + 4 > block.size()) return false;
    const uint64_t size = be32(block, size_at);
    const uint64_t end = size_at + 4 + ((size + 1) & ~uint64_t{1});
    // The last resource's padding may be missing.
    if (size_at + 4 + size > block.size()) return false;
    const size_t next = static_cast<size_t>(std::min<uint64_t>(end, block.size()));
    // The thumbnails would show the picture as it was before the operation.
    if (id != kThumbnailResource && id != kOldThumbnailResource) {
      kept.append(block, at, next - at);
      if (next - at < end - at) kept += '\0';
    }
    at = next;
  }
  if (kept.empty()) return false;
  iptc = std::move(kept);
  return true;
}

std::string Metadata::iptc_record() const {
  const auto u8 = [&](size_t at) { return static_cast<unsigned char>(iptc[at]); };
  for (size_t at = 0; at + 12 <= iptc.size();) {
    const unsigned id = unsigned{u8(at + 4)} << 8 | u8(at + 5);
    const size_t size_at = at + 6 + ((size_t{u8(at + 6)} + 2) & ~size_t{1});
    if (size_at + 4 > iptc.size()) break;
    const size_t size = be32(iptc, size_at);
    if (size_at + 4 + size > iptc.size()) break;
    if (id == kIptcResource) return iptc.substr(size_at + 4, size);
    at = size_at + 4 + ((size + 1) & ~size_t{1});
  }
  return std::string();
}

void Metadata::set_iptc_record(const std::string& record) {
  iptc.clear();
  if (record.empty() || record.size() > kMaxMetadataBlock - 12) return;
  std::string r("8BIM\x04\x04\0\0", 8);
  for (int i = 0; i < 4; ++i) r += static_cast<char>(record.size() >> (24 - 8 * i));
  r += record;
  if (record.size() & 1) r += '\0';
  iptc = std::move(r);
}

bool Metadata::set_icc(std::string profile) {
  icc.clear();
  if (profile.size() < 132 || profile.size() > kMaxMetadataBlock) return false;
  // The profile is as long as its header says; bytes after it (padding of
  // a JPEG chunk) are not the profile's.
  const uint32_t declared = be32(profile, 0);
  if (declared < 132 || declared > profile.size()) return false;
  profile.resize(declared);
  if (profile.compare(36, 4, "acsp") != 0 || profile.compare(16, 4, "RGB ") != 0) return false;
  // What every reader (libpng among them) needs of its header: a rendering
  // intent, a connection space of XYZ or Lab, a class that describes a
  // picture's colours, and a tag table within the profile.
  if (be32(profile, 64) >= 0xFFFF) return false;
  // From version 4 on a profile's length is a whole number of 4-byte words;
  // libpng refuses one that is not.
  if (static_cast<unsigned char>(profile[8]) > 3 && (declared & 3) != 0) return false;
  if (profile.compare(20, 4, "XYZ ") != 0 && profile.compare(20, 4, "Lab ") != 0) return false;
  for (const char* cls : {"abst", "link", "nmcl"}) {
    if (profile.compare(12, 4, cls) == 0) return false;
  }
  const uint64_t tags = be32(profile, 128);
  if (132 + 12 * tags > profile.size()) return false;
  for (uint64_t i = 0; i < tags; ++i) {
    const size_t at = static_cast<size_t>(132 + 12 * i);
    if (uint64_t{be32(profile, at + 4)} + be32(profile, at + 8) > profile.size()) return false;
  }
  icc = std::move(profile);
  return true;
}

void Metadata::set_upright() {
  if (orientation == 0) return;
  orientation = 1;
  TiffBlock t(&exif);
  if (!t.sound()) return;
  const uint64_t ifd0 = t.u32(4);
  const size_t n = t.entries(ifd0);
  for (size_t i = 0; i < n; ++i) {
    const Entry e = entry(t, ifd0, i);
    if (e.tag != kTagOrientation || e.count != 1 || e.type != 3) continue;
    // A SHORT sits in the first two bytes of the value field.
    t.put16(e.at + 8, 1);
  }
}

std::string Metadata::exif_to_write() const {
  if (!exif.empty()) return exif;
  if (orientation > 1) return minimal_exif(orientation);
  return std::string();
}

std::vector<std::pair<std::string, std::string>> Metadata::facts() const {
  std::vector<std::pair<std::string, std::string>> lines;
  static const char* const kOrientations[9] = {
      "",
      "horizontal, normal",
      "mirror horizontal",
      "rotate 180",
      "mirror vertical",
      "mirror horizontal and rotate 270 CW",
      "rotate 90 CW",
      "mirror horizontal and rotate 90 CW",
      "rotate 270 CW"};
  if (orientation >= 1 && orientation <= 8) {
    lines.emplace_back("orientation",
                       std::to_string(orientation) + " (" + kOrientations[orientation] + ")");
  }
  if (!icc.empty()) {
    const std::string d = icc_description(icc);
    lines.emplace_back("icc profile", std::to_string(icc.size()) + " bytes" + (d.empty() ? "" : ", " + d));
  }
  if (!exif.empty()) {
    lines.emplace_back("exif", std::to_string(exif.size()) + " bytes" + (exif_has_gps ? ", with GPS" : ""));
  }
  if (!iptc.empty()) lines.emplace_back("iptc", std::to_string(iptc.size()) + " bytes");
  if (!xmp.empty()) lines.emplace_back("xmp", std::to_string(xmp.size()) + " bytes");
  if (resolution.known()) {
    static const char* const kUnits[4] = {", no unit", " per inch", " per centimetre", " per metre"};
    lines.emplace_back("resolution", number(resolution.x) + " x " + number(resolution.y) +
                                         kUnits[static_cast<int>(resolution.unit)]);
  }
  return lines;
}

std::string minimal_exif(int orientation) {
  const unsigned char block[26] = {'M', 'M', 0, 42, 0, 0, 0, 8,  // header, IFD0 at 8
                                   0, 1,                          // one entry
                                   0x01, 0x12, 0, 3, 0, 0, 0, 1,  // Orientation, SHORT, 1
                                   0, static_cast<unsigned char>(orientation), 0, 0,
                                   0, 0, 0, 0};  // no IFD1
  return std::string(reinterpret_cast<const char*>(block), sizeof block);
}

int exif_orientation(const std::string& block) {
  std::string copy = block;
  TiffBlock t(&copy);
  if (!t.sound()) return 0;
  const uint64_t ifd0 = t.u32(4);
  const size_t n = t.entries(ifd0);
  for (size_t i = 0; i < n; ++i) {
    const Entry e = entry(t, ifd0, i);
    if (e.tag != kTagOrientation) continue;
    const int64_t v = single_value(t, e);
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 0;
  }
  return 0;
}

std::string exif_with_orientation(std::string block, int orientation) {
  TiffBlock t(&block);
  if (!t.sound()) return block;
  const uint64_t ifd0 = t.u32(4);
  const size_t n = t.entries(ifd0);
  for (size_t i = 0; i < n; ++i) {
    const Entry e = entry(t, ifd0, i);
    if (e.tag != kTagOrientation) continue;
    // The entry becomes one SHORT held in the entry itself, whatever type
    // and count it had (a damaged one would not say the new value).
    const unsigned char v = static_cast<unsigned char>(orientation);
    const bool big = block[0] == 'M';
    const unsigned char fields[10] = {0, 3, 0, 0, 0, 1, 0, v, 0, 0};
    const unsigned char little[10] = {3, 0, 1, 0, 0, 0, v, 0, 0, 0};
    std::memcpy(&block[e.at + 2], big ? fields : little, sizeof fields);
  }
  return block;
}

std::string icc_description(const std::string& p) {
  if (p.size() < 132) return std::string();
  const uint64_t tags = be32(p, 128);
  std::string out;
  for (uint64_t i = 0; i < tags && 132 + 12 * (i + 1) <= p.size(); ++i) {
    const size_t at = static_cast<size_t>(132 + 12 * i);
    if (p.compare(at, 4, "desc") != 0) continue;
    const uint64_t off = be32(p, at + 4), size = be32(p, at + 8);
    if (off + size > p.size() || size < 12) return std::string();
    if (p.compare(static_cast<size_t>(off), 4, "desc") == 0) {
      // ICC v2: a count of ASCII bytes, NUL included, then the text.
      const uint64_t n = std::min<uint64_t>(be32(p, static_cast<size_t>(off + 8)), size - 12);
      for (uint64_t k = 0; k < n; ++k) out += p[static_cast<size_t>(off + 12 + k)];
    } else if (p.compare(static_cast<size_t>(off), 4, "mluc") == 0 && size >= 28) {
      // ICC v4: localised UTF-16BE strings; the first one.
      const uint64_t length = be32(p, static_cast<size_t>(off + 20));
      const uint64_t from = off + be32(p, static_cast<size_t>(off + 24));
      if (from + length > off + size) return std::string();
      for (uint64_t k = 0; k + 1 < length; k += 2) {
        const auto hi = static_cast<unsigned char>(p[static_cast<size_t>(from + k)]);
        const auto lo = static_cast<unsigned char>(p[static_cast<size_t>(from + k + 1)]);
        const uint32_t c = uint32_t{hi} << 8 | lo;
        append_utf8(c >= 0xD800 && c < 0xE000 ? '?' : c, &out);
      }
    }
    break;
  }
  const size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  std::string shown;
  for (char c : out) {
    if (shown.size() >= kMaxDescription) break;
    const auto u = static_cast<unsigned char>(c);
    shown += u < 0x20 || u == 0x7F ? ' ' : c;
  }
  return is_utf8(shown) ? shown : std::string();
}

std::string one_line(const std::string& text) {
  std::string s = text;
  while (!s.empty() && s.back() == '\0') s.pop_back();
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return s;
}

bool is_utf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    size_t more = 0;
    uint32_t cp = 0, low = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, cp = c & 0x1F, low = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, cp = c & 0x0F, low = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, cp = c & 0x07, low = 0x10000;
    } else {
      return false;
    }
    if (i + more >= n) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if (cp < low || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    i += more + 1;
  }
  return true;
}

}  // namespace engine
}  // namespace kelvo
