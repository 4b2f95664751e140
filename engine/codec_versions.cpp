#include "codec_versions.h"

#include <zlib.h>

#include "formats.h"

namespace kelvo {
namespace engine {

std::vector<CodecVersion> codec_versions() {
  std::vector<CodecVersion> versions;
  for (const FormatEntry* f : format_table()) {
    if (!f->library) continue;
    bool listed = false;
    for (const CodecVersion& v : versions) listed = listed || v.library == f->library;
    if (!listed) versions.push_back({f->library, f->library_version()});
  }
  // The PNG and TIFF writers compress with zlib themselves.
  versions.push_back({"zlib", zlibVersion()});
  return versions;
}

}  // namespace engine
}  // namespace kelvo
