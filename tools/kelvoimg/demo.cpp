// The demo picture, the runs over it and the contact sheet.
#include "demo.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

#include "batch.h"
#include "commands.h"
#include "font.h"
#include "image_files.h"
#include "library_call.h"
#include "png_files.h"

namespace kelvo {
namespace cli {
namespace {

struct Rgb {
  unsigned char r, g, b;
};

// Draws in picture coordinates: x from the left, y from the top row.
class Canvas {
 public:
  explicit Canvas(KelvoImg* img) : img_(img), w_(img->Width()), h_(img->Height()) {}
  void put(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    KelvoRGBPixel& p = (*img_)(img_->OrigX() + x, img_->OrigY() + h_ - 1 - y);
    p = {c.r, c.g, c.b};
  }
  void disc(int cx, int cy, int radius, Rgb c) {
    for (int y = cy - radius; y <= cy + radius; ++y) {
      for (int x = cx - radius; x <= cx + radius; ++x) {
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius) put(x, y, c);
      }
    }
  }
  // A line of the given thickness, one square brush stamp per step.
  void line(int x0, int y0, int x1, int y1, int thickness, Rgb c) {
    const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    for (int i = 0; i <= steps; ++i) {
      const int x = x0 + (steps ? (x1 - x0) * i / steps : 0);
      const int y = y0 + (steps ? (y1 - y0) * i / steps : 0);
      for (int dy = 0; dy < thickness; ++dy) {
        for (int dx = 0; dx < thickness; ++dx) put(x + dx, y + dy, c);
      }
    }
  }

 private:
  KelvoImg* img_;
  int w_, h_;
};

// A small fixed pseudo-random sequence, so that every run draws the same noise.
uint32_t next_random(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 24;
}

// One labelled picture on the contact sheet.
struct Tile {
  std::string label;
  std::vector<unsigned char> pixels;  // half size, top row first
};

constexpr int kTileWidth = kDemoWidth / 2;
constexpr int kTileHeight = kDemoHeight / 2;
constexpr int kColumns = 6;
constexpr int kGap = 8;
constexpr int kLabelHeight = 20;
constexpr int kTitleHeight = 36;

// The picture at half size, each pixel the rounded mean of a 2 x 2 block.
Tile make_tile(const std::string& label, KelvoImg* img) {
  Tile t{label, std::vector<unsigned char>(static_cast<size_t>(kTileWidth) * kTileHeight * 3)};
  const unsigned char* base = storage(img);
  const size_t row = static_cast<size_t>(img->Width()) * 3;
  for (int ty = 0; ty < kTileHeight; ++ty) {
    // Picture rows 2ty and 2ty + 1, counted from the top.
    const unsigned char* a = base + (img->Height() - 1 - 2 * ty) * row;
    const unsigned char* b = a - row;
    for (int tx = 0; tx < kTileWidth; ++tx) {
      for (int c = 0; c < 3; ++c) {
        const int i = tx * 6 + c;
        t.pixels[(static_cast<size_t>(ty) * kTileWidth + tx) * 3 + c] =
            static_cast<unsigned char>((a[i] + a[i + 3] + b[i] + b[i + 3] + 2) / 4);
      }
    }
  }
  return t;
}

bool write_contact_sheet(const std::string& path, const std::vector<Tile>& tiles,
                         std::string* reason) {
  const int rows = (static_cast<int>(tiles.size()) + kColumns - 1) / kColumns;
  const int w = kGap + kColumns * (kTileWidth + kGap);
  const int h = kTitleHeight + rows * (kTileHeight + kLabelHeight + kGap) + kGap;
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(w) * 3;
  std::vector<unsigned char> sheet(static_cast<size_t>(h) * stride, 24);
  const unsigned char white[3] = {235, 235, 235};
  const unsigned char grey[3] = {160, 160, 160};
  draw_text(sheet.data(), w, h, stride, kGap, 8, "kelvoimg demo", 3, white);
  const std::string note = "512 x 384, every derivative kind and fixed filter";
  draw_text(sheet.data(), w, h, stride, w - kGap - text_width(note, 2), 14, note, 2, grey);
  for (size_t i = 0; i < tiles.size(); ++i) {
    const int left = kGap + static_cast<int>(i % kColumns) * (kTileWidth + kGap);
    const int top = kTitleHeight + static_cast<int>(i / kColumns) * (kTileHeight + kLabelHeight + kGap);
    for (int y = 0; y < kTileHeight; ++y) {
      std::memcpy(&sheet[(top + y) * stride + left * 3],
                  &tiles[i].pixels[static_cast<size_t>(y) * kTileWidth * 3], kTileWidth * 3);
    }
    const int text_left = left + (kTileWidth - text_width(tiles[i].label, 2)) / 2;
    draw_text(sheet.data(), w, h, stride, text_left, top + kTileHeight + 4, tiles[i].label, 2,
              white);
  }
  return write_png(path, w, h, sheet.data(), stride, reason);
}

}  // namespace

bool make_demo_picture(KelvoImg* img, std::string* reason) {
  if (!open_storage(img, kDemoWidth, kDemoHeight, reason)) return false;
  Canvas c(img);
  const int w = kDemoWidth, h = kDemoHeight;
  // Red grows to the right, green upwards, blue along the diagonal.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      c.put(x, y,
            {static_cast<unsigned char>(x * 255 / (w - 1)),
             static_cast<unsigned char>((h - 1 - y) * 255 / (h - 1)),
             static_cast<unsigned char>(64 + (x + y) * 128 / (w + h))});
    }
  }
  for (int y = 24; y < 120; ++y) {
    for (int x = 24; x < 184; ++x) {
      const bool light = ((x - 24) / 16 + (y - 24) / 16) % 2 == 0;
      c.put(x, y, light ? Rgb{235, 235, 235} : Rgb{20, 20, 20});
    }
  }
  c.disc(300, 112, 64, {250, 210, 40});
  c.disc(430, 256, 72, {30, 70, 220});
  c.disc(196, 240, 50, {200, 40, 160});
  c.line(0, 383, 511, 200, 1, {255, 255, 255});
  c.line(20, 196, 500, 372, 3, {16, 16, 16});
  c.line(20, 150, 500, 150, 1, {255, 40, 40});
  c.line(256, 140, 256, 380, 2, {40, 230, 230});
  uint32_t state = 12345;
  for (int y = 304; y < 352; ++y) {
    for (int x = 24; x < 136; ++x) {
      const int r = next_random(&state), g = next_random(&state), b = next_random(&state);
      c.put(x, y,
            {static_cast<unsigned char>(68 + r / 2), static_cast<unsigned char>(68 + g / 2),
             static_cast<unsigned char>(68 + b / 2)});
    }
  }
  // The name, drawn into the storage's top rows, shows which way is up.
  const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(w) * 3;
  unsigned char* top = storage(img) + (h - 1) * row;
  const unsigned char ink[3] = {16, 16, 16};
  draw_text(top, w, h, -row, 232, 8, "kelvoimg", 4, ink);
  return true;
}

