// Derivative images. Placeholder until CDeriv is built.
#include <kelvoimg.h>

int KelvoImg::CDeriv(const KelvoImg& src, KelvoImgDeriv, int, int, const syspoint&,
                     const syspoint&, float) {
  Iopen(src.width, src.height, 0, 0);
  return Ierror("CDeriv: not built yet");
}
