// One picture through one library operation.
#include "commands.h"

#include "image_files.h"
#include "library_call.h"

namespace kelvo {
namespace cli {

const DerivKindName kDerivKinds[5] = {
    {"dx", DerivDx}, {"dy", DerivDy}, {"magsqr", DerivMagSqr}, {"mag", DerivMag}, {"lap", DerivLap},
};

const FilterName kFilters[11] = {
    {"prewitt-v", iplPrewittVert3x3}, {"prewitt-h", iplPrewittHorz3x3},
    {"sobel-v", iplSobelVert3x3},     {"sobel-h", iplSobelHorz3x3},
    {"laplace3", iplLaplace3x3},      {"laplace5", iplLaplace5x5},
    {"gauss3", iplGauss3x3},          {"gauss5", iplGauss5x5},
    {"highpass3", iplHighPass3x3},    {"highpass5", iplHighPass5x5},
    {"sharpen3", iplSharpen3x3},
};

bool apply(const Operation& op, const KelvoImg& src, KelvoImg* dst, std::string* reason) {
  // The operations re-open the destination to src's size, which keeps
  // storage of that size: prepared here with huge pages. A failure here is
  // reported by the operation itself.
  if (src.Width() > 0 && dst->Width() != src.Width()) {
    open_storage(dst, src.Width(), src.Height(), reason);
  }
  if (!op.is_deriv) {
    return call_library([&] { return dst->FixedFilter(src, op.filter); }, reason) == 0;
  }
  const syspoint from = op.has_from ? op.from : syspoint{0, 0};
  const syspoint to = op.has_to ? op.to : syspoint{src.Width() - 1, src.Height() - 1};
  return call_library(
             [&] { return dst->CDeriv(src, op.kind, op.step_x, op.step_y, from, to, op.scale); },
             reason) == 0;
}

bool process_file(const Operation& op, const std::string& in, const std::string& out) {
  std::string reason;
  KelvoImg src;
  if (!load_image(in, &src, &reason)) {
    report_failure(in, reason);
    return false;
  }
  KelvoImg dst;
  if (!apply(op, src, &dst, &reason)) {
    report_failure(in, reason);
    return false;
  }
  if (!save_image(out, &dst, &reason)) {
    report_failure(out, reason);
    return false;
  }
  return true;
}

}  // namespace cli
}  // namespace kelvo
