// Loading and saving pictures by file kind: Netpbm through the library, PNG
// through libpng, every picture kept and written the same way up.
#ifndef KELVOIMG_TOOLS_IMAGE_FILES_H
#define KELVOIMG_TOOLS_IMAGE_FILES_H

#include <kelvoimg.h>

#include <cstdio>
#include <string>

namespace kelvo {
namespace cli {

enum class OutputKind { kNone, kPpm, kPng };

// By the name's extension (.ppm or .png, any case); kNone for any other.
OutputKind output_kind(const std::string& path);

// Saves img's whole storage to path, the same way up as a loaded picture:
// .png through libpng, .ppm through IWrite, which writes storage row 0 first,
// so the rows of *img are reversed before (img is a result the caller drops).
// False after setting *reason.
bool save_image(const std::string& path, KelvoImg* img, std::string* reason);

// Re-dimensions *img to w x h with origin (0, 0) through the library, with
// huge pages asked for large storage before its first touch: a fresh 48 MiB
// picture costs 12288 page faults in 4 KiB pages, as much time as reading
// the file. False after setting *reason.
bool open_storage(KelvoImg* img, int w, int h, std::string* reason);

// Reverses the order of the storage rows of img.
void flip_rows(KelvoImg* img);

// The first pixel byte of img's storage (storage row 0), rows width*3 apart.
unsigned char* storage(KelvoImg* img);

}  // namespace cli
}  // namespace kelvo

#endif  // KELVOIMG_TOOLS_IMAGE_FILES_H
