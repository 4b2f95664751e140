// What the tool's commands do with one picture, and the names of the
// derivative kinds and filters.
#ifndef KELVOIMG_TOOLS_COMMANDS_H
#define KELVOIMG_TOOLS_COMMANDS_H

#include <kelvoimg.h>

#include <string>

namespace kelvo {
namespace cli {

struct DerivKindName {
  const char* name;
  KelvoImgDeriv kind;
};
struct FilterName {
  const char* name;
  IplFilter filter;
};
extern const DerivKindName kDerivKinds[5];
extern const FilterName kFilters[11];

// One library operation with its parameters, as the command line gave them.
struct Operation {
  bool is_deriv = false;
  KelvoImgDeriv kind = DerivDx;
  IplFilter filter = iplGauss3x3;
  int step_x = 1;
  int step_y = 1;
  float scale = 1.0f;
  bool has_from = false;
  bool has_to = false;
  syspoint from = {0, 0};
  syspoint to = {0, 0};  // default: (width - 1, height - 1) of each picture
};

// Computes op of src into *dst through the library. False after *reason.
bool apply(const Operation& op, const KelvoImg& src, KelvoImg* dst, std::string* reason);

// Loads in, applies op and saves the result as out; each failure is reported
// as one line naming the file concerned. True on success.
bool process_file(const Operation& op, const std::string& in, const std::string& out);

}  // namespace cli
}  // namespace kelvo

#endif  // KELVOIMG_TOOLS_COMMANDS_H
