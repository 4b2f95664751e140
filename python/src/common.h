// What the parts of the Python module share: pictures over numpy arrays, the
// argument checks, the library's names, and library calls with their reports
// captured.
#ifndef KELVOIMG_PYTHON_COMMON_H
#define KELVOIMG_PYTHON_COMMON_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <kelvoimg.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "failure.h"

namespace kelvo {
namespace python {

namespace py = pybind11;

// --- Pictures over numpy arrays --------------------------------------------

// One picture of a uint8 array with any strides: grey ((H, W), (H, W, 1)),
// RGB ((H, W, 3)) or RGBA ((H, W, 4)), or one plane of a stack of them.
// Picture row 0 is the array's row 0, the picture's top row.
struct Picture {
  py::array array;  // keeps the memory alive
  unsigned char* data = nullptr;  // element [0, 0(, 0)]
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;
  std::ptrdiff_t chan_stride = 0;
  int width = 0;
  int height = 0;
  int channels = 3;  // 1 grey, 3 RGB, 4 RGBA: the engine's kGrey, kRgb, kRgba

  // Picture row r as width * channels bytes into dst.
  void read_row(int r, unsigned char* dst) const;
  // Picture row r as width * 3 RGB bytes (grey as three equal channels,
  // alpha dropped) into dst.
  void read_rgb_row(int r, unsigned char* dst) const;
  // width * channels bytes into picture row r. With stream, contiguous RGB
  // rows are written past the caches (end with finish_streaming): for
  // results larger than the caches, whose lines would otherwise be read
  // from memory before they are overwritten.
  void write_row(int r, const unsigned char* src, bool stream = false) const;
  // True when its rows are packed RGB: the engine may read and write them
  // in place, and write_row can stream into them.
  bool contiguous_rows() const { return channels == 3 && col_stride == 3 && chan_stride == 1; }
  // The lowest and one past the highest byte the array spans.
  void extent(const unsigned char** lo, const unsigned char** hi) const;
};

// Orders streamed stores before whatever the thread does next.
void finish_streaming();

// The image argument: anything numpy.asarray takes without a copy of its own
// doing (arrays, memoryviews, kelvoimg.Image). TypeError for another dtype,
// ValueError for another shape. what names the argument in messages.
// One picture: (H, W), or (H, W, C) with C of 1, 3 or 4.
Picture input_picture(py::handle obj, const char* what);
// A new C-ordered (height, width, 3) uint8 array.
Picture new_picture(int width, int height);

// Pictures of one size and kind: one picture, or the planes of a stack
// ((N, H, W) grey, (N, H, W, C) with C of 1, 3 or 4), in the array's shape.
struct Stack {
  py::array array;
  std::vector<Picture> planes;
  bool stack = false;  // the array is a stack (its first axis counts planes)
};
// The image argument of filter and deriv, shapes read as docs/python.md
// says.
Stack input_stack(py::handle obj, const char* what);
// A new C-ordered array of in's shape, or out= (writable, of in's shape).
Stack result_stack(py::handle out, const Stack& in);

// --- Argument checks ---------------------------------------------------------

// A Python int that fits in a C int; TypeError or ValueError naming what.
int int_argument(py::handle obj, const char* what);
// An (x, y) pair of ints.
syspoint point_argument(py::handle obj, const char* what);
// threads=: None gives 1, 0 every core.
int threads_argument(py::handle obj);

// The tool's names: "gauss3" ..., "dx" ...; ValueError for other names.
IplFilter filter_by_name(py::handle name);
KelvoImgDeriv deriv_by_name(py::handle name);
// The same, or any int, passed to the library as it is (the Image methods
// let the library refuse what it does not know).
int filter_code(py::handle obj);
int deriv_code(py::handle obj);

// A path argument (str, bytes or os.PathLike) as the bytes the file system
// takes.
std::string path_argument(py::handle obj);

// --- Library calls -----------------------------------------------------------

// kelvoimg.Error, set up by the module.
extern py::object g_error;

// Runs call without the GIL, the library's text on this thread taken from
// it: its progress lines dropped and its reports kept (both also shown on
// the standard streams with verbose). *report gets what the library
// reported, without "Ierror: " and line ends.
int call_library(const std::function<int()>& call, engine::Failure* report);
// kelvoimg.verbose(): whether the library's text also reaches the standard
// streams.
bool verbose();
void set_verbose(bool on);

// --- Signals -----------------------------------------------------------------

// Notes the thread that Python runs signal handlers on (the module's
// initialisation calls it).
void note_main_thread();
// For a long call with the GIL let go: on the main thread, a check that
// takes the GIL back at most every 20 ms to run the signal handlers and is
// true when one raised (Ctrl-C's KeyboardInterrupt, which is then set as
// the thread's exception); empty on other threads, to which Python delivers
// no signal. Ctrl-C so ends a long call within about that time.
std::function<bool()> signal_check();

// Raises kelvoimg.Error, or MemoryError when the library said that storage
// could not be had.
[[noreturn]] void raise_report(const engine::Failure& report);

// A docstring with @FILTERS@ and @KINDS@ replaced by the library's names
// ("prewitt-v, prewitt-h, ..."), its paragraphs wrapped again.
std::string with_names(const char* text);

// Registers kelvoimg.Image.
void bind_image(py::module_& m);

}  // namespace python
}  // namespace kelvo

#endif  // KELVOIMG_PYTHON_COMMON_H
