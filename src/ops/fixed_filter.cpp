// FixedFilter: prepares the destination and hands over to the layer.
// Placeholder until the filters are built.
#include "ipl/ipl.h"

int KelvoImg::FixedFilter(const KelvoImg& src, IplFilter filter) {
  if (Iopen(src.width, src.height, 0, 0) != 0) return -1;
  if (iplFixedFilter(src.iplImage, iplImage, filter) != kIplStatusOk) {
    return Ierror("FixedFilter: unknown filter");
  }
  return 0;
}
