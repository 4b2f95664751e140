// White-box access to KelvoImg's private and protected members, through the
// friend that the public header declares for tests.
#ifndef KELVOIMG_TESTS_SUPPORT_PROBE_H
#define KELVOIMG_TESTS_SUPPORT_PROBE_H

#include <kelvoimg.h>

struct KelvoImgTestProbe {
  static IplImage* header(const KelvoImg& img) { return img.iplImage; }
  static unsigned char* data(const KelvoImg& img) { return img.data; }
  static int Iallocate(KelvoImg& img, int w, int h, int ox, int oy) {
    return img.Iallocate(w, h, ox, oy);
  }
  static int Iclose(KelvoImg& img) { return img.Iclose(); }
  static int Ierror(const KelvoImg& img, const char* message) {
    return img.Ierror(message);
  }
  // Sets the window bounds as they are, past what the setters allow.
  static void set_window(KelvoImg& img, int minX, int maxX, int minY, int maxY) {
    img.minX = minX;
    img.maxX = maxX;
    img.minY = minY;
    img.maxY = maxY;
  }
  static int Icheck(const KelvoImg& img, int x, int y) { return img.Icheck(x, y); }
  static int IcheckValid(const KelvoImg& img, int x, int y) {
    return img.IcheckValid(x, y);
  }
  static int IcheckAll(const KelvoImg& img, int x, int y) {
    return img.IcheckAll(x, y);
  }
};

#endif  // KELVOIMG_TESTS_SUPPORT_PROBE_H
