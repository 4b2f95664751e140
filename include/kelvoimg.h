// kelvoimg: an RGB image of 8-bit pixels with a movable origin and a working
// window, per-pixel finite differences, derivative images, fixed filters and
// binary Netpbm (P5/P6) input and P6 output. This is the one public header.
//
// Coordinates: callers pass (x, y); the pixel lives at storage column
// x - OrigX(), row y - OrigY(). Rows are packed width*3 bytes apart. Results
// are int codes: 0 on success, -1 after a report on standard error of the form
// "Ierror: <message>\n". Nothing throws.
#ifndef KELVOIMG_H
#define KELVOIMG_H

#include <stdint.h>

// The library is built with hidden visibility; this marks what it exports.
#if defined(__GNUC__)
#define KELVOIMG_API __attribute__((visibility("default")))
#else
#define KELVOIMG_API
#endif

// ---------------------------------------------------------------------------
// The platform layer's public record and filter list.

struct IplROI;       // region of interest: not used, always null
struct IplTileInfo;  // tiling: not used, always null

// The header record of one image of the platform layer. Only imageData (first
// pixel byte) and widthStep (bytes per stored row, width*3 rounded up to a
// multiple of 8) are read by the image class; the rest records what the
// header was created with.
struct IplImage {
  int channels;         // 3
  int alpha_channel;    // 0: none
  int depth;            // 8: unsigned 8-bit samples
  char color_model[4];  // "RGB"
  char channel_seq[4];  // "RGB"
  int data_order;       // 0: channels interleaved per pixel
  int origin;           // 1: first stored row is the bottom row
  int align;            // 8: rows start on 8-byte boundaries
  int width;
  int height;
  IplROI* roi;
  IplImage* mask_roi;
  void* image_id;
  IplTileInfo* tile_info;
  int image_size;       // widthStep * height, at most INT_MAX
  int widthStep;
  unsigned char* imageData;  // 64-byte aligned; null until allocated
  void* storage_block;       // what the allocator returned, for release
};

// The layer's fixed filters (kernels in docs/filters.md). A plain enum with
// an int underlying type, so any int can be passed and refused.
enum IplFilter : int {
  iplPrewittVert3x3 = 0,
  iplPrewittHorz3x3 = 1,
  iplSobelVert3x3 = 2,
  iplSobelHorz3x3 = 3,
  iplLaplace3x3 = 4,
  iplLaplace5x5 = 5,
  iplGauss3x3 = 6,
  iplGauss5x5 = 7,
  iplHighPass3x3 = 8,
  iplHighPass5x5 = 9,
  iplSharpen3x3 = 10
};

// ---------------------------------------------------------------------------
// Library types.

// One pixel: exactly three bytes, red, green, blue, as they lie in storage.
struct KelvoRGBPixel {
  unsigned char r;
  unsigned char g;
  unsigned char b;
};
static_assert(sizeof(KelvoRGBPixel) == 3, "KelvoRGBPixel must be 3 bytes");

// Kinds of derivative image for CDeriv. Value 4 is not a kind.
enum KelvoImgDeriv : int {
  DerivDx = 0,
  DerivDy = 1,
  DerivMagSqr = 2,
  DerivMag = 3,
  DerivLap = 5
};

// A point in caller coordinates.
struct syspoint {
  int x;
  int y;
};

class KELVOIMG_API KelvoImg {
 public:
  // --- Lifecycle -----------------------------------------------------------
  // An empty image: 0 x 0, window 0..-1 in both directions, origin (0, 0).
  KelvoImg();
  // A w x h image of zero bytes with origin (ox, oy) (or (0, 0)) and the whole
  // image as window; empty when w < 1 or h < 1. If the storage cannot be had
  // (above INT_MAX bytes, or out of memory) the image is empty and
  // "Iallocate: cannot allocate storage for W x H pixels" is reported.
  KelvoImg(int w, int h);
  KelvoImg(int w, int h, int ox, int oy);
  // A copy with its own storage: origin (0, 0), the source's window in caller
  // coordinates clamped into the storage, the same pixel bytes. An empty
  // source gives an empty copy. A clone that cannot be made leaves the copy
  // empty after "KelvoImg: cannot copy storage for W x H pixels".
  KelvoImg(const KelvoImg& src);
  ~KelvoImg();
  // As the copy constructor; the storage held before is released once, after
  // the clone is made. Returns nothing: assignments do not chain.
  void operator=(const KelvoImg& src);

