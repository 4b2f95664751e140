// HEIF files through libheif: HEIC (HEVC, decoded by libde265, encoded by
// x265) and AVIF (AV1, decoded by dav1d or aom, encoded by aom).
//
// Reading: the file is read into memory (libheif parses a whole file) and
// each top-level picture, the primary one first, is a page, decoded whole
// into 8-bit RGB or RGBA, its crop, rotation and mirror (clap, irot, imir)
// applied as libheif applies them; samples of 10 and 12 bits are scaled to 8
// as 16-bit samples of other formats are, round(s x 255 / (2^bits - 1)). Its
// EXIF block, ICC profile and XMP travel on; the EXIF orientation is written
// as 1, since the pixels come upright. A picture whose decoding would take
// more than the memory limit is refused from its header (ispe) before
// anything is decoded.
//
// Writing: each picture's rows are gathered and libheif encodes it when the
// last has come, lossy at a quality or lossless (4:4:4 and the identity
// matrix), RGB or RGBA (alpha as libheif's alpha picture), with the profile,
// EXIF and XMP, and the orientation as irot and imir; every picture is a
// top-level one of the file, the first the primary one.
#include <libheif/heif.h>
#include <libheif/heif_version.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "byte_output.h"
#include "formats.h"
#include "formats/codec_library.h"

// Under LeakSanitizer: x265 3.5 (Debian 12's) keeps one block of each
// encoder it opens (1168 bytes) after the encoder is closed; its leak is
// not this program's, and is neither reported nor counted aloud. Nor is
// dav1d's: libheif's AV1 decoder (1.15) wraps the payload it hands dav1d
// in a block of dav1d_data_create and, when dav1d refuses that payload,
// returns without unreferencing it; the block is dav1d's, made and lost
// inside libheif's heif_decode_image.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\nleak:libdav1d.so\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
#endif

