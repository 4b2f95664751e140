// The codec libraries that the engine's readers and writers link, with the
// version of each: what `kelvoimg --version` prints below its own.
#ifndef KELVOIMG_ENGINE_CODEC_VERSIONS_H
#define KELVOIMG_ENGINE_CODEC_VERSIONS_H

#include <string>
#include <vector>

namespace kelvo {
namespace engine {

struct CodecVersion {
  std::string library;  // "libpng"
  std::string version;  // "1.6.39"
};

// Each library once: those of the table of formats, in its order, each as
// its entry gives its version, then zlib.
std::vector<CodecVersion> codec_versions();

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_ENGINE_CODEC_VERSIONS_H