  // Re-dimensions to w x h with origin (ox, oy) (or (0, 0)) and the whole
  // image as window. The same size keeps the storage and every pixel; another
  // size releases the old storage and makes new zero storage (none when w < 1
  // or h < 1). Returns 0, or -1 when the new storage cannot be had; the image
  // is then empty, after Iallocate's report.
  int Iopen(int w, int h);
  int Iopen(int w, int h, int ox, int oy);

  // --- Fields --------------------------------------------------------------
  int Width() const { return width; }
  int Height() const { return height; }
  int OrigX() const { return origX; }
  int OrigY() const { return origY; }
  int MinX() const { return minX; }
  int MinY() const { return minY; }
  int MaxX() const { return maxX; }
  int MaxY() const { return maxY; }
  // The window in caller coordinates. The sums wrap to 32 bits (two's
  // complement) where they pass the int range.
  int FirstX() const { return wrap_sum(origX, minX); }
  int FirstY() const { return wrap_sum(origY, minY); }
  int LastX() const { return wrap_sum(origX, maxX); }
  int LastY() const { return wrap_sum(origY, maxY); }

  // Window setters, storage coordinates. Each clamps on one side only: the
  // window may end up empty, but never reaches outside the storage.
  void SetMinX(int v) { minX = v >= 0 ? v : 0; }
  void SetMinY(int v) { minY = v >= 0 ? v : 0; }
  void SetMaxX(int v) { maxX = v <= width - 1 ? v : width - 1; }
  void SetMaxY(int v) { maxY = v <= height - 1 ? v : height - 1; }

  // The pixel at caller coordinates (x, y). Nothing is checked: the caller
  // keeps OrigX() <= x < OrigX() + Width(), likewise for y, on an image that
  // holds storage.
  KelvoRGBPixel& operator()(int x, int y) {
    return *reinterpret_cast<KelvoRGBPixel*>(data + pixel_offset(x, y));
  }
  const KelvoRGBPixel& operator()(int x, int y) const {
    return *reinterpret_cast<const KelvoRGBPixel*>(data + pixel_offset(x, y));
  }

  // --- Per-pixel operators -------------------------------------------------
  // Unscaled integer finite differences of one channel (R, G or B) at caller
  // (x, y). A neighbour outside the storage is taken from the nearest stored
  // pixel; an image without storage gives 0.
  //   Dx  = P(x+1,y) - P(x-1,y)            Dy  = P(x,y+1) - P(x,y-1)
  //   Dxx = 2P(x,y) - P(x+1,y) - P(x-1,y)  Dyy = 2P(x,y) - P(x,y+1) - P(x,y-1)
  //   Dxy = P(x+1,y+1) - P(x+1,y-1) - P(x-1,y+1) + P(x-1,y-1)
  //   Lap = 4P(x,y) - the four side neighbours
  //   MagSqr = Dx*Dx + Dy*Dy (exact in float), Mag = its correctly rounded
  //   float square root.
  int RDx(int x, int y) const;
  int GDx(int x, int y) const;
  int BDx(int x, int y) const;
  int RDy(int x, int y) const;
  int GDy(int x, int y) const;
  int BDy(int x, int y) const;
  int RDxx(int x, int y) const;
  int GDxx(int x, int y) const;
  int BDxx(int x, int y) const;
  int RDxy(int x, int y) const;
  int GDxy(int x, int y) const;
  int BDxy(int x, int y) const;
  int RDyy(int x, int y) const;
  int GDyy(int x, int y) const;
  int BDyy(int x, int y) const;
  int RLap(int x, int y) const;
  int GLap(int x, int y) const;
  int BLap(int x, int y) const;
  float RMag(int x, int y) const;
  float GMag(int x, int y) const;
  float BMag(int x, int y) const;
  float RMagSqr(int x, int y) const;
  float GMagSqr(int x, int y) const;
  float BMagSqr(int x, int y) const;

