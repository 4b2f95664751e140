// Codec libraries loaded when first used, and their own lines on standard
// error held back.
#include "formats/codec_library.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kelvo {
namespace engine {

CodecLoader::CodecLoader(std::initializer_list<const char*> sonames) {
  for (const char* soname : sonames) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      error_ = std::string(soname) + " cannot be loaded" + (why ? std::string(": ") + why : "");
      return;
    }
    if (count_ < kMaxLibraries) handles_[count_++] = handle;
  }
}

void* CodecLoader::symbol(const char* name) {
  if (!error_.empty()) return nullptr;
  for (int i = 0; i < count_; ++i) {
    if (void* p = dlsym(handles_[i], name)) return p;
  }
  error_ = std::string("the codec library has no ") + name;
  return nullptr;
}

namespace {

// Whether code at address lies in one of the codec libraries loaded here or
// by libheif (its decoders and encoders), which write to standard error of
// their own: libjxl a line for each failure ("./lib/jxl/decode.cc:2143:
// missing input"), dav1d its parse errors ("Error parsing OBU data").
bool in_codec(void* address) {
  Dl_info info;
  if (!dladdr(address, &info) || !info.dli_fname) return false;
  const char* name = std::strrchr(info.dli_fname, '/');
  name = name ? name + 1 : info.dli_fname;
  for (const char* codec : {"libjxl", "libhwy", "libheif", "libde265", "libdav1d", "libaom",
                            "libx265"}) {
    if (std::strncmp(name, codec, std::strlen(codec)) == 0) return true;
  }
  return false;
}

using VfprintfChk = int (*)(FILE*, int, const char*, va_list);

VfprintfChk next_vfprintf_chk() {
  static const VfprintfChk next =
      reinterpret_cast<VfprintfChk>(dlsym(RTLD_NEXT, "__vfprintf_chk"));
  return next;
}

}  // namespace
}  // namespace engine
}  // namespace kelvo

// The C library's formatted output to a stream, as the codecs (built with
// fortified sources) call it: lines a codec writes to standard error are
// dropped, everything else goes on to the C library unchanged.
extern "C" int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list args) {
  if (stream == stderr && kelvo::engine::in_codec(__builtin_return_address(0))) return 0;
  const kelvo::engine::VfprintfChk next = kelvo::engine::next_vfprintf_chk();
  return next ? next(stream, flag, format, args) : -1;
}

extern "C" int __fprintf_chk(FILE* stream, int flag, const char* format, ...) {
  if (stream == stderr && kelvo::engine::in_codec(__builtin_return_address(0))) return 0;
  const kelvo::engine::VfprintfChk next = kelvo::engine::next_vfprintf_chk();
  va_list args;
  va_start(args, format);
  const int n = next ? next(stream, flag, format, args) : -1;
  va_end(args);
  return n;
}
