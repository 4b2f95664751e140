// A first look at kelvoimg: make an image with an origin, draw into it,
// narrow its window, copy it and print what each holds.
#include <kelvoimg.h>

#include <cstdio>

static void show(const char* name, const KelvoImg& img) {
  std::printf("%-6s %3d x %-3d origin (%d, %d)  window x %d..%d y %d..%d\n", name,
              img.Width(), img.Height(), img.OrigX(), img.OrigY(), img.FirstX(),
              img.LastX(), img.FirstY(), img.LastY());
}

int main() {
  KelvoImg img(16, 8, -8, -4);  // caller x runs -8..7, y -4..3
  for (int y = img.FirstY(); y <= img.LastY(); ++y) {
    for (int x = img.FirstX(); x <= img.LastX(); ++x) {
      KelvoRGBPixel& p = img(x, y);
      p.r = static_cast<unsigned char>((x + 8) * 16);
      p.g = static_cast<unsigned char>((y + 4) * 32);
      p.b = (x * x + y * y <= 9) ? 255 : 0;  // a small disc round (0, 0)
    }
  }
  img.SetMinX(4);
  img.SetMaxY(5);
  KelvoImg copy(img);  // origin (0, 0), the window in caller coordinates
  show("image", img);
  show("copy", copy);
  const KelvoRGBPixel& centre = img(0, 0);
  std::printf("pixel (0, 0): r %d g %d b %d\n", centre.r, centre.g, centre.b);
  // The blue disc, top row first, over the whole storage.
  for (int y = img.OrigY() + img.Height() - 1; y >= img.OrigY(); --y) {
    for (int x = img.OrigX(); x < img.OrigX() + img.Width(); ++x) {
      std::putchar(img(x, y).b ? '#' : '.');
    }
    std::putchar('\n');
  }
  return 0;
}
