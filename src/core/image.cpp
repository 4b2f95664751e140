// Image storage lifecycle: constructors, copies, Iopen, Iallocate, Iclose and
// newKelvoImgArray. The only code that creates, clones or releases headers.
#include <climits>
#include <cstdio>
#include <new>

#include "core/diagnostics.h"
#include "core/testing.h"
#include "ipl/ipl.h"

namespace {

// a + b in 64 bits, saturated into the int range: a copied window bound that
// passes the range stays on its side of the storage.
int saturated_sum(int a, int b) {
  const long long s = static_cast<long long>(a) + b;
  if (s > INT_MAX) return INT_MAX;
  if (s < INT_MIN) return INT_MIN;
  return static_cast<int>(s);
}

}  // namespace

KelvoImg::KelvoImg() : iplImage(nullptr), data(nullptr) { Iallocate(0, 0, 0, 0); }

KelvoImg::KelvoImg(int w, int h) : iplImage(nullptr), data(nullptr) {
  Iallocate(w, h, 0, 0);
}

KelvoImg::KelvoImg(int w, int h, int ox, int oy) : iplImage(nullptr), data(nullptr) {
  Iallocate(w, h, ox, oy);
}

KelvoImg::KelvoImg(const KelvoImg& src)
    : width(0), height(0), minX(0), maxX(-1), minY(0), maxY(-1), origX(0),
      origY(0), iplImage(nullptr), data(nullptr) {
  *this = src;
}

KelvoImg::~KelvoImg() { Iclose(); }

// The steps run in this order on purpose: the origin is zeroed before the
// source's origin is read, so assigning an image to itself keeps its window
// bounds as they are, and the old header is released only after the clone.
void KelvoImg::operator=(const KelvoImg& src) {
  IplImage* const held = iplImage;
  const bool held_storage = width != 0 && height != 0 && iplImage && data;

  // The header held is released at the end, after the clone; forgetting it
  // first lets Iclose reset the fields to an empty image at origin (0, 0)
  // without releasing anything.
  if (src.width == 0 || src.height == 0 || !src.iplImage || !src.data) {
    // Nothing to clone: the target becomes empty, and nothing is reported.
    iplImage = nullptr;
    data = nullptr;
    Iclose();
  } else {
    const int sw = src.width, sh = src.height;
    IplImage* const src_header = src.iplImage;
    width = sw;
    height = sh;
    origX = 0;
    origY = 0;
    const int lo_x = saturated_sum(src.minX, src.origX);
    const int hi_x = saturated_sum(src.maxX, src.origX);
    const int lo_y = saturated_sum(src.minY, src.origY);
    const int hi_y = saturated_sum(src.maxY, src.origY);
    minX = lo_x < 0 ? 0 : lo_x;
    maxX = hi_x > width - 1 ? width - 1 : hi_x;
    minY = lo_y < 0 ? 0 : lo_y;
    maxY = hi_y > height - 1 ? height - 1 : hi_y;
    iplImage = iplCloneImage(src_header);
    data = iplImage ? iplImage->imageData : nullptr;
    if (!data) {
      if (iplImage) iplDeallocate(iplImage, kIplImageAll);
      iplImage = nullptr;
      Iclose();
      char message[96];
      std::snprintf(message, sizeof message,
                    "KelvoImg: cannot copy storage for %d x %d pixels", sw, sh);
      kelvo::detail::note_out_of_memory();
      Ierror(message);
    }
  }

  if (held_storage) iplDeallocate(held, kIplImageAll);
}

int KelvoImg::Iopen(int w, int h) { return Iopen(w, h, 0, 0); }

int KelvoImg::Iopen(int w, int h, int ox, int oy) {
  if (w == width && h == height) {
    minX = 0;
    maxX = width - 1;
    minY = 0;
    maxY = height - 1;
    origX = ox;
    origY = oy;
    return 0;
  }
  Iclose();
  return Iallocate(w, h, ox, oy) == 0 ? 0 : -1;
}

int KelvoImg::Iallocate(int w, int h, int ox, int oy) {
  iplImage = nullptr;
  data = nullptr;
  width = height = 0;
  int result = 0;
  if (w >= 1 && h >= 1) {
    IplImage* header =
        iplCreateImageHeader(3, 0, kIplDepth8U, "RGB", "RGB", kIplDataOrderPixel,
                             kIplOriginBottomLeft, kIplAlignQword, w, h, nullptr,
                             nullptr, nullptr, nullptr);
    if (header) {
      iplAllocateImage(header, 1, 0);
      if (!header->imageData) {
        iplDeallocate(header, kIplImageAll);
        header = nullptr;
      }
    }
    if (header) {
      iplImage = header;
      data = header->imageData;
      width = w;
      height = h;
    } else {
      char message[96];
      std::snprintf(message, sizeof message,
                    "Iallocate: cannot allocate storage for %d x %d pixels", w, h);
      kelvo::detail::note_out_of_memory();
      result = Ierror(message);
    }
  }
  minX = 0;
  maxX = width - 1;
  minY = 0;
  maxY = height - 1;
  origX = ox;
  origY = oy;
  return result;
}

int KelvoImg::Iclose() {
  if (width != 0 && height != 0 && iplImage && data) {
    iplDeallocate(iplImage, kIplImageAll);
  }
  iplImage = nullptr;
  data = nullptr;
  width = height = 0;
  minX = minY = 0;
  origX = origY = 0;
  maxX = maxY = -1;
  return 0;
}

KelvoImg** newKelvoImgArray(int count) {
  using kelvo::detail::report;
  using kelvo::detail::ReportStream;
  KelvoImg** block = count < 0 || kelvo::detail::allocation_fails()
                         ? nullptr
                         : new (std::nothrow) KelvoImg*[static_cast<size_t>(count)];
  if (!block) {
    report(ReportStream::kOut, "memory problems with newKelvoImg\n");
    return nullptr;
  }
  for (int i = 0; i < count; ++i) {
    KelvoImg* image =
        kelvo::detail::allocation_fails() ? nullptr : new (std::nothrow) KelvoImg();
    if (!image) {
      report(ReportStream::kOut, "memory problems with newKelvoImg - 2\n");
      for (int j = 0; j < i; ++j) delete block[j];
      delete[] block;
      return nullptr;
    }
    block[i] = image;
  }
  return block;
}
