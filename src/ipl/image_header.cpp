// The platform layer's headers and storage: create, allocate, clone, release.
// Storage is 64-byte aligned so vector loops may use aligned row starts.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/testing.h"
#include "ipl/ipl.h"
#include "rules/storage_rule.h"

namespace {

// Keeps an image's header and its pixel storage as two separate allocations. Creation records the
// sizes and leaves the storage pointers null; allocation or cloning then attaches a block through
// attach_storage. The header holds both the block's own address, needed to free it, and the
// aligned address inside it where pixels start.
constexpr size_t kStorageAlign = 64;

// Keeps at most three characters; the zero fill guarantees the terminator, and a null src gives an
// empty name.
void copy_name(char (&dst)[4], const char* src) {
  std::memset(dst, 0, sizeof dst);
  if (src) std::strncpy(dst, src, sizeof dst - 1);
}

// calloc keeps large zero-filled blocks as fresh pages, so asking for zeros
// costs no pass over the storage; the pointer is then aligned up by hand.
bool attach_storage(IplImage* image, bool zero) {
  if (kelvo::detail::allocation_fails()) return false;
  const size_t bytes = static_cast<size_t>(image->image_size) + kStorageAlign;
  void* block = zero ? std::calloc(1, bytes) : std::malloc(bytes);
  if (!block) return false;
  const uintptr_t addr = reinterpret_cast<uintptr_t>(block);
  // Rounds up to a multiple of 64: 0x1010 + 63 is 0x104F, masked to 0x1040. The move is at most 63
  // bytes, which the extra kStorageAlign bytes cover.
  const uintptr_t aligned = (addr + kStorageAlign - 1) & ~(kStorageAlign - 1);
  image->storage_block = block;
  image->imageData = reinterpret_cast<unsigned char*>(aligned);
  return true;
}

}  // namespace

IplImage* iplCreateImageHeader(int channels, int alphaChannel, int depth,
                               const char* colorModel, const char* channelSeq,
                               int dataOrder, int origin, int align, int width,
                               int height, IplROI* roi, IplImage* maskROI,
                               void* imageId, IplTileInfo* tileInfo) {
  kelvo::detail::count_layer_call(&kelvo::testing::LayerCalls::create_header);
  int bytes = 0;
  if (!kelvo::detail::storage_bytes(width, height, &bytes)) return nullptr;
  if (kelvo::detail::allocation_fails()) return nullptr;
  IplImage* image = new (std::nothrow) IplImage();
  if (!image) return nullptr;
  image->channels = channels;
  image->alpha_channel = alphaChannel;
  image->depth = depth;
  copy_name(image->color_model, colorModel);
  copy_name(image->channel_seq, channelSeq);
  image->data_order = dataOrder;
  image->origin = origin;
  image->align = align;
  image->width = width;
  image->height = height;
  image->roi = roi;
  image->mask_roi = maskROI;
  image->image_id = imageId;
  image->tile_info = tileInfo;
  image->image_size = bytes;
  // Height cannot be zero here, since storage_bytes has refused sizes below 1.
  image->widthStep = bytes / height;
  image->imageData = nullptr;
  image->storage_block = nullptr;
  return image;
}

void iplAllocateImage(IplImage* image, int doFill, int fillValue) {
  kelvo::detail::count_layer_call(&kelvo::testing::LayerCalls::allocate);
  // An image that already has storage keeps it and its contents, even when a fill is asked for.
  if (!image || image->imageData) return;
  const bool zero = doFill && fillValue == 0;
  if (!attach_storage(image, zero)) return;
  if (doFill && !zero) {
    // Only the low byte counts: 256 fails the zero test above and fills with 0 here.
    std::memset(image->imageData, fillValue & 0xFF,
                static_cast<size_t>(image->image_size));
  }
}

IplImage* iplCloneImage(const IplImage* image) {
  kelvo::detail::count_layer_call(&kelvo::testing::LayerCalls::clone);
  if (!image) return nullptr;
  if (kelvo::detail::allocation_fails()) return nullptr;
  IplImage* copy = new (std::nothrow) IplImage(*image);
  if (!copy) return nullptr;
  // The copied header still points at the source's storage; clearing both pointers keeps the two
  // images from sharing, and later freeing, one block.
  copy->imageData = nullptr;
  copy->storage_block = nullptr;
  if (image->imageData) {
    if (!attach_storage(copy, false)) {
      delete copy;
      return nullptr;
    }
    std::memcpy(copy->imageData, image->imageData,
                static_cast<size_t>(image->image_size));
  }
  return copy;
}

void iplDeallocate(IplImage* image, int flag) {
  kelvo::detail::count_layer_call(&kelvo::testing::LayerCalls::deallocate);
  if (!image) return;
  // Frees the original block, as imageData may point past its start; a header without storage
  // passes null, which free ignores.
  std::free(image->storage_block);
  image->storage_block = nullptr;
  image->imageData = nullptr;
  // With another flag the header survives with its sizes, so iplAllocateImage can give it storage
  // again.
  if (flag == kIplImageAll) delete image;
}
