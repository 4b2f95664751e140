// The demo: a synthetic picture through every derivative kind and filter.
#ifndef KELVOIMG_TOOLS_DEMO_H
#define KELVOIMG_TOOLS_DEMO_H

#include <kelvoimg.h>

#include <string>

namespace kelvo {
namespace cli {

constexpr int kDemoWidth = 512;
constexpr int kDemoHeight = 384;

// Fills *img (re-opened to kDemoWidth x kDemoHeight) with the demo picture:
// gradients, a checker, discs, lines, a patch of noise and a label, stored
// as a loaded file would be (the picture's top row in the last storage row).
// False after setting *reason.
bool make_demo_picture(KelvoImg* img, std::string* reason);

// Writes the picture, each derivative kind and each filter as PNG and PPM
// into dir, and a contact sheet of all of them; prints each file written.
// Returns the exit code.
int run_demo(const std::string& dir);

}  // namespace cli
}  // namespace kelvo

#endif  // KELVOIMG_TOOLS_DEMO_H
