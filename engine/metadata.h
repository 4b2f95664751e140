// What a picture file says of itself beside its pixels: its colour profile,
// EXIF (GPS included), IPTC, XMP, comment, resolution, orientation and PNG's
// colour chunks. Each reader fills a Metadata from its file, every block bounded
// and checked, a malformed one dropped whole; the tool hands it to the
// writer before the first row, and each writer puts every block where its
// format keeps it. Pixels are never turned: the orientation travels as a
// tag, so that a viewer shows the result the way it shows the input.
#ifndef KELVOIMG_ENGINE_METADATA_H
#define KELVOIMG_ENGINE_METADATA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {
namespace engine {

// The largest block of any kind a reader keeps and a writer writes, the same
// for every format (a profile may be a few MiB): a format that holds less in
// its place (one JPEG marker) drops the block on writing.
constexpr size_t kMaxMetadataBlock = size_t{16} << 20;

enum class ResolutionUnit { kNone, kInch, kCentimetre, kMetre };

// Pixels per unit across (x) and down (y); with kNone only their ratio
// means anything. Zero: the file says nothing.
struct Resolution {
  double x = 0;
  double y = 0;
  ResolutionUnit unit = ResolutionUnit::kNone;
  bool known() const { return x > 0 && y > 0; }
  // In pixels per inch, or per centimetre, as TIFF and JFIF count;
  // a resolution per metre (PNG's) becomes one per inch, rounded to a whole
  // number where it is within 0.01 of one (PNG cannot hold 300 dpi exactly).
  Resolution for_inch_or_centimetre() const;
  // In pixels per metre, rounded, as PNG counts; kNone stays a ratio.
  Resolution for_metre() const;
};

struct Metadata {
  std::string icc;      // an RGB ICC profile, byte for byte (grey and CMYK are dropped)
  std::string exif;     // a TIFF-structure block ("II*\0" or "MM\0*"), thumbnail unlinked
  // Photoshop's image resources ("8BIM" blocks, as JPEG's APP13 holds them
  // after "Photoshop 3.0\0"), the IPTC record among them; thumbnails dropped.
  std::string iptc;
  std::string xmp;      // the XMP packet
  std::string comment;  // JPEG COM, PNG text "Comment", TIFF ImageDescription
  Resolution resolution;
  int orientation = 0;  // 1 to 8 (EXIF's and TIFF's Orientation); 0: not said
  // Whether the EXIF block's GPS directory holds a position (a latitude and
  // a longitude), not only a version or a status.
  bool exif_has_gps = false;
  // IFD0's XResolution, YResolution and ResolutionUnit of the EXIF block,
  // when it has them (unknown otherwise): see take_exif_resolution.
  Resolution exif_resolution;
  // PNG's gAMA, cHRM and sRGB chunks' data, carried to PNG outputs only, and
  // only where there is no profile.
  std::string png_gama, png_chrm, png_srgb;

  // Drops what --strip drops: EXIF (but its orientation, which orientation
  // keeps), GPS, IPTC, XMP and the comment. The profile, the orientation, the
  // resolution and PNG's colour chunks stay: they change how the picture
  // looks.
  void strip();
  // Takes an EXIF block as a reader found it (with or without the "Exif\0\0"
  // that JPEG puts before it): checked, its thumbnail unlinked and cleared,
  // orientation read. A malformed block is dropped; false then.
  bool set_exif(std::string block);
  // Takes an XMP packet, which is XML text: up to its first NUL, as PNG's
  // text can hold it; one above kMaxMetadataBlock is dropped.
  void set_xmp(std::string packet);
  // Takes Photoshop's image resources (with or without the "Photoshop 3.0\0"
  // that JPEG puts before them): each "8BIM" resource checked, thumbnails
  // dropped. Malformed resources are dropped whole; false then.
  bool set_iptc(std::string resources);
  // The IPTC-NAA record of the resources (resource 0x0404, what TIFF's tag
  // 33723 holds), or empty.
  std::string iptc_record() const;
  // Takes an IPTC-NAA record (TIFF's tag 33723) as resources.
  void set_iptc_record(const std::string& record);
  // Where the file's own resolution has no unit (JFIF's density of unit 0,
  // or none at all), the EXIF block's resolution, when that has one: what
  // cameras write and what vips and ImageMagick show of a JPEG.
  void take_exif_resolution();
  // Takes an ICC profile when it is sound and its colour space is RGB;
  // false (and nothing kept) otherwise.
  bool set_icc(std::string profile);
  // The picture has been turned upright: orientation 1, in the EXIF block
  // too. Nothing changes where no orientation was said.
  void set_upright();
  // The EXIF block to write: the file's own, or, where it has none but an
  // orientation other than 1, a minimal block with only that orientation.
  std::string exif_to_write() const;
  // "key: value" lines for `info`: orientation, icc profile, exif, iptc,
  // xmp, resolution, each only when there is one.
  std::vector<std::pair<std::string, std::string>> facts() const;
};

// A minimal EXIF block: IFD0 with the one Orientation entry.
std::string minimal_exif(int orientation);
// The Orientation (1 to 8) that a TIFF-structure block's IFD0 gives, or 0.
int exif_orientation(const std::string& block);
// The block with IFD0's Orientation (a SHORT) set to orientation; the block
// as it was when it has none.
std::string exif_with_orientation(std::string block, int orientation);
// The profile's description ('desc' tag, ICC v2 text or v4 first
// localised string), printable characters only; empty when it has none.
std::string icc_description(const std::string& profile);
// The comment as one line of text: line breaks and other control
// characters as spaces, a trailing NUL dropped.
std::string one_line(const std::string& text);
// True when text is well-formed UTF-8.
bool is_utf8(const std::string& text);

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_ENGINE_METADATA_H
