// The demo: a synthetic picture through every derivative kind and filter.
#ifndef KELVOIMG_TOOLS_DEMO_H
#define KELVOIMG_TOOLS_DEMO_H

#include <string>
#include <vector>

namespace kelvo {
namespace cli {

constexpr int kDemoWidth = 512;
constexpr int kDemoHeight = 384;

// A picture in memory: 8-bit RGB rows, the top row first.
struct DemoPicture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
};

// The demo picture, kDemoWidth x kDemoHeight: gradients, a checker, discs,
// lines, a patch of noise and a label.
DemoPicture make_demo_picture();

// Writes the picture, each derivative kind and each filter as PNG and PPM
// into dir, and a contact sheet of all of them; prints each file written.
// Returns the exit code.
int run_demo(const std::string& dir);

}  // namespace cli
}  // namespace kelvo

#endif  // KELVOIMG_TOOLS_DEMO_H
