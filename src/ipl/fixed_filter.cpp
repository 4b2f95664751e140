// The layer's fixed filters. Placeholder until the kernels are built.
#include "core/testing.h"
#include "ipl/ipl.h"

int iplFixedFilter(const IplImage* src, IplImage* dst, IplFilter filter) {
  kelvo::detail::count_layer_call(&kelvo::testing::LayerCalls::fixed_filter);
  (void)src;
  (void)dst;
  (void)filter;
  return kIplStatusBadFilter;
}
