// Moving from one picture of a file to the next (the pages of a TIFF, the
// frames of an animation, the pictures of a Netpbm stream), with failures
// that name the picture they were met in, as the tool and the Python
// package both report them.
#ifndef KELVOIMG_ENGINE_PICTURES_H
#define KELVOIMG_ENGINE_PICTURES_H

#include <string>

#include "formats.h"

namespace kelvo {
namespace engine {

// Picture n of a file (counted from 1), as failures name it, page_option
// being how the caller's user gives a picture's number: with "--page ",
// "picture 3 (--page 2)".
std::string picture_name(int n, const std::string& page_option);

// Moves reader on from its picture n (counted from 1), as next_picture
// does; a failure's reason names the picture it was met in. A stream's
// reader reads what is left of a picture on its way to the next, so the
// rows of picture n, when none has been read (unread), are read through
// first: a stream cut inside them is then told apart from one cut in the
// next picture's header. False at the end (*reason empty) or after *reason.
bool next_picture_of(FileReader& reader, int n, bool unread, const std::string& page_option,
                     std::string* reason);

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_ENGINE_PICTURES_H