namespace kelvo {
namespace engine {
namespace {

// libheif, loaded when a HEIF file is first read or written: linked, its
// codecs (x265, libde265, dav1d, aom) would add milliseconds to the start of
// every run.
#define KELVOIMG_HEIF_FUNCTIONS(X)                    \
  X(heif_context_add_XMP_metadata)                    \
  X(heif_context_add_exif_metadata)                   \
  X(heif_context_alloc)                               \
  X(heif_context_encode_image)                        \
  X(heif_context_free)                                \
  X(heif_context_get_encoder_for_format)              \
  X(heif_context_get_image_handle)                    \
  X(heif_context_get_list_of_top_level_image_IDs)     \
  X(heif_context_get_number_of_top_level_images)      \
  X(heif_context_get_primary_image_ID)                \
  X(heif_context_read_from_memory_without_copy)       \
  X(heif_context_write)                               \
  X(heif_decode_image)                                \
  X(heif_decoding_options_alloc)                      \
  X(heif_decoding_options_free)                       \
  X(heif_encoder_release)                             \
  X(heif_encoder_set_lossless)                        \
  X(heif_encoder_set_lossy_quality)                   \
  X(heif_encoder_set_parameter)                       \
  X(heif_encoding_options_alloc)                      \
  X(heif_encoding_options_free)                       \
  X(heif_get_version)                                 \
  X(heif_have_encoder_for_format)                     \
  X(heif_image_add_plane)                             \
  X(heif_image_create)                                \
  X(heif_image_get_bits_per_pixel_range)              \
  X(heif_image_get_height)                            \
  X(heif_image_get_plane)                             \
  X(heif_image_get_plane_readonly)                    \
  X(heif_image_get_width)                             \
  X(heif_image_handle_get_height)                     \
  X(heif_image_handle_get_ispe_height)                \
  X(heif_image_handle_get_ispe_width)                 \
  X(heif_image_handle_get_list_of_metadata_block_IDs) \
  X(heif_image_handle_get_luma_bits_per_pixel)        \
  X(heif_image_handle_get_metadata)                   \
  X(heif_image_handle_get_metadata_content_type)      \
  X(heif_image_handle_get_metadata_size)              \
  X(heif_image_handle_get_nclx_color_profile)         \
  X(heif_image_handle_get_number_of_metadata_blocks)  \
  X(heif_image_handle_get_raw_color_profile)          \
  X(heif_image_handle_get_raw_color_profile_size)     \
  X(heif_image_handle_get_width)                      \
  X(heif_image_handle_has_alpha_channel)              \
  X(heif_image_handle_release)                        \
  X(heif_image_release)                               \
  X(heif_image_set_nclx_color_profile)                \
  X(heif_image_set_raw_color_profile)                 \
  X(heif_nclx_color_profile_free)

struct HeifApi {
  KELVOIMG_HEIF_FUNCTIONS(KELVOIMG_CODEC_POINTER)
  std::string error;  // empty once every function is found
};

const HeifApi& heif_api() {
  static const HeifApi api = load_codec<HeifApi>(
      {KELVOIMG_LIBHEIF_SONAME},
      [](HeifApi* a, CodecLoader* l) { KELVOIMG_HEIF_FUNCTIONS(KELVOIMG_CODEC_SYMBOL) });
  return api;
}

// Whether libheif is there to use; when not, *reason says why.
bool heif_loaded(const char* format, std::string* reason) {
  if (heif_api().error.empty()) return true;
  *reason = std::string(format) + ": " + heif_api().error;
  return false;
}

// ---- Names of the colour code points (ITU-T H.273) that `info` shows.

const char* primaries_name(int v) {
  switch (v) {
    case 1: return "BT.709";
    case 2: return "unspecified";
    case 4: return "BT.470 M";
    case 5: return "BT.470 BG";
    case 6: return "BT.601";
    case 7: return "SMPTE 240M";
    case 8: return "generic film";
    case 9: return "BT.2020";
    case 10: return "XYZ";
    case 11: return "DCI-P3";
    case 12: return "Display P3";
    case 22: return "EBU 3213";
    default: return "reserved";
  }
}

const char* transfer_name(int v) {
  switch (v) {
    case 1: return "BT.709";
    case 2: return "unspecified";
    case 4: return "gamma 2.2";
    case 5: return "gamma 2.8";
    case 6: return "BT.601";
    case 7: return "SMPTE 240M";
    case 8: return "linear";
    case 9: return "log 100:1";
    case 10: return "log 316:1";
    case 11: return "IEC 61966-2-4";
    case 12: return "BT.1361";
    case 13: return "sRGB";
    case 14: return "BT.2020 10-bit";
    case 15: return "BT.2020 12-bit";
    case 16: return "PQ";
    case 17: return "SMPTE 428";
    case 18: return "HLG";
    default: return "reserved";
  }
}

const char* matrix_name(int v) {
  switch (v) {
    case 0: return "identity (RGB)";
    case 1: return "BT.709";
    case 2: return "unspecified";
    case 4: return "FCC";
    case 5: return "BT.470 BG";
    case 6: return "BT.601";
    case 7: return "SMPTE 240M";
    case 8: return "YCgCo";
    case 9: return "BT.2020 non-constant";
    case 10: return "BT.2020 constant";
    case 11: return "SMPTE 2085";
    case 12: return "chromaticity non-constant";
    case 13: return "chromaticity constant";
    case 14: return "ICtCp";
    default: return "reserved";
  }
}

std::string nclx_line(const heif_color_profile_nclx& n) {
  const auto item = [](const char* what, int v, const char* name) {
    return std::string(what) + " " + std::to_string(v) + " (" + name + ")";
  };
  return item("primaries", n.color_primaries, primaries_name(n.color_primaries)) + ", " +
         item("transfer", n.transfer_characteristics, transfer_name(n.transfer_characteristics)) +
         ", " + item("matrix", n.matrix_coefficients, matrix_name(n.matrix_coefficients)) +
         (n.full_range_flag ? ", full range" : ", limited range");
}

// ---- Reading.

// The brands of a file libheif reads: HEVC pictures and sequences, AV1 ones,
// and the general image brands.
const char* const kHeicBrands[] = {"heic", "heix", "heim", "heis", "hevc",
                                   "hevx", "hevm", "hevs", "mif1", "msf1"};
const char* const kAvifBrands[] = {"avif", "avis"};

bool has_brand(const unsigned char* b, size_t n, const char* const* brands, size_t count) {
  if (n < 12 || std::memcmp(b + 4, "ftyp", 4) != 0) return false;
  for (size_t i = 0; i < count; ++i) {
    if (std::memcmp(b + 8, brands[i], 4) == 0) return true;
  }
  return false;
}

// libheif's reason, after the format's name: its message, and the detail
// libheif gives apart ("Invalid input: No 'ftyp' box").
// An allocation libheif could not make is thrown as such, the run's out of
// memory.
std::string heif_reason(const char* format, const heif_error& e, const char* what = "") {
  if (e.code == heif_error_Memory_allocation_error) throw std::bad_alloc();
  std::string why = one_line(e.message ? e.message : "");
  while (!why.empty() && why.back() == ' ') why.pop_back();
  return std::string(format) + ": " + what + (why.empty() ? "the codec failed" : why);
}

// What decoding the picture takes, from its header: the file and the coded
// data libheif copies out of it, and for each pixel, in samples (two bytes
// above 8 bits): the decoder's planes and its own pictures (10, as measured
// with libde265 and dav1d), the interleaved RGB or RGBA they are converted
// into and a second such buffer where a rotation, mirror or crop is applied,
// and the alpha plane.
uint64_t decode_bytes(uint64_t width, uint64_t height, int bits, bool alpha, uint64_t file) {
  const uint64_t sample = bits > 8 ? 2 : 1;
  const uint64_t channels = alpha ? 4 : 3;
  return 2 * file + width * height * sample * (10 + 2 * channels + (alpha ? 2 : 0));
}

// ---- What the file's boxes say of a picture before libheif decodes it:
// whether it is coded grey (libheif 1.15 converts a monochrome picture to
// whatever is asked for and tells nothing of it before decoding), and the
// size its codec stream announces. libde265 and dav1d decode at the size
// of the stream's own parameters (HEVC's sequence parameter set, AV1's
// sequence header), not at the ispe that libheif gives: a file whose ispe
// is small but whose stream announces a huge picture is counted at the
// stream's size.

uint32_t be(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

uint64_t be64(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

struct Box {
  const unsigned char* body = nullptr;  // after the header
  size_t size = 0;                      // of the body
  char type[4] = {};
};

// The boxes within [p, p + n), in order; a cut or malformed one ends them.
std::vector<Box> boxes(const unsigned char* p, size_t n) {
  std::vector<Box> out;
  for (size_t at = 0; at + 8 <= n;) {
    uint64_t size = be(p + at, 4);
    size_t header = 8;
    if (size == 1) {
      if (at + 16 > n) break;
      size = uint64_t{be(p + at + 8, 4)} << 32 | be(p + at + 12, 4);
      header = 16;
    } else if (size == 0) {
      size = n - at;
    }
    if (size < header || size > n - at) break;
    Box b;
    std::memcpy(b.type, p + at + 4, 4);
    b.body = p + at + header;
    b.size = static_cast<size_t>(size) - header;
    out.push_back(b);
    at += static_cast<size_t>(size);
  }
  return out;
}

const Box* find(const std::vector<Box>& list, const char* type) {
  for (const Box& b : list) {
    if (std::memcmp(b.type, type, 4) == 0) return &b;
  }
  return nullptr;
}

bool is_type(const Box& b, const char* type) { return std::memcmp(b.type, type, 4) == 0; }

// Bits of a codec header, most significant first; reading past the end
// gives zeros and marks it bad.
class Bits {
 public:
  Bits(const unsigned char* p, size_t n) : p_(p), n_(n) {}
  uint32_t get(int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) v = v << 1 | bit();
    return v;
  }
  void skip(size_t count) { at_ += count; }
  // An Exp-Golomb number (HEVC's ue(v)).
  uint64_t exp_golomb() {
    int zeros = 0;
    while (!bit()) {
      if (++zeros > 32) {
        bad_ = true;
        return 0;
      }
    }
    return (uint64_t{1} << zeros) - 1 + get(zeros);
  }
  // AV1's uvlc().
  uint64_t uvlc() { return exp_golomb(); }
  bool bad() const { return bad_ || at_ > 8 * n_; }

 private:
  uint32_t bit() {
    if (at_ >= 8 * n_) {
      bad_ = true;
      return 0;
    }
    const uint32_t b = p_[at_ / 8] >> (7 - at_ % 8) & 1u;
    ++at_;
    return b;
  }
  const unsigned char* p_;
  size_t n_;
  size_t at_ = 0;
  bool bad_ = false;
};

// The largest picture a codec stream announces, in pixels.
struct StreamSize {
  uint64_t width = 0, height = 0;
  void take(uint64_t w, uint64_t h) {
    // Past 2^24 a side no limit is met: capped so that products stay exact.
    w = std::min<uint64_t>(w, uint64_t{1} << 24);
    h = std::min<uint64_t>(h, uint64_t{1} << 24);
    if (w * h > width * height) {
      width = w;
      height = h;
    }
  }
};

// An HEVC NAL unit (its two-byte header first): the size of a sequence
// parameter set (pic_width_in_luma_samples, pic_height_in_luma_samples).
void hevc_nal_size(const unsigned char* nal, size_t n, StreamSize* size) {
  if (n < 3 || (nal[0] >> 1 & 0x3F) != 33) return;
  // The sizes come within the first few dozen bytes of the payload, once
  // its emulation prevention bytes are taken out.
  unsigned char rbsp[256];
  size_t got = 0;
  int zeros = 0;
  for (size_t i = 2; i < n && got < sizeof rbsp; ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp[got++] = nal[i];
  }
  Bits b(rbsp, got);
  b.skip(4);  // sps_video_parameter_set_id
  const int sub_layers = static_cast<int>(b.get(3));  // sps_max_sub_layers_minus1
  b.skip(1);   // sps_temporal_id_nesting_flag
  b.skip(96);  // the general profile, tier and level
  bool profile[8] = {}, level[8] = {};
  for (int i = 0; i < sub_layers; ++i) {
    profile[i] = b.get(1) != 0;
    level[i] = b.get(1) != 0;
  }
  if (sub_layers > 0) b.skip(2 * static_cast<size_t>(8 - sub_layers));
  for (int i = 0; i < sub_layers; ++i) b.skip((profile[i] ? 88 : 0) + (level[i] ? 8 : 0));
  b.exp_golomb();                           // sps_seq_parameter_set_id
  if (b.exp_golomb() == 3) b.skip(1);       // chroma_format_idc, separate_colour_plane_flag
  const uint64_t width = b.exp_golomb();
  const uint64_t height = b.exp_golomb();
  if (!b.bad()) size->take(width, height);
}

// AV1 OBUs: the largest frame a sequence header allows
// (max_frame_width_minus_1 + 1, max_frame_height_minus_1 + 1).
void av1_obus_size(const unsigned char* p, size_t n, StreamSize* size) {
  for (size_t at = 0; at < n;) {
    const unsigned header = p[at];
    const unsigned type = header >> 3 & 0xF;
    size_t at_payload = at + 1 + ((header & 4) ? 1 : 0);
    uint64_t length = 0;
    if (header & 2) {
      int shift = 0;
      for (;;) {
        if (at_payload >= n || shift > 56) return;
        const unsigned byte = p[at_payload++];
        length |= uint64_t{byte & 0x7Fu} << shift;
        shift += 7;
        if (!(byte & 0x80)) break;
      }
    } else {
      length = at_payload <= n ? n - at_payload : 0;
    }
    if (at_payload > n || length > n - at_payload) return;
    if (type == 1) {
      Bits b(p + at_payload, static_cast<size_t>(length));
      b.skip(3);  // seq_profile
      b.skip(1);  // still_picture
      if (b.get(1)) {
        b.skip(5);  // reduced_still_picture_header: seq_level_idx[0]
      } else {
        bool decoder_model = false;
        int buffer_delay_bits = 0;
        if (b.get(1)) {  // timing_info_present_flag
          b.skip(64);    // num_units_in_display_tick, time_scale
          if (b.get(1)) b.uvlc();  // equal_picture_interval
          decoder_model = b.get(1) != 0;
          if (decoder_model) {
            buffer_delay_bits = static_cast<int>(b.get(5)) + 1;
            b.skip(32 + 5 + 5);
          }
        }
        const bool display_delay = b.get(1) != 0;
        const int points = static_cast<int>(b.get(5)) + 1;
        for (int i = 0; i < points && !b.bad(); ++i) {
          b.skip(12);                    // operating_point_idc
          if (b.get(5) > 7) b.skip(1);   // seq_level_idx, seq_tier
          if (decoder_model && b.get(1)) b.skip(2 * static_cast<size_t>(buffer_delay_bits) + 1);
          if (display_delay && b.get(1)) b.skip(4);
        }
      }
      const int width_bits = static_cast<int>(b.get(4)) + 1;
      const int height_bits = static_cast<int>(b.get(4)) + 1;
      const uint64_t width = uint64_t{b.get(width_bits)} + 1;
      const uint64_t height = uint64_t{b.get(height_bits)} + 1;
      if (!b.bad()) size->take(width, height);
    }
    at = at_payload + static_cast<size_t>(length);
  }
}

// The structure of a HEIF file that the checks before decoding read.
class HeifBoxes {
 public:
  explicit HeifBoxes(const std::vector<unsigned char>& file) : file_(file) {
    const std::vector<Box> top = boxes(file.data(), file.size());
    const Box* meta = find(top, "meta");
    if (!meta || meta->size < 4) return;
    in_meta_ = boxes(meta->body + 4, meta->size - 4);
    if (const Box* iprp = find(in_meta_, "iprp")) {
      const std::vector<Box> in_iprp = boxes(iprp->body, iprp->size);
      if (const Box* ipco = find(in_iprp, "ipco")) properties_ = boxes(ipco->body, ipco->size);
      const Box* ipma = find(in_iprp, "ipma");
      if (ipma && ipma->size >= 8) {
        ipma_ = *ipma;
        has_ipma_ = true;
      }
    }
    read_references();
  }

  // The codec configuration (hvcC or av1C) of an item, or null.
  const Box* configuration(uint32_t id) const {
    if (!has_ipma_) return nullptr;
    const unsigned char* p = ipma_.body;
    const int version = p[0];
    const bool wide = (p[3] & 1) != 0;
    const uint32_t entries = be(p + 4, 4);
    size_t at = 8;
    for (uint32_t e = 0; e < entries; ++e) {
      const int id_bytes = version < 1 ? 2 : 4;
      if (at + id_bytes + 1 > ipma_.size) return nullptr;
      const uint32_t entry_id = be(p + at, id_bytes);
      const int count = p[at + id_bytes];
      at += id_bytes + 1;
      for (int k = 0; k < count; ++k) {
        if (at + (wide ? 2 : 1) > ipma_.size) return nullptr;
        const uint32_t index = wide ? be(p + at, 2) & 0x7FFF : p[at] & 0x7Fu;
        at += wide ? 2 : 1;
        if (entry_id != id || index == 0 || index > properties_.size()) continue;
        const Box& b = properties_[index - 1];
        if (is_type(b, "av1C") || is_type(b, "hvcC")) return &b;
      }
    }
    return nullptr;
  }

  // The items an item's 'dimg' reference names (a grid's tiles), in order.
  std::vector<uint32_t> derived_from(uint32_t id) const {
    std::vector<uint32_t> out;
    for (const Reference& r : references_) {
      if (r.from == id && std::memcmp(r.type, "dimg", 4) == 0) {
        out.insert(out.end(), r.to.begin(), r.to.end());
      }
    }
    return out;
  }

  // Whether the item's codec configuration (or, for a grid, its first
  // tile's) says monochrome. libheif gives a monochrome HEVC picture
  // (hvcC's chroma_format_idc 0) only as colour: it is read as RGB.
  bool is_grey(uint32_t id) const {
    const Box* config = configuration(id);
    if (!config) {
      const std::vector<uint32_t> tiles = derived_from(id);
      if (!tiles.empty()) config = configuration(tiles[0]);
    }
    return config && is_type(*config, "av1C") && config->size >= 3 && (config->body[2] & 0x10);
  }

  // The largest picture the codec streams of an item announce: its own,
  // its tiles', its alpha picture's (an 'auxl' reference to it) and theirs,
  // from their configurations and their data.
  StreamSize stream_size(uint32_t id) const {
    std::vector<uint32_t> items = {id};
    for (const Reference& r : references_) {
      if (std::memcmp(r.type, "auxl", 4) == 0 &&
          std::find(r.to.begin(), r.to.end(), id) != r.to.end()) {
        items.push_back(r.from);
      }
    }
    const size_t pictures = items.size();
    for (size_t i = 0; i < pictures; ++i) {
      const std::vector<uint32_t> tiles = derived_from(items[i]);
      items.insert(items.end(), tiles.begin(), tiles.end());
    }
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    StreamSize size;
    for (uint32_t item : items) {
      const Box* config = configuration(item);
      if (!config) continue;
      const bool hevc = is_type(*config, "hvcC");
      if (hevc) {
        hevc_configuration_size(*config, &size);
      } else if (config->size > 4) {
        av1_obus_size(config->body + 4, config->size - 4, &size);  // configOBUs
      }
      // The item's data, as libheif hands it to the decoder: HEVC NAL
      // units each after a four-byte length, or AV1 OBUs.
      const std::vector<unsigned char> data = item_data(item);
      if (hevc) {
        for (size_t at = 0; at + 4 <= data.size();) {
          const size_t n = be(data.data() + at, 4);
          if (n > data.size() - at - 4) break;
          hevc_nal_size(data.data() + at + 4, n, &size);
          at += 4 + n;
        }
      } else {
        av1_obus_size(data.data(), data.size(), &size);
      }
    }
    return size;
  }

 private:
  struct Reference {
    char type[4];
    uint32_t from;
    std::vector<uint32_t> to;
  };

  void read_references() {
    const Box* iref = find(in_meta_, "iref");
    if (!iref || iref->size < 4) return;
    const int id_bytes = iref->body[0] < 1 ? 2 : 4;
    for (const Box& r : boxes(iref->body + 4, iref->size - 4)) {
      if (r.size < size_t(id_bytes + 2)) continue;
      Reference ref;
      std::memcpy(ref.type, r.type, 4);
      ref.from = be(r.body, id_bytes);
      const size_t count = be(r.body + id_bytes, 2);
      for (size_t k = 0; k < count; ++k) {
        const size_t at = size_t(id_bytes) + 2 + k * size_t(id_bytes);
        if (at + id_bytes > r.size) break;
        ref.to.push_back(be(r.body + at, id_bytes));
      }
      references_.push_back(std::move(ref));
    }
  }

  // hvcC's arrays of NAL units: its parameter sets.
  static void hevc_configuration_size(const Box& config, StreamSize* size) {
    if (config.size < 23) return;
    const unsigned char* p = config.body;
    const int arrays = p[22];
    size_t at = 23;
    for (int a = 0; a < arrays; ++a) {
      if (at + 3 > config.size) return;
      const size_t units = be(p + at + 1, 2);
      at += 3;
      for (size_t u = 0; u < units; ++u) {
        if (at + 2 > config.size) return;
        const size_t n = be(p + at, 2);
        at += 2;
        if (n > config.size - at) return;
        hevc_nal_size(p + at, n, size);
        at += n;
      }
    }
  }

  // An item's data by its 'iloc' extents, in the file or in 'idat'; empty
  // where they are not found.
  std::vector<unsigned char> item_data(uint32_t id) const {
    std::vector<unsigned char> out;
    const Box* iloc = find(in_meta_, "iloc");
    if (!iloc || iloc->size < 8) return out;
    const unsigned char* p = iloc->body;
    const size_t n = iloc->size;
    const int version = p[0];
    const int offset_bytes = p[4] >> 4, length_bytes = p[4] & 15, base_bytes = p[5] >> 4;
    const int index_bytes = version == 1 || version == 2 ? p[5] & 15 : 0;
    const auto sized = [](int b) { return b == 0 || b == 4 || b == 8; };
    if (!sized(offset_bytes) || !sized(length_bytes) || !sized(base_bytes) || !sized(index_bytes)) {
      return out;
    }
    const int id_bytes = version < 2 ? 2 : 4;
    size_t at = 6;
    if (at + id_bytes > n) return out;
    const uint32_t count = be(p + at, id_bytes);
    at += id_bytes;
    for (uint32_t i = 0; i < count; ++i) {
      if (at + id_bytes > n) return out;
      const uint32_t item = be(p + at, id_bytes);
      at += id_bytes;
      int method = 0;
      if (version == 1 || version == 2) {
        if (at + 2 > n) return out;
        method = p[at + 1] & 15;
        at += 2;
      }
      if (at + 2 + base_bytes + 2 > n) return out;
      at += 2;  // data_reference_index
      const uint64_t base = be64(p + at, base_bytes);
      at += base_bytes;
      const size_t extents = be(p + at, 2);
      at += 2;
      const size_t extent_bytes = size_t(index_bytes + offset_bytes + length_bytes);
      if (extents * extent_bytes > n - at) return out;
      if (item != id) {
        at += extents * extent_bytes;
        continue;
      }
      // Where the offsets count from: the file, or the idat box's data.
      const unsigned char* source = file_.data();
      size_t source_size = file_.size();
      if (method == 1) {
        const Box* idat = find(in_meta_, "idat");
        if (!idat) return out;
        source = idat->body;
        source_size = idat->size;
      } else if (method != 0) {
        return out;
      }
      for (size_t e = 0; e < extents; ++e) {
        at += size_t(index_bytes);
        const uint64_t offset = base + be64(p + at, offset_bytes);
        at += size_t(offset_bytes);
        uint64_t length = be64(p + at, length_bytes);
        at += size_t(length_bytes);
        if (offset > source_size) return out;
        if (length == 0 || length > source_size - offset) length = source_size - offset;
        out.insert(out.end(), source + offset, source + offset + length);
      }
      return out;
    }
    return out;
  }

  const std::vector<unsigned char>& file_;
  std::vector<Box> in_meta_;
  std::vector<Box> properties_;
  Box ipma_;  // its body in the file
  bool has_ipma_ = false;
  std::vector<Reference> references_;
};

// The samples of the first track of a file's image sequence (its 'moov'
// box: an animated AVIF or a HEIF sequence), from the track's 'stsz'; 0
// when there is none. libheif 1.15 reads only the file's pictures, not its
// tracks.
uint32_t sequence_frames(const std::vector<unsigned char>& file) {
  const std::vector<Box> top = boxes(file.data(), file.size());
  const Box* moov = find(top, "moov");
  if (!moov) return 0;
  for (const Box& trak : boxes(moov->body, moov->size)) {
    if (!is_type(trak, "trak")) continue;
    const Box* box = &trak;
    std::vector<Box> level;
    for (const char* type : {"mdia", "minf", "stbl", "stsz"}) {
      level = boxes(box->body, box->size);
      box = find(level, type);
      if (!box) break;
    }
    if (box && box->size >= 12) return be(box->body + 8, 4);
  }
  return 0;
}

class HeifReader : public FileReader {
 public:
  explicit HeifReader(std::unique_ptr<ByteInput> in) : in_(std::move(in)) {}
  ~HeifReader() override {
    if (image_) heif_api().heif_image_release(image_);
    if (handle_) heif_api().heif_image_handle_release(handle_);
    if (context_) heif_api().heif_context_free(context_);
  }
  bool open(std::string* reason);
  int width() const override { return width_; }
  int height() const override { return height_; }
  int channels() const override { return with_alpha(grey_ ? kGrey : kRgb, alpha_); }
  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override;
  FileFacts facts() const override { return facts_; }
  // Every top-level picture is a page, the primary one first.
  Pictures pictures() const override { return ids_.size() > 1 ? Pictures::kPages : Pictures::kOne; }
  int picture_count() const override { return static_cast<int>(ids_.size()); }
  bool next_picture(std::string* reason) override;

 private:
  bool read_file(std::string* reason);
  bool load(size_t index, std::string* reason);
  void read_metadata();

  std::unique_ptr<ByteInput> in_;
  const char* name_ = "HEIF";
  std::vector<unsigned char> file_;
  heif_context* context_ = nullptr;
  heif_image_handle* handle_ = nullptr;
  heif_image* image_ = nullptr;
  std::vector<heif_item_id> ids_;
  size_t current_ = 0;
  const uint8_t* plane_ = nullptr;
  int plane_stride_ = 0;
  int bits_ = 8;
  bool alpha_ = false;
  bool grey_ = false;
  const uint8_t* alpha_plane_ = nullptr;  // a grey picture's
  int alpha_stride_ = 0;
  int width_ = 0, height_ = 0, next_row_ = 0;
  FileFacts facts_;
};

// The whole input, read in steps so that a stream costs what it holds; it
// counts toward the memory limit.
bool HeifReader::read_file(std::string* reason) {
  const uint64_t limit = read_options().memory_limit;
  for (;;) {
    if (file_.size() > limit) return within_memory_limit(name_, file_.size(), reason);
    const size_t at = file_.size();
    const size_t step = size_t{1} << 20;
    file_.resize(at + step);
    const size_t got = in_->read(file_.data() + at, step);
    file_.resize(at + got);
    if (got < step) break;
  }
  if (in_->failed()) {
    *reason = in_->error_reason();
    return false;
  }
  return within_memory_limit(name_, file_.size(), reason);
}

void HeifReader::read_metadata() {
  // EXIF: the block libheif gives starts with the offset of its TIFF header.
  heif_item_id id = 0;
  if (heif_api().heif_image_handle_get_list_of_metadata_block_IDs(handle_, "Exif", &id, 1) == 1) {
    const size_t size = heif_api().heif_image_handle_get_metadata_size(handle_, id);
    if (size >= 4 && size <= kMaxMetadataBlock + 4) {
      std::string block(size, '\0');
      if (heif_api().heif_image_handle_get_metadata(handle_, id, &block[0]).code == heif_error_Ok) {
        const uint32_t skip = uint32_t{static_cast<unsigned char>(block[0])} << 24 |
                              uint32_t{static_cast<unsigned char>(block[1])} << 16 |
                              uint32_t{static_cast<unsigned char>(block[2])} << 8 |
                              uint32_t{static_cast<unsigned char>(block[3])};
        if (skip <= size - 4) {
          // The pixels come turned upright by irot and imir: the EXIF says
          // so, for a writer that puts it beside them.
          if (metadata_.set_exif(block.substr(4 + skip)) && metadata_.orientation > 1) {
            metadata_.exif = exif_with_orientation(metadata_.exif, 1);
          }
          metadata_.orientation = 0;
        }
      }
    }
  }
  // XMP: a "mime" item of type application/rdf+xml.
  const int mimes = heif_api().heif_image_handle_get_number_of_metadata_blocks(handle_, "mime");
  if (mimes > 0 && mimes < 1024) {
    std::vector<heif_item_id> ids(static_cast<size_t>(mimes));
    const int n = heif_api().heif_image_handle_get_list_of_metadata_block_IDs(handle_, "mime",
                                                                              ids.data(), mimes);
    for (int i = 0; i < n; ++i) {
      const char* type = heif_api().heif_image_handle_get_metadata_content_type(handle_, ids[i]);
      if (!type || std::strcmp(type, "application/rdf+xml") != 0) continue;
      const size_t size = heif_api().heif_image_handle_get_metadata_size(handle_, ids[i]);
      if (size == 0 || size > kMaxMetadataBlock) break;
      std::string packet(size, '\0');
      if (heif_api().heif_image_handle_get_metadata(handle_, ids[i], &packet[0]).code ==
          heif_error_Ok) {
        metadata_.set_xmp(std::move(packet));
      }
      break;
    }
  }
  // The profile, or the colour as code points.
  const size_t icc = heif_api().heif_image_handle_get_raw_color_profile_size(handle_);
  if (icc > 0 && icc <= kMaxMetadataBlock) {
    std::string profile(icc, '\0');
    if (heif_api().heif_image_handle_get_raw_color_profile(handle_, &profile[0]).code ==
        heif_error_Ok) {
      metadata_.set_icc(std::move(profile));
    }
  }
}

bool HeifReader::open(std::string* reason) {
  size_t have = 0;
  const unsigned char* head = in_->peek(kSignatureBytes, &have);
  if (has_brand(head, have, kAvifBrands, sizeof kAvifBrands / sizeof *kAvifBrands)) {
    name_ = "AVIF";
  }
  if (!read_file(reason)) return false;
  context_ = heif_api().heif_context_alloc();
  if (!context_) throw std::bad_alloc();
  heif_error e = heif_api().heif_context_read_from_memory_without_copy(context_, file_.data(),
                                                                       file_.size(), nullptr);
  if (e.code != heif_error_Ok) {
    *reason = heif_reason(name_, e);
    return false;
  }
  // The pictures: the primary one first, then the others in file order.
  heif_item_id primary = 0;
  e = heif_api().heif_context_get_primary_image_ID(context_, &primary);
  if (e.code != heif_error_Ok) {
    *reason = heif_reason(name_, e);
    return false;
  }
  ids_.push_back(primary);
  const int count = heif_api().heif_context_get_number_of_top_level_images(context_);
  if (count > 1) {
    std::vector<heif_item_id> ids(static_cast<size_t>(count));
    const int n =
        heif_api().heif_context_get_list_of_top_level_image_IDs(context_, ids.data(), count);
    for (int i = 0; i < n; ++i) {
      if (ids[static_cast<size_t>(i)] != primary) ids_.push_back(ids[static_cast<size_t>(i)]);
    }
  }
  if (!load(0, reason)) return false;

  facts_.format = std::string(name_) + (std::strcmp(name_, "AVIF") == 0 ? ", AV1" : ", HEVC") +
                  ", " + std::to_string(bits_) + (grey_ ? "-bit grey" : "-bit RGB") +
                  (alpha_ ? " and alpha" : "");
  facts_.lines.emplace_back("maximum value", std::to_string((1u << bits_) - 1));
  heif_color_profile_nclx* nclx = nullptr;
  // libheif may hand out the profile it made even when it then refuses one of
  // its values: it is freed whatever the verdict.
  if (heif_api().heif_image_handle_get_nclx_color_profile(handle_, &nclx).code == heif_error_Ok &&
      nclx) {
    facts_.lines.emplace_back("nclx", nclx_line(*nclx));
  }
  if (nclx) heif_api().heif_nclx_color_profile_free(nclx);
  const uint32_t frames = sequence_frames(file_);
  if (frames > 0) {
    facts_.lines.emplace_back("animation", std::string(name_) + " sequence, " +
                                               std::to_string(frames) +
                                               " frames: the primary picture is read");
  }
  for (auto& line : metadata_.facts()) facts_.lines.push_back(std::move(line));
  return true;
}

// Picture `index` of ids_ decoded, the one before released first; its
// memory checked from its header before anything is decoded.
bool HeifReader::load(size_t index, std::string* reason) {
  if (image_) heif_api().heif_image_release(image_);
  if (handle_) heif_api().heif_image_handle_release(handle_);
  image_ = nullptr;
  handle_ = nullptr;
  plane_ = nullptr;
  current_ = index;
  next_row_ = 0;
  heif_error e = heif_api().heif_context_get_image_handle(context_, ids_[index], &handle_);
  if (e.code != heif_error_Ok) {
    *reason = heif_reason(name_, e);
    return false;
  }
  // The size as coded (before a rotation) and as shown.
  const int coded_w = heif_api().heif_image_handle_get_ispe_width(handle_);
  const int coded_h = heif_api().heif_image_handle_get_ispe_height(handle_);
  const int w = heif_api().heif_image_handle_get_width(handle_);
  const int h = heif_api().heif_image_handle_get_height(handle_);
  if (coded_w <= 0 || coded_h <= 0 || w <= 0 || h <= 0) {
    *reason = std::string(name_) + ": a picture of " + std::to_string(w) + " x " +
              std::to_string(h) + " is empty";
    return false;
  }
  bits_ = heif_api().heif_image_handle_get_luma_bits_per_pixel(handle_);
  if (bits_ <= 0 || bits_ > 16) bits_ = 8;
  alpha_ = heif_api().heif_image_handle_has_alpha_channel(handle_) != 0;
  // The decoders work at the size their streams announce, when that is
  // larger than the file's own (ispe).
  const HeifBoxes structure(file_);
  uint64_t decoded_w = uint64_t(std::max(coded_w, w)), decoded_h = uint64_t(std::max(coded_h, h));
  const StreamSize stream = structure.stream_size(ids_[index]);
  if (stream.width * stream.height > decoded_w * decoded_h) {
    decoded_w = stream.width;
    decoded_h = stream.height;
  }
  if (!within_memory_limit(name_, decode_bytes(decoded_w, decoded_h, bits_, alpha_, file_.size()),
                           reason)) {
    return false;
  }
  grey_ = structure.is_grey(ids_[index]);
  heif_decoding_options* options = heif_api().heif_decoding_options_alloc();
  const heif_chroma chroma =
      grey_ ? heif_chroma_monochrome
      : bits_ > 8
          ? (alpha_ ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
          : (alpha_ ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  e = heif_api().heif_decode_image(
      handle_, &image_, grey_ ? heif_colorspace_monochrome : heif_colorspace_RGB, chroma, options);
  heif_api().heif_decoding_options_free(options);
  if (e.code != heif_error_Ok) {
    *reason = heif_reason(name_, e);
    return false;
  }
  const heif_channel channel = grey_ ? heif_channel_Y : heif_channel_interleaved;
  width_ = heif_api().heif_image_get_width(image_, channel);
  height_ = heif_api().heif_image_get_height(image_, channel);
  plane_ = heif_api().heif_image_get_plane_readonly(image_, channel, &plane_stride_);
  alpha_plane_ = nullptr;
  if (grey_ && alpha_) {
    alpha_plane_ =
        heif_api().heif_image_get_plane_readonly(image_, heif_channel_Alpha, &alpha_stride_);
    if (heif_api().heif_image_get_width(image_, heif_channel_Alpha) != width_ ||
        heif_api().heif_image_get_height(image_, heif_channel_Alpha) != height_) {
      alpha_plane_ = nullptr;
    }
  }
  if (!plane_ || width_ <= 0 || height_ <= 0 || (grey_ && alpha_ && !alpha_plane_)) {
    *reason = std::string(name_) + ": the decoder gave no picture";
    return false;
  }
  // What the planes hold may be fewer bits than the header said.
  const int range = heif_api().heif_image_get_bits_per_pixel_range(image_, channel);
  if (bits_ > 8 && range > 8 && range <= 16) bits_ = range;
  metadata_ = Metadata();
  read_metadata();
  return true;
}

bool HeifReader::next_picture(std::string* reason) {
  reason->clear();
  if (current_ + 1 >= ids_.size()) return false;
  return load(current_ + 1, reason);
}

bool HeifReader::read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                           std::string* reason) {
  if (count < 0 || next_row_ + count > height_) {
    *reason = std::string(name_) + ": rows past the picture's end asked for";
    return false;
  }
  const unsigned maxval = (1u << bits_) - 1;
  // Sample k of a row as 8 bits: two bytes, least significant first, above 8
  // bits.
  const auto sample = [&](const uint8_t* row, size_t k) -> unsigned char {
    if (bits_ <= 8) return row[k];
    const unsigned v =
        std::min<unsigned>(unsigned{row[2 * k]} | unsigned{row[2 * k + 1]} << 8, maxval);
    return static_cast<unsigned char>((v * 255 + maxval / 2) / maxval);
  };
  const size_t samples = static_cast<size_t>(width_) * (grey_ ? 1 : channels());
  for (int i = 0; i < count; ++i, ++next_row_) {
    const uint8_t* src = plane_ + static_cast<size_t>(plane_stride_) * next_row_;
    unsigned char* out = dst + i * stride;
    if (alpha_plane_) {
      // Grey and alpha come in planes of their own.
      const uint8_t* a = alpha_plane_ + static_cast<size_t>(alpha_stride_) * next_row_;
      for (size_t x = 0; x < samples; ++x) {
        out[2 * x] = sample(src, x);
        out[2 * x + 1] = sample(a, x);
      }
    } else if (bits_ <= 8) {
      std::memcpy(out, src, samples);
    } else {
      for (size_t k = 0; k < samples; ++k) out[k] = sample(src, k);
    }
  }
  return true;
}

}  // namespace

bool is_heic_signature(const unsigned char* b, size_t n) {
  return has_brand(b, n, kHeicBrands, sizeof kHeicBrands / sizeof *kHeicBrands);
}

bool is_avif_signature(const unsigned char* b, size_t n) {
  return has_brand(b, n, kAvifBrands, sizeof kAvifBrands / sizeof *kAvifBrands);
}

std::unique_ptr<FileReader> open_heif_reader(std::unique_ptr<ByteInput> in,
                                             const ReadOptions& options, Failure* failure) {
  size_t have = 0;
  const unsigned char* head = in->peek(kSignatureBytes, &have);
  std::string reason;
  if (!heif_loaded(is_avif_signature(head, have) ? "AVIF" : "HEIF", &reason)) {
    failure->set(FailureKind::kRefused, reason);
    return nullptr;
  }
  return open_file_reader<HeifReader>(std::move(in), options, failure);
}

namespace {

// ---- Writing.

heif_error write_out(heif_context*, const void* data, size_t size, void* userdata) {
  ByteOutput* out = static_cast<ByteOutput*>(userdata);
  if (out->write(data, size))
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
  return heif_error{heif_error_Encoding_error, heif_suberror_Cannot_write_output_data,
                    "cannot write"};
}

struct ContextFree {
  void operator()(heif_context* c) const { heif_api().heif_context_free(c); }
};
struct EncoderRelease {
  void operator()(heif_encoder* e) const { heif_api().heif_encoder_release(e); }
};
struct OptionsFree {
  void operator()(heif_encoding_options* o) const { heif_api().heif_encoding_options_free(o); }
};

// Each picture is gathered whole and encoded when its last row has come;
// the file is written at the end, every picture a top-level one, the first
// the primary one.
class HeifWriter : public RowWriter {
 public:
  HeifWriter(int fd, const WriteOptions& options, bool avif)
      : out_(fd),
        options_(options),
        avif_(avif),
        name_(avif ? "AVIF" : "HEIF"),
        channels_(options.channels),
        metadata_(options.metadata) {}
  ~HeifWriter() override {
    if (image_) heif_api().heif_image_release(image_);
  }

  int channels() const override { return channels_; }
  bool holds_pictures() const override { return true; }
  // The next picture's channels and what it says of itself (the first's is
  // the options' own).
  bool set_picture(const PictureInfo& picture, std::string* reason) override {
    if (!takes(picture.channels)) {
      *reason = std::string(name_) + (avif_ ? ": cannot write: grey, RGB or their alpha is written"
                                            : ": cannot write: RGB or RGBA is written");
      return false;
    }
    channels_ = picture.channels;
    if (pictures_ > 0 && picture.metadata) metadata_ = *picture.metadata;
    return true;
  }

  bool begin(int width, int height, std::string* reason) override {
    if (width <= 0 || height <= 0) {
      *reason = std::string(name_) + ": cannot write: a picture of " + std::to_string(width) +
                " x " + std::to_string(height) + " is empty";
      return false;
    }
    if (image_) heif_api().heif_image_release(image_);
    image_ = nullptr;
    // Grey (AV1's monochrome) in a plane of its own, with alpha in another.
    const bool grey = is_grey(channels_);
    heif_error e =
        grey ? heif_api().heif_image_create(width, height, heif_colorspace_monochrome,
                                            heif_chroma_monochrome, &image_)
             : heif_api().heif_image_create(
                   width, height, heif_colorspace_RGB,
                   channels_ == kRgba ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                   &image_);
    const heif_channel channel = grey ? heif_channel_Y : heif_channel_interleaved;
    if (e.code == heif_error_Ok)
      e = heif_api().heif_image_add_plane(image_, channel, width, height, 8);
    if (e.code == heif_error_Ok && channels_ == kGreyAlpha) {
      e = heif_api().heif_image_add_plane(image_, heif_channel_Alpha, width, height, 8);
    }
    if (e.code != heif_error_Ok) {
      *reason = heif_reason(name_, e, "cannot write: ");
      return false;
    }
    plane_ = heif_api().heif_image_get_plane(image_, channel, &stride_);
    alpha_plane_ = channels_ == kGreyAlpha
                       ? heif_api().heif_image_get_plane(image_, heif_channel_Alpha, &alpha_stride_)
                       : nullptr;
    width_ = width;
    height_ = height;
    rows_ = 0;
    ended_ = false;
    return true;
  }

  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) override {
    if (!image_ || count > height_ - rows_) {
      *reason = std::string(name_) + ": cannot write: more rows than the picture has";
      return false;
    }
    const size_t row = static_cast<size_t>(width_) * static_cast<size_t>(channels_);
    for (int i = 0; i < count; ++i, ++rows_) {
      uint8_t* to = plane_ + static_cast<size_t>(stride_) * rows_;
      const unsigned char* from = src + i * stride;
      if (!alpha_plane_) {
        std::memcpy(to, from, row);
        continue;
      }
      uint8_t* alpha = alpha_plane_ + static_cast<size_t>(alpha_stride_) * rows_;
      for (int x = 0; x < width_; ++x) {
        to[x] = from[2 * x];
        alpha[x] = from[2 * x + 1];
      }
    }
    return true;
  }

  bool end_picture(std::string* reason) override;
  // What the format's encoder takes: AV1 monochrome too.
  bool takes(int channels) const {
    return channels == kRgb || channels == kRgba || (avif_ && is_grey(channels));
  }
  bool finish(std::string* reason) override;

 private:
  bool fail(const heif_error& e, std::string* reason) {
    *reason = out_.failed() ? std::string(name_) + ": " + out_.error_reason()
                            : heif_reason(name_, e, "cannot write: ");
    return false;
  }
  bool start(std::string* reason);

  ByteOutput out_;
  WriteOptions options_;
  bool avif_;
  const char* name_;
  int channels_;
  Metadata metadata_;  // the current picture's
  std::unique_ptr<heif_context, ContextFree> context_;
  std::unique_ptr<heif_encoder, EncoderRelease> encoder_;
  heif_color_profile_nclx nclx_{};
  heif_image* image_ = nullptr;
  uint8_t* plane_ = nullptr;
  uint8_t* alpha_plane_ = nullptr;  // a grey picture's
  int stride_ = 0, alpha_stride_ = 0;
  int width_ = 0, height_ = 0, rows_ = 0;
  int pictures_ = 0;  // encoded
  bool ended_ = false;
};

// The context and the encoder, set up once for every picture.
bool HeifWriter::start(std::string* reason) {
  context_.reset(heif_api().heif_context_alloc());
  if (!context_) throw std::bad_alloc();
  heif_encoder* raw = nullptr;
  heif_error e = heif_api().heif_context_get_encoder_for_format(
      context_.get(), avif_ ? heif_compression_AV1 : heif_compression_HEVC, &raw);
  if (e.code != heif_error_Ok) return fail(e, reason);
  encoder_.reset(raw);
  nclx_.version = 1;
  nclx_.color_primaries = heif_color_primaries_ITU_R_BT_709_5;
  nclx_.transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
  nclx_.full_range_flag = 1;
  if (options_.lossless) {
    // Exact samples: no chroma subsampling and RGB kept as RGB.
    e = heif_api().heif_encoder_set_lossless(encoder_.get(), 1);
    if (e.code == heif_error_Ok)
      e = heif_api().heif_encoder_set_parameter(encoder_.get(), "chroma", "444");
    nclx_.matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
  } else {
    e = heif_api().heif_encoder_set_lossy_quality(encoder_.get(), options_.quality);
    // Full colour resolution from quality 90, as the JPEG writer does.
    if (e.code == heif_error_Ok) {
      e = heif_api().heif_encoder_set_parameter(encoder_.get(), "chroma",
                                                options_.quality >= 90 ? "444" : "420");
    }
    nclx_.matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
  }
  return e.code == heif_error_Ok || fail(e, reason);
}

bool HeifWriter::end_picture(std::string* reason) {
  if (!image_ || rows_ != height_) {
    *reason = std::string(name_) + ": cannot write: the picture has rows missing";
    return false;
  }
  if (!context_ && !start(reason)) return false;
  heif_error e = heif_api().heif_image_set_nclx_color_profile(image_, &nclx_);
  if (e.code != heif_error_Ok) return fail(e, reason);
  const Metadata& m = metadata_;
  if (!m.icc.empty()) {
    e = heif_api().heif_image_set_raw_color_profile(image_, "prof", m.icc.data(), m.icc.size());
    if (e.code != heif_error_Ok) return fail(e, reason);
  }
  std::unique_ptr<heif_encoding_options, OptionsFree> options(
      heif_api().heif_encoding_options_alloc());
  options->output_nclx_profile = &nclx_;
  // With a profile, the code points still say how the samples are coded.
  options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
  if (m.orientation >= 1 && m.orientation <= 8) {
    options->image_orientation = static_cast<heif_orientation>(m.orientation);
  }
  heif_image_handle* handle = nullptr;
  e = heif_api().heif_context_encode_image(context_.get(), image_, encoder_.get(), options.get(),
                                           &handle);
  heif_api().heif_image_release(image_);
  image_ = nullptr;
  if (e.code != heif_error_Ok) return fail(e, reason);
  const std::string exif = m.exif_to_write();
  if (!exif.empty()) {
    e = heif_api().heif_context_add_exif_metadata(context_.get(), handle, exif.data(),
                                                  static_cast<int>(exif.size()));
  }
  if (e.code == heif_error_Ok && !m.xmp.empty()) {
    e = heif_api().heif_context_add_XMP_metadata(context_.get(), handle, m.xmp.data(),
                                                 static_cast<int>(m.xmp.size()));
  }
  heif_api().heif_image_handle_release(handle);
  if (e.code != heif_error_Ok) return fail(e, reason);
  ++pictures_;
  ended_ = true;
  return true;
}

bool HeifWriter::finish(std::string* reason) {
  if (!ended_ && !end_picture(reason)) return false;
  heif_writer writer{};
  writer.writer_api_version = 1;
  writer.write = write_out;
  const heif_error e = heif_api().heif_context_write(context_.get(), &writer, &out_);
  if (e.code != heif_error_Ok) return fail(e, reason);
  if (!out_.flush()) {
    *reason = std::string(name_) + ": " + out_.error_reason();
    return false;
  }
  return true;
}

std::unique_ptr<RowWriter> open_writer_of(int fd, const WriteOptions& options, bool avif,
                                          std::string* reason) {
  if (options.quality < 1 || options.quality > 100) {
    *reason = std::string(avif ? "AVIF" : "HEIF") + ": the quality must be 1 to 100";
    return nullptr;
  }
  if (!heif_loaded(avif ? "AVIF" : "HEIF", reason)) return nullptr;
  if (!heif_api().heif_have_encoder_for_format(avif ? heif_compression_AV1
                                                    : heif_compression_HEVC)) {
    *reason = std::string(avif ? "AVIF" : "HEIF") + ": libheif has no encoder for it";
    return nullptr;
  }
  return std::unique_ptr<RowWriter>(new HeifWriter(fd, options, avif));
}

}  // namespace

std::unique_ptr<RowWriter> open_heic_writer(int fd, const WriteOptions& options,
                                            std::string* reason) {
  return open_writer_of(fd, options, false, reason);
}

std::unique_ptr<RowWriter> open_avif_writer(int fd, const WriteOptions& options,
                                            std::string* reason) {
  return open_writer_of(fd, options, true, reason);
}

namespace {
std::string heif_library_version() {
  return heif_api().error.empty() ? heif_api().heif_get_version() : "not found";
}
}  // namespace

// libheif reads both from either entry; the brand decides which a file is,
// and what the writer codes. The orientation is not kept as a tag: written,
// it becomes irot and imir, which turn the pixels when they are read.
extern const FormatEntry kHeicFormat = {
    Format::kHeic, "heic", "HEIF", nullptr, {".heic", ".heif", nullptr},
    is_heic_signature, open_heif_reader, open_heic_writer,
    kTakesQuality | kTakesLossless,
    kHoldsAlpha | kHoldsPages,
    kKeepsIcc | kKeepsExif | kKeepsXmp,
    false, "libheif", heif_library_version};

extern const FormatEntry kAvifFormat = {
    Format::kAvif, "avif", "AVIF", nullptr, {".avif", nullptr},
    is_avif_signature, open_heif_reader, open_avif_writer,
    kTakesQuality | kTakesLossless,
    kHoldsGrey | kHoldsAlpha | kHoldsPages,
    kKeepsIcc | kKeepsExif | kKeepsXmp,
    false, "libheif", heif_library_version};

}  // namespace engine
}  // namespace kelvo