int run_demo(const std::string& dir) {
  std::string reason;
  if (!make_folders(dir, &reason)) {
    report_failure(dir, reason);
    return 1;
  }
  int failures = 0;
  int written = 0;
  std::vector<Tile> tiles;
  // Each file written is listed; each failure gets its line.
  auto note = [&](const std::string& path, bool ok) {
    if (ok) {
      std::printf("wrote %s\n", path.c_str());
      ++written;
    } else {
      report_failure(path, reason);
      ++failures;
    }
  };
  // Saves the PNG, then the PPM, which reverses img's rows: its last use.
  auto save_both = [&](const std::string& name, KelvoImg* img) {
    for (const char* ext : {".png", ".ppm"}) {
      const std::string path = dir + "/" + name + ext;
      note(path, save_image(path, img, &reason));
    }
  };

  KelvoImg picture;
  if (!make_demo_picture(&picture, &reason)) {
    report_failure("demo picture", reason);
    return 1;
  }
  {
    KelvoImg copy(picture);
    tiles.push_back(make_tile("input", &copy));
    save_both("input", &copy);
  }
  std::vector<std::pair<std::string, Operation>> runs;
  for (const DerivKindName& k : kDerivKinds) {
    Operation op;
    op.is_deriv = true;
    op.kind = k.kind;
    runs.emplace_back(std::string("deriv-") + k.name, op);
  }
  for (const FilterName& f : kFilters) {
    Operation op;
    op.filter = f.filter;
    runs.emplace_back(std::string("filter-") + f.name, op);
  }
  for (auto& run : runs) {
    KelvoImg result;
    if (!apply(run.second, picture, &result, &reason)) {
      report_failure(run.first, reason);
      ++failures;
      continue;
    }
    const std::string& name = run.first;
    tiles.push_back(make_tile(name.substr(0, 6) == "deriv-" ? "deriv " + name.substr(6)
                                                             : name.substr(7),
                              &result));
    save_both(name, &result);
  }
  const std::string sheet = dir + "/contact-sheet.png";
  note(sheet, write_contact_sheet(sheet, tiles, &reason));
  std::printf("%d files in %s/\n", written, dir.c_str());
  return failures ? 1 : 0;
}

}  // namespace cli
}  // namespace kelvo
