// A program that uses the installed kelvoimg as any user would.
#include <kelvoimg.h>

#include <cstdio>

int main() {
  KelvoImg img(5, 4, 10, 20);
  img(12, 21).g = 200;
  KelvoImg copy(img);
  KelvoImg** block = newKelvoImgArray(2);
  if (!block) return 1;
  delete block[0];
  delete block[1];
  delete[] block;
  std::printf("%d %d %d %d %d\n", copy.Width(), copy.Height(), copy.FirstX(),
              copy.LastY(), copy(2, 1).g);
  return copy(2, 1).g == 200 ? 0 : 1;
}
