// A codec library loaded when a file of its format is first met, not when the
// program starts: libheif (with x265, libde265, dav1d and aom) and libjxl
// (with highway, which times its clock when loaded) add milliseconds to the
// start of every run, which a picture of another format should not pay.
//
// A format file lists the functions it calls in an X-macro and gets a table
// of pointers, filled once (on any thread) from the libraries' sonames:
//
//   #define KELVOIMG_HEIF_FUNCTIONS(X) X(heif_context_alloc) X(heif_context_free)
//   struct HeifApi { KELVOIMG_HEIF_FUNCTIONS(KELVOIMG_CODEC_POINTER) std::string error; };
//   const HeifApi& heif_api() {
//     static const HeifApi api = load_codec<HeifApi>(
//         {"libheif.so.1"},
//         [](HeifApi* a, CodecLoader* l) { KELVOIMG_HEIF_FUNCTIONS(KELVOIMG_CODEC_SYMBOL) });
//     return api;
//   }
//
// and calls heif_api().heif_context_alloc(). The libraries' headers give the
// functions' types, so a call is checked as a linked one is.
//
// What these libraries (and the decoders libheif loads) write to standard
// error of their own (libjxl a line for every failure it meets, dav1d "Error
// parsing OBU data") is held back (codec_library.cpp): their failures reach
// the user as the readers' reasons, and nothing else prints.
#ifndef KELVOIMG_ENGINE_FORMATS_CODEC_LIBRARY_H
#define KELVOIMG_ENGINE_FORMATS_CODEC_LIBRARY_H

#include <initializer_list>
#include <string>

namespace kelvo {
namespace engine {

// The libraries of one codec, opened in order (a later one may use an
// earlier one's symbols), and the symbols looked up in them.
class CodecLoader {
 public:
  explicit CodecLoader(std::initializer_list<const char*> sonames);
  // The symbol from the first library that has it; after a failure, the
  // loader's error says which was missing.
  void* symbol(const char* name);
  const std::string& error() const { return error_; }

 private:
  static constexpr int kMaxLibraries = 4;
  void* handles_[kMaxLibraries] = {};
  int count_ = 0;
  std::string error_;
};

// Api's pointers filled by fill(&api, loader); api.error empty when every
// symbol was found. The libraries stay loaded for the process's life.
template <typename Api, typename Fill>
Api load_codec(std::initializer_list<const char*> sonames, Fill fill) {
  Api api;
  CodecLoader loader(sonames);
  fill(&api, &loader);
  api.error = loader.error();
  return api;
}

}  // namespace engine
}  // namespace kelvo

// A member of an Api table: the pointer to the library's function name.
#define KELVOIMG_CODEC_POINTER(name) decltype(&::name) name = nullptr;
// Fills that member of *a from loader l.
#define KELVOIMG_CODEC_SYMBOL(name) \
  a->name = reinterpret_cast<decltype(&::name)>(l->symbol(#name));

#endif  // KELVOIMG_ENGINE_FORMATS_CODEC_LIBRARY_H
