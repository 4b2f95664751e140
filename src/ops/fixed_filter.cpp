// FixedFilter: re-opens the destination to the source's size and hands both
// headers to the layer, which does the filtering.
#include <cstdio>

#include "core/diagnostics.h"
#include "ipl/ipl.h"
#include "rules/operation_rules.h"

int KelvoImg::FixedFilter(const KelvoImg& src, IplFilter filter) {
  // src may be *this: its size is read before Iopen, which keeps the storage
  // and pixels of an image re-opened to its own size.
  const int w = src.width, h = src.height;
  if (Iopen(w, h, 0, 0) != 0) return -1;  // Iopen has reported; *this is empty
  // A source without storage leaves the destination empty too, and there is
  // no header to hand over (nor a filter to look at).
  if (!src.iplImage || !src.data) return 0;
  const int status = iplFixedFilter(src.iplImage, iplImage, filter);
  if (status == kIplStatusOk) return 0;
  // The layer refuses exactly the values that are not filters.
  if (status == kIplStatusBadFilter) return Ierror(kelvo::detail::filter_refusal(filter));
  if (status == kIplStatusNoMemory) {
    char message[96];
    std::snprintf(message, sizeof message,
                  "FixedFilter: cannot allocate rows to filter %d x %d pixels in place",
                  w, h);
    kelvo::detail::note_out_of_memory();
    return Ierror(message);
  }
  // Not reached: both headers exist, with storage of the same size.
  return Ierror("FixedFilter: the layer refused the images");
}
