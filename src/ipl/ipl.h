// The platform layer: image headers with 64-byte aligned storage, clone and
// release, and the fixed filters. Internal: nothing here is exported.
#ifndef KELVOIMG_SRC_IPL_IPL_H
#define KELVOIMG_SRC_IPL_IPL_H

#include <kelvoimg.h>

#include "rules/storage_rule.h"  // storage_bytes: the one rule for what storage may exist

// Values that the image class passes to iplCreateImageHeader.
constexpr int kIplDepth8U = 8;
constexpr int kIplDataOrderPixel = 0;
constexpr int kIplOriginBottomLeft = 1;
constexpr int kIplAlignQword = 8;
// iplDeallocate's flag for the header together with its storage.
constexpr int kIplImageAll = 31;

// iplFixedFilter's results.
constexpr int kIplStatusOk = 0;
constexpr int kIplStatusBadFilter = -1;  // a filter value the layer does not know
constexpr int kIplStatusBadImage = -2;   // a header missing or of another size
constexpr int kIplStatusNoMemory = -3;   // in place: no memory for the saved rows

// A new header for width x height pixels, no storage yet. Null when the
// storage it would describe passes INT_MAX bytes, when width or height is
// below 1, or when memory runs out.
IplImage* iplCreateImageHeader(int channels, int alphaChannel, int depth,
                               const char* colorModel, const char* channelSeq,
                               int dataOrder, int origin, int align, int width,
                               int height, IplROI* roi, IplImage* maskROI,
                               void* imageId, IplTileInfo* tileInfo);

// Attaches widthStep * height bytes of storage, 64-byte aligned, filled with
// fillValue when doFill is nonzero. imageData stays null when memory runs out.
void iplAllocateImage(IplImage* image, int doFill, int fillValue);

// A new header describing the same image with its own storage holding the same
// bytes; null when memory runs out.
IplImage* iplCloneImage(const IplImage* image);

// Releases storage (and, with kIplImageAll, the header too). Null is ignored.
void iplDeallocate(IplImage* image, int flag);

// Filters src's whole storage into dst (same width and height), rows walked at
// width*3 bytes, a neighbour outside the storage replaced by the nearest
// stored pixel; src and dst may be the same image (the result is that of a
// copy). Returns kIplStatusOk, or with dst untouched kIplStatusBadFilter for
// an unknown filter, kIplStatusBadImage for a missing header or storage or
// sizes that differ, kIplStatusNoMemory when filtering in place finds no
// memory for the r + 1 rows it keeps.
int iplFixedFilter(const IplImage* src, IplImage* dst, IplFilter filter);

#endif  // KELVOIMG_SRC_IPL_IPL_H
