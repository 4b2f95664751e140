#include "codec_versions.h"

#include <cstdio>  // before jpeglib.h, which uses FILE

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <zlib.h>

#include <cstring>

namespace kelvo {
namespace engine {
namespace {

#define KELVOIMG_TEXT(x) #x
#define KELVOIMG_MACRO_TEXT(x) KELVOIMG_TEXT(x)

// libwebp's 0xMMmmpp.
std::string webp_version() {
  const int v = WebPGetDecoderVersion();
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d.%d", (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
  return text;
}

// libtiff's "LIBTIFF, Version 4.5.0\nCopyright ...": the number alone.
std::string tiff_version() {
  const std::string text = TIFFGetVersion();
  const char kWord[] = "Version ";
  const size_t at = text.find(kWord);
  if (at == std::string::npos) return text.substr(0, text.find('\n'));
  const size_t from = at + std::strlen(kWord);
  return text.substr(from, text.find_first_of(" \n", from) - from);
}

}  // namespace

std::vector<CodecVersion> codec_versions() {
  return {
      {"libpng", png_get_libpng_ver(nullptr)},
      // libjpeg-turbo has no call that gives its version.
      {"libjpeg-turbo", KELVOIMG_MACRO_TEXT(LIBJPEG_TURBO_VERSION)},
      {"libtiff", tiff_version()},
      {"libwebp", webp_version()},
      {"zlib", zlibVersion()},
  };
}

}  // namespace engine
}  // namespace kelvo
