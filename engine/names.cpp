// The filters and derivative kinds by the names the tool, the Python package
// and the WebAssembly package take them. A file of its own, so that the
// WebAssembly module links the table without the engine's threads.
#include "engine.h"

namespace kelvo {
namespace engine {

const FilterName kFilterNames[11] = {
    {"prewitt-v", iplPrewittVert3x3}, {"prewitt-h", iplPrewittHorz3x3},
    {"sobel-v", iplSobelVert3x3},     {"sobel-h", iplSobelHorz3x3},
    {"laplace3", iplLaplace3x3},      {"laplace5", iplLaplace5x5},
    {"gauss3", iplGauss3x3},          {"gauss5", iplGauss5x5},
    {"highpass3", iplHighPass3x3},    {"highpass5", iplHighPass5x5},
    {"sharpen3", iplSharpen3x3},
};

const DerivKindName kDerivKindNames[5] = {
    {"dx", DerivDx}, {"dy", DerivDy}, {"magsqr", DerivMagSqr}, {"mag", DerivMag}, {"lap", DerivLap},
};

}  // namespace engine
}  // namespace kelvo
