// The demo picture, the runs over it and the contact sheet. Every run goes
// through the band engine and every file through the format writers and an
// atomic output, as in the other commands.
#include "demo.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "atomic_output.h"
#include "batch.h"
#include "commands.h"
#include "engine.h"
#include "font.h"
#include "formats.h"
#include "library_call.h"
#include "memory_rows.h"

namespace kelvo {
namespace cli {
namespace {

struct Rgb {
  unsigned char r, g, b;
};

// Draws in picture coordinates: x from the left, y from the top row.
class Canvas {
 public:
  explicit Canvas(DemoPicture* p) : p_(p) {}
  void put(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= p_->width || y >= p_->height) return;
    unsigned char* px = &p_->rgb[(static_cast<size_t>(y) * p_->width + x) * 3];
    px[0] = c.r;
    px[1] = c.g;
    px[2] = c.b;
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
  DemoPicture* p_;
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
Tile make_tile(const std::string& label, const DemoPicture& p) {
  Tile t{label, std::vector<unsigned char>(static_cast<size_t>(kTileWidth) * kTileHeight * 3)};
  const size_t row = static_cast<size_t>(p.width) * 3;
  for (int ty = 0; ty < kTileHeight; ++ty) {
    // Picture rows 2ty and 2ty + 1, counted from the top.
    const unsigned char* a = p.rgb.data() + 2 * ty * row;
    const unsigned char* b = a + row;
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

// Writes w x h rows (row r at top + r * stride) to path in the format its
// extension names, whole or not at all. False after *reason.
bool write_picture(const std::string& path, int w, int h, const unsigned char* top,
                   std::ptrdiff_t stride, std::string* reason) {
  engine::AtomicOutput output(true);  // removed when a signal ends the tool
  if (!output.open(path, reason)) return false;
  engine::WriteOptions options;
  options.format = engine::format_from_name(path);
  options.threads = 0;
  std::unique_ptr<engine::RowWriter> writer = engine::open_writer(output.fd(), options, reason);
  const bool ok = writer && writer->begin(w, h, reason) &&
                  writer->write_rows(top, stride, h, reason) && writer->finish(reason);
  writer.reset();
  return ok && output.commit(reason);
}

// op over the picture through the band engine. False after *reason.
bool run_operation(const engine::Operation& op, const DemoPicture& in, DemoPicture* out,
                   std::string* reason) {
  const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(in.width) * 3;
  *out = DemoPicture{in.width, in.height, std::vector<unsigned char>(in.rgb.size())};
  engine::MemoryRowReader reader(in.rgb.data(), row, in.width, in.height);
  engine::MemoryRowWriter writer(out->rgb.data(), row, in.width, in.height);
  engine::RunOptions options;
  options.threads = 0;
  return engine::run(op, reader, writer, options, reason);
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
  return write_picture(path, w, h, sheet.data(), stride, reason);
}

}  // namespace

DemoPicture make_demo_picture() {
  DemoPicture p{kDemoWidth, kDemoHeight,
                std::vector<unsigned char>(static_cast<size_t>(kDemoWidth) * kDemoHeight * 3)};
  Canvas c(&p);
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
  // The name, drawn into the top rows, shows which way is up.
  const unsigned char ink[3] = {16, 16, 16};
  draw_text(p.rgb.data(), w, h, static_cast<std::ptrdiff_t>(w) * 3, 232, 8, "kelvoimg", 4, ink);
  return p;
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
  auto save_both = [&](const std::string& name, const DemoPicture& p) {
    for (const char* ext : {".png", ".ppm"}) {
      const std::string path = dir + "/" + name + ext;
      note(path, write_picture(path, p.width, p.height, p.rgb.data(),
                               static_cast<std::ptrdiff_t>(p.width) * 3, &reason));
    }
  };

  const DemoPicture picture = make_demo_picture();
  tiles.push_back(make_tile("input", picture));
  save_both("input", picture);
  std::vector<std::pair<std::string, engine::Operation>> runs;
  for (const DerivKindName& k : kDerivKinds) {
    engine::Operation op;
    op.is_deriv = true;
    op.kind = k.kind;
    runs.emplace_back(std::string("deriv-") + k.name, op);
  }
  for (const FilterName& f : kFilters) {
    engine::Operation op;
    op.filter = f.filter;
    runs.emplace_back(std::string("filter-") + f.name, op);
  }
  for (const auto& run : runs) {
    DemoPicture result;
    if (!run_operation(run.second, picture, &result, &reason)) {
      report_failure(run.first, reason);
      ++failures;
      continue;
    }
    const std::string& name = run.first;
    tiles.push_back(make_tile(name.substr(0, 6) == "deriv-" ? "deriv " + name.substr(6)
                                                             : name.substr(7),
                              result));
    save_both(name, result);
  }
  const std::string sheet = dir + "/contact-sheet.png";
  note(sheet, write_contact_sheet(sheet, tiles, &reason));
  std::printf("%d files in %s/\n", written, dir.c_str());
  return failures ? 1 : 0;
}

}  // namespace cli
}  // namespace kelvo