  // --- Derivative images ---------------------------------------------------
  // Called on the destination. Re-opens it to src's size with origin (0, 0),
  // then stores, at every grid point from + (i*stepX, j*stepY) inside src's
  // window less a one-pixel border and inside the rectangle from..to, the
  // scaled derivative of each channel as a byte: signed kinds (Dx, Dy, Lap)
  // as v + 128 clamped to 0..255, unsigned kinds (MagSqr, Mag) as 255 above
  // 255, else the low 8 bits of v; v = scale * q truncated toward zero.
  // Grid points outside the destination's storage are skipped. The source
  // may be the destination: the window, origin and pixels it had at the call
  // apply. Returns 0; -1 after " IDeriv: unknown type of derivative/or not yet
  // implemented" for an unknown kind, after "CDeriv: stepX and stepY must be
  // at least 1", after "CDeriv: cannot copy the source image" (source and
  // destination the same, no memory for the copy), or when the destination's
  // storage cannot be had (then nothing else is looked at).
  int CDeriv(const KelvoImg& src, KelvoImgDeriv kind, int stepX, int stepY,
             const syspoint& from, const syspoint& to, float scale);

  // --- Fixed filters -------------------------------------------------------
  // Called on the destination. Re-opens it to src's size with origin (0, 0)
  // and writes the filtered whole storage of src into it (window and origin
  // of src do not matter); src may be *this. Returns 0 (also for a src
  // without storage, which leaves *this empty); -1 after "FixedFilter:
  // unknown filter", when the destination's storage cannot be had, or when
  // filtering in place finds no memory for its saved rows.
  int FixedFilter(const KelvoImg& src, IplFilter filter);

  // --- Netpbm files ----------------------------------------------------------
  // Loads a binary grey map (P5) or pixel map (P6) with 8-bit samples; the
  // file's first row becomes storage row height-1 and the origin (0, 0).
  // Prints progress lines on standard output. Returns 0, or -1 after a report
  // (docs/netpbm.md lists them); a refused file leaves the image unchanged,
  // except that storage that cannot be had leaves it empty and a pipe that
  // ends early leaves it loaded, with the bytes that did not come zero.
  int ILoad(const char* path);
  // Saves the image as a P6 file of its whole size: the window's pixels at
  // caller (i, j) = file pixel (i, j), storage row 0 written first, zero bytes
  // elsewhere. Returns 0, or -1 after a report: the file cannot be opened, a
  // write or the close fails, or the row buffer cannot be had.
  int IWrite(const char* path);

 protected:
  // Sets every field for a w x h image with origin (ox, oy); never run on an
  // image that holds storage. Returns 0, or -1 after its report when the
  // storage cannot be had (the image is then empty with origin (ox, oy)).
  int Iallocate(int w, int h, int ox, int oy);

  // Flushes standard output, writes "Ierror: " + message + "\n" on standard
  // error, and returns -1.
  int Ierror(const char* message) const;

 private:
  // Releases the storage, if any, and leaves the image empty with origin
  // (0, 0). Returns 0.
  int Iclose();

  // Coordinate checks for the class's own use, caller coordinates. Icheck
  // always passes. IcheckValid passes inside the window, else reports
  // "IcheckValid: out of the box...." and gives 0. IcheckAll also requires the
  // storage, else reports "IcheckAll: don't do that: range error".
  int Icheck(int x, int y) const;
  int IcheckValid(int x, int y) const;
  int IcheckAll(int x, int y) const;

  static int wrap_sum(int a, int b) {
    return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
  }
  // Byte offset of caller (x, y), in 64 bits so that no int sum can overflow.
  long long pixel_offset(int x, int y) const {
    return ((static_cast<long long>(y) - origY) * width +
            (static_cast<long long>(x) - origX)) * 3;
  }

  int width;
  int height;
  int minX;
  int maxX;
  int minY;
  int maxY;
  int origX;
  int origY;
  IplImage* iplImage;
  unsigned char* data;
};

// Makes a block of count pointers to new empty images (count 0: a block with
// no entries). The caller deletes each image, then the block with delete[].
// Returns null after "memory problems with newKelvoImg\n" (or "... - 2\n") on
// standard output when count < 0 or memory runs out; nothing is left behind.
KELVOIMG_API KelvoImg** newKelvoImgArray(int count);

#endif  // KELVOIMG_H
