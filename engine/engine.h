// The band engine: one FixedFilter or CDeriv over a picture that arrives as
// rows, cut into bands of rows, each band a KelvoImg holding its rows plus
// the halo the operation needs, run through the public library call on a pool
// of worker threads, its finished rows handed on in picture order. The output
// is byte for byte that of one whole-picture call, with the picture stored as
// ILoad stores a file: the file's top row in the last storage row, so y counts
// from the picture's bottom row.
#ifndef KELVOIMG_ENGINE_ENGINE_H
#define KELVOIMG_ENGINE_ENGINE_H

#include <kelvoimg.h>

#include <functional>
#include <string>

#include "rows.h"
#include "rules/operation_rules.h"

namespace kelvo {
namespace engine {

// One library operation with its parameters, as a command line gives them.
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

// The filters and derivative kinds by the names the tool and the packages
// take them: the library's own table.
using detail::DerivKindName;
using detail::FilterName;
inline const auto& kFilterNames = detail::kFilterNames;
inline const auto& kDerivKindNames = detail::kDerivKindNames;

// What a run does with the alpha channel of a picture that has one, where
// the output holds alpha (elsewhere it is dropped).
enum class Alpha {
  kCopy,    // copied through unchanged
  kFilter,  // filtered as a grey picture of its own, by the same operation
};

struct RunOptions {
  RunOptions(int threads_ = 1, int band_rows_ = 0) : threads(threads_), band_rows(band_rows_) {}
  int threads;    // workers; 0: every core the process may use
  int band_rows;  // rows a band owns; 0: chosen from the width (tests force it small)
  Alpha alpha = Alpha::kCopy;
  // Asked on the calling thread as the run starts and before each band that
  // thread reads or computes: true stops the run, which then fails with kInterrupted once
  // the bands in hand are done (a caller's Ctrl-C, say). Rows already
  // written stay written.
  std::function<bool()> interrupted;
  // The library's text on the run's threads goes on to the standard
  // streams (the tool's -v); otherwise it is dropped.
  bool verbose = false;
};

// The reason of a run that options.interrupted stopped.
extern const char kInterrupted[];

// What the library could refuse in op, found before any band call: an
// unknown kind or filter, a step below 1. False after *reason.
bool check_operation(const Operation& op, std::string* reason);

// Runs op over the picture of in into out, and finishes out. Before anything
// is read it checks what the library could refuse (the kind, the steps, a
// band's storage), so that no band call has anything to report. False after
// *failure: its kind (kOutOfMemory where an allocation failed anywhere in the
// run, the reader's or writer's own kind where one of them failed) and its
// reason.
//
// Channels: the colour channels (or grey) go through the library call as
// RGB, a grey picture as three equal channels of which the output takes
// one, so that grey in gives the bytes of the RGB result's channel. Alpha
// goes as options.alpha says. A picture whose channels differ from the
// output's is converted: grey to RGB as three equal channels, RGB to grey
// as ppmtopgm does (0.299 R + 0.587 G + 0.114 B), alpha dropped or added
// opaque.
bool run(const Operation& op, RowReader& in, RowWriter& out, const RunOptions& options,
         Failure* failure);
// The same, false after *reason.
bool run(const Operation& op, RowReader& in, RowWriter& out, const RunOptions& options,
         std::string* reason);
// The same without finishing out (begin, the rows, end_picture): one
// picture of many into a writer that holds pictures, finished by the caller.
bool run_picture(const Operation& op, RowReader& in, RowWriter& out, const RunOptions& options,
                 std::string* reason);
bool run_picture(const Operation& op, RowReader& in, RowWriter& out, const RunOptions& options,
                 Failure* failure);

// The cores this process may run on.
int available_cores();
// The threads a count asked for gives: itself, or every core for 0 (or less).
int threads_for(int asked);

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_ENGINE_ENGINE_H
