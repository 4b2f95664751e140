// What the library's operations take and how far they reach, for the library
// itself and for everything that runs its calls on parts of a picture (the
// band engine, the Python package, kelvoimg.dask): the filters and kinds and
// their names, what CDeriv and FixedFilter refuse and the reports they give,
// how many neighbouring rows and columns each operation reads, CDeriv's grid,
// and the coordinate checks. Internal: built into the shared library with
// hidden visibility and into the builds that embed the library's code.
#ifndef KELVOIMG_SRC_RULES_OPERATION_RULES_H
#define KELVOIMG_SRC_RULES_OPERATION_RULES_H

#include <kelvoimg.h>

namespace kelvo {
namespace detail {

// The filters and derivative kinds by the names the tool and the packages
// take them, in the order of their values: the one list of them, from which
// the tool's help, the Python module's lists and docstrings and the web
// module's names are made (the Python and TypeScript type stubs are checked
// against it by the tests). Each filter has the group it belongs to in the
// help, each kind what it stores.
struct FilterName {
  const char* name;
  IplFilter filter;
  const char* group;
};
struct DerivKindName {
  const char* name;
  KelvoImgDeriv kind;
  const char* meaning;
};
inline constexpr FilterName kFilterNames[] = {
    {"prewitt-v", iplPrewittVert3x3, "edges (v: across x, h: across y)"},
    {"prewitt-h", iplPrewittHorz3x3, "edges (v: across x, h: across y)"},
    {"sobel-v", iplSobelVert3x3, "edges (v: across x, h: across y)"},
    {"sobel-h", iplSobelHorz3x3, "edges (v: across x, h: across y)"},
    {"laplace3", iplLaplace3x3, "Laplacians"},
    {"laplace5", iplLaplace5x5, "Laplacians"},
    {"gauss3", iplGauss3x3, "smoothing"},
    {"gauss5", iplGauss5x5, "smoothing"},
    {"highpass3", iplHighPass3x3, "detail"},
    {"highpass5", iplHighPass5x5, "detail"},
    {"sharpen3", iplSharpen3x3, "detail"},
};
inline constexpr DerivKindName kDerivKindNames[] = {
    {"dx", DerivDx, "right neighbour minus left, stored as 128 + value"},
    {"dy", DerivDy, "upper neighbour minus lower, stored as 128 + value"},
    {"magsqr", DerivMagSqr, "dx*dx + dy*dy, 255 above 255"},
    {"mag", DerivMag, "its square root, 255 above 255"},
    {"lap", DerivLap, "4 * pixel minus the four side neighbours, stored as 128 + value"},
};
constexpr int kFilterNameCount = static_cast<int>(sizeof kFilterNames / sizeof kFilterNames[0]);
constexpr int kDerivKindCount = static_cast<int>(sizeof kDerivKindNames / sizeof kDerivKindNames[0]);

// CDeriv's report for a kind or steps that it refuses, the kind looked at
// first; null when it takes them.
const char* deriv_refusal(int kind, int step_x, int step_y);
// FixedFilter's report for a filter value that is not one of the filters;
// null for the filters.
const char* filter_refusal(int filter);

// Rows (and columns) of neighbours on each side that a result pixel depends
// on: the derivative images read one, a filter its kernel's radius (1 or 2).
constexpr int kDerivReach = 1;
int filter_reach(IplFilter filter);  // a filter that filter_refusal takes

// CDeriv's grid along one axis: the points anchor + k * step (k >= 0, step
// >= 1) that lie in the source's window [window_first, window_last] less a
// one-pixel border, in the storage 0 .. size - 1, and at or before `last`
// (the far corner). In 64 bits: every value is within 2^33 of an int. Gives
// the first point and how many there are; false when there is none.
bool deriv_grid_axis(long long anchor, long long last, long long step, long long window_first,
                     long long window_last, long long size, long long* first,
                     long long* count);
// The first point anchor + k * step (k >= 0) at or after lo >= anchor.
long long grid_at_or_after(long long anchor, long long step, long long lo);

// The fields of an image that the coordinate checks read.
struct ImageBox {
  int width, height, min_x, max_x, min_y, max_y, orig_x, orig_y;
};
ImageBox box_of(const KelvoImg& img);
// IcheckValid's and IcheckAll's verdict on caller (x, y): the report of the
// first test that fails (the window test, then with storage_test the storage
// test), or null when (x, y) passes.
const char* point_refusal(const ImageBox& box, int x, int y, bool storage_test);

}  // namespace detail
}  // namespace kelvo

#endif  // KELVOIMG_SRC_RULES_OPERATION_RULES_H
