// A tiny bitmap font of our own: 5 x 7 glyphs for lower-case letters, digits
// and a few signs, enough to label the demo's pictures.
#ifndef KELVOIMG_TOOLS_FONT_H
#define KELVOIMG_TOOLS_FONT_H

#include <cstddef>
#include <string>

namespace kelvo {
namespace cli {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kGlyphAdvance = 6;  // one blank column between glyphs

// Width in pixels of text drawn at the given scale.
int text_width(const std::string& text, int scale);

// Draws text into an RGB raster (rows stride bytes apart, row 0 at the top)
// with its top left corner at (x, y); each glyph pixel becomes a scale x
// scale block of colour rgb. Pixels outside w x h are skipped; characters
// without a glyph are drawn as blanks.
void draw_text(unsigned char* raster, int w, int h, std::ptrdiff_t stride, int x, int y,
               const std::string& text, int scale, const unsigned char rgb[3]);

}  // namespace cli
}  // namespace kelvo

#endif  // KELVOIMG_TOOLS_FONT_H
