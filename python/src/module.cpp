// The extension module kelvoimg._kelvoimg: fixed filters and derivative
// images of numpy arrays through the band engine, Netpbm files through the
// library's ILoad and IWrite, and the Image class (image.cpp).
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common.h"
#include "engine.h"
#include "rules/operation_rules.h"

namespace kelvo {
namespace python {
namespace {

// Pieces of one picture in a grid: row groups top to bottom, each a row of
// pieces of the group's height, left to right, all groups of one width (the
// chunks of a Dask array around one chunk, say). A single picture is a grid
// of one piece.
class Mosaic {
 public:
  explicit Mosaic(const Picture& p) : groups_{{p}}, first_{0, p.height}, width(p.width),
                                      height(p.height), channels(p.channels) {}
  // Pieces as Python gives them: a list of lists of arrays.
  explicit Mosaic(py::handle pieces) {
    if (!py::isinstance<py::list>(pieces) || py::len(pieces) == 0) {
      throw py::type_error("pieces: expected a non-empty list of lists of arrays");
    }
    first_.push_back(0);
    for (py::handle group : pieces) {
      if (!py::isinstance<py::list>(group) || py::len(group) == 0) {
        throw py::type_error("pieces: expected a non-empty list of lists of arrays");
      }
      std::vector<Picture> row;
      long long w = 0;
      for (py::handle piece : group) {
        row.push_back(input_picture(piece, "piece"));
        if (row.back().height != row.front().height) {
          throw py::value_error("pieces: the pieces of a row differ in height");
        }
        w += row.back().width;
      }
      if (w > INT_MAX || (!groups_.empty() && w != width)) {
        throw py::value_error("pieces: the rows of pieces differ in width");
      }
      width = static_cast<int>(w);
      if (first_.back() + static_cast<long long>(row.front().height) > INT_MAX) {
        throw py::value_error("pieces: more than 2147483647 rows");
      }
      first_.push_back(first_.back() + row.front().height);
      groups_.push_back(std::move(row));
    }
    height = first_.back();
    // Pieces of one kind give their rows as they are; pieces of several,
    // RGB rows.
    channels = groups_[0][0].channels;
    for (const auto& row : groups_) {
      for (const Picture& p : row) mixed_ = mixed_ || p.channels != channels;
    }
    if (mixed_) channels = 3;
  }

  // The one piece's rows where they lie, when it is all of the picture and
  // its rows are packed RGB; else null.
  const unsigned char* rows_in_memory(std::ptrdiff_t* stride) const {
    if (groups_.size() != 1 || groups_[0].size() != 1 || !groups_[0][0].contiguous_rows()) {
      return nullptr;
    }
    *stride = groups_[0][0].row_stride;
    return groups_[0][0].data;
  }

  // Picture row r as width * channels bytes into dst.
  void read_row(int r, unsigned char* dst) const {
    size_t g = 0;
    while (r >= first_[g + 1]) ++g;
    for (const Picture& p : groups_[g]) {
      if (mixed_) {
        p.read_rgb_row(r - first_[g], dst);
      } else {
        p.read_row(r - first_[g], dst);
      }
      dst += static_cast<size_t>(p.width) * channels;
    }
  }

 private:
  std::vector<std::vector<Picture>> groups_;
  std::vector<int> first_;  // each group's first row, then the height
  bool mixed_ = false;      // pieces of different channels

 public:
  int width = 0;
  int height = 0;
  int channels = 3;
};

// The engine's rows are file rows, the picture's top row first: array rows.
class ArrayReader : public engine::RandomAccessRowReader {
 public:
  explicit ArrayReader(const Mosaic& m) : m_(m) {}
  int width() const override { return m_.width; }
  int height() const override { return m_.height; }
  int channels() const override { return m_.channels; }
  bool read_rows_at(int first, unsigned char* dst, std::ptrdiff_t stride, int count,
                    std::string* reason) override {
    if (first < 0 || count < 0 || count > m_.height - first) {
      *reason = "rows outside the picture";
      return false;
    }
    for (int i = 0; i < count; ++i) m_.read_row(first + i, dst + i * stride);
    return true;
  }
  const unsigned char* rows_in_memory(std::ptrdiff_t* stride) const override {
    return m_.rows_in_memory(stride);
  }

 private:
  const Mosaic& m_;
};

// Results of at least this many bytes are streamed into their array.
constexpr double kStreamBytes = 16 << 20;

// Writes the rows and columns of a width x height result that fall into
// out, placed with its first row and column at (row0, col0) of the result;
// the others are dropped.
class ArrayWriter : public engine::RandomAccessRowWriter {
 public:
  explicit ArrayWriter(const Picture& out) : ArrayWriter(out, out.width, out.height, 0, 0) {}
  ArrayWriter(const Picture& out, int width, int height, int row0, int col0)
      : out_(out), width_(width), height_(height), row0_(row0), col0_(col0),
        stream_(out.contiguous_rows() && 3.0 * out.width * out.height >= kStreamBytes) {}
  int channels() const override { return out_.channels; }
  bool begin(int width, int height, std::string* reason) override {
    if (width == width_ && height == height_) return true;
    *reason = "the picture's size differs from the array's";
    return false;
  }
  bool write_rows_at(int first, const unsigned char* src, std::ptrdiff_t stride, int count,
                     std::string* reason) override {
    if (first < 0 || count < 0 || count > height_ - first) {
      *reason = "rows outside the picture";
      return false;
    }
    const unsigned char* from = src + static_cast<size_t>(col0_) * out_.channels;
    for (int i = 0; i < count; ++i) {
      const int r = first + i - row0_;
      if (r >= 0 && r < out_.height) out_.write_row(r, from + i * stride, stream_);
    }
    if (stream_) finish_streaming();
    return true;
  }
  // The array's rows, for the engine to write itself, when it takes the
  // whole result as packed RGB rows.
  unsigned char* rows_in_memory(std::ptrdiff_t* stride) override {
    if (row0_ != 0 || col0_ != 0 || width_ != out_.width || height_ != out_.height ||
        !out_.contiguous_rows()) {
      return nullptr;
    }
    *stride = out_.row_stride;
    return out_.data;
  }

 private:
  const Picture& out_;
  const int width_, height_, row0_, col0_;
  const bool stream_;
};

// Runs op from reader into writer with the GIL let go; raises what the
// engine refused (MemoryError when it had no memory for its bands), or what
// a signal handler raised during the run (KeyboardInterrupt), which stops
// it between bands: the result is then not handed back.
void run_engine(const engine::Operation& op, engine::RowReader& reader, engine::RowWriter& writer,
                int threads, engine::Alpha alpha = engine::Alpha::kCopy) {
  engine::Failure failure;
  bool ok = false;
  engine::RunOptions options;
  options.threads = threads;
  options.alpha = alpha;
  options.interrupted = signal_check();
  {
    py::gil_scoped_release release;
    ok = engine::run(op, reader, writer, options, &failure);
  }
  if (ok) return;
  if (PyErr_Occurred()) throw py::error_already_set();
  if (failure.kind == engine::FailureKind::kOutOfMemory) {
    PyErr_SetString(PyExc_MemoryError, failure.reason.c_str());
    throw py::error_already_set();
  }
  // What the engine refuses here is the input picture (too wide for a band
  // of its rows to fit the library's storage).
  throw py::value_error("image: " + failure.reason);
}

bool overlaps(const Picture& a, const Picture& b) {
  const unsigned char *a_lo, *a_hi, *b_lo, *b_hi;
  a.extent(&a_lo, &a_hi);
  b.extent(&b_lo, &b_hi);
  return a_lo < b_hi && b_lo < a_hi;
}


// Runs op from in into out. An out that shares memory with in gets the
// result of a copy of in, as if in were read first.
void run(const engine::Operation& op, const Picture& in, const Picture& out, int threads,
         engine::Alpha alpha) {
  if (in.width == 0 || in.height == 0) return;
  Picture source = in;
  std::vector<unsigned char> copy;
  if (overlaps(in, out)) {
    const size_t row = static_cast<size_t>(in.width) * in.channels;
    try {
      copy.resize(row * static_cast<size_t>(in.height));
    } catch (const std::bad_alloc&) {
      PyErr_SetString(PyExc_MemoryError, "out of memory for a copy of the input");
      throw py::error_already_set();
    }
    {
      py::gil_scoped_release release;
      for (int r = 0; r < in.height; ++r) in.read_row(r, copy.data() + r * row);
    }
    source.data = copy.data();
    source.row_stride = static_cast<std::ptrdiff_t>(row);
    source.col_stride = in.channels;
    source.chan_stride = 1;
  }
  const Mosaic mosaic(source);
  ArrayReader reader(mosaic);
  ArrayWriter writer(out);
  run_engine(op, reader, writer, threads, alpha);
}

// alpha=: "copy" or "filter".
engine::Alpha alpha_argument(py::handle obj) {
  if (!py::isinstance<py::str>(obj)) {
    throw py::type_error(std::string("alpha: expected a str, got ") + Py_TYPE(obj.ptr())->tp_name);
  }
  const std::string s = obj.cast<std::string>();
  if (s == "copy") return engine::Alpha::kCopy;
  if (s == "filter") return engine::Alpha::kFilter;
  throw py::value_error("alpha: expected 'copy' or 'filter', got '" + s + "'");
}

// Runs op over every plane of in into out's. A stack's planes are spread
// over the threads (each plane on threads / planes of them, at least one),
// each computed as one call on it alone computes it; an out that shares
// memory with in gets the result of a copy of in.
void run_stack(const engine::Operation& op, const Stack& in, const Stack& out, int threads,
               engine::Alpha alpha) {
  const size_t n = in.planes.size();
  if (!in.stack || n <= 1) {
    for (size_t k = 0; k < n; ++k) run(op, in.planes[k], out.planes[k], threads, alpha);
    return;
  }
  if (n == 0 || in.planes[0].width == 0 || in.planes[0].height == 0) return;
  bool shared = false;
  for (const Picture& a : in.planes) {
    for (const Picture& b : out.planes) shared = shared || overlaps(a, b);
  }
  if (shared) {
    // Each plane from a copy of the whole input, as if it were read first.
    const py::array copy = py::array(py::module_::import("numpy").attr("array")(in.array));
    const Stack source = input_stack(copy, "image");
    run_stack(op, source, out, threads, alpha);
    return;
  }
  const int cores = engine::threads_for(threads);
  const int workers = static_cast<int>(std::min<size_t>(n, static_cast<size_t>(cores)));
  const int per_plane = std::max(1, cores / workers);
  // Made with the GIL held: a plane's picture holds a reference to the array.
  std::vector<Mosaic> mosaics;
  mosaics.reserve(n);
  for (const Picture& p : in.planes) mosaics.emplace_back(p);
  std::atomic<size_t> next{0};
  std::mutex mutex;
  engine::Failure failure;
  const auto work = [&] {
    for (size_t k = next++; k < n; k = next++) {
      ArrayReader reader(mosaics[k]);
      ArrayWriter writer(out.planes[k]);
      engine::RunOptions options;
      options.threads = per_plane;
      options.alpha = alpha;
      engine::Failure why;
      if (!engine::run(op, reader, writer, options, &why)) {
        std::lock_guard<std::mutex> lock(mutex);
        if (failure.kind == engine::FailureKind::kNone) failure = why;
        next = n;
      }
    }
  };
  {
    py::gil_scoped_release release;
    std::vector<std::thread> pool;
    try {
      for (int t = 1; t < workers; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // No more threads to be had: the planes go to those started.
    }
    work();
    for (std::thread& t : pool) t.join();
  }
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  if (failure.kind == engine::FailureKind::kNone) return;
  if (failure.kind == engine::FailureKind::kOutOfMemory) {
    PyErr_SetString(PyExc_MemoryError, failure.reason.c_str());
    throw py::error_already_set();
  }
  throw py::value_error("image: " + failure.reason);
}

// A derivative's parameters, checked.
engine::Operation deriv_operation(py::handle kind, py::handle step, py::handle scale,
                                  py::handle start, py::handle end) {
  engine::Operation op;
  op.is_deriv = true;
  op.kind = deriv_by_name(kind);
  if (py::isinstance<py::sequence>(step) && !py::isinstance<py::str>(step)) {
    const syspoint s = point_argument(step, "step");
    op.step_x = s.x;
    op.step_y = s.y;
  } else {
    op.step_x = op.step_y = int_argument(step, "step");
  }
  if (op.step_x < 1 || op.step_y < 1) {
    throw py::value_error("step: expected at least 1, got (" + std::to_string(op.step_x) + ", " +
                          std::to_string(op.step_y) + ")");
  }
  const double s = PyFloat_AsDouble(scale.ptr());
  if (s == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw py::type_error(std::string("scale: expected a number, got ") +
                         Py_TYPE(scale.ptr())->tp_name);
  }
  op.scale = static_cast<float>(s);
  if (!start.is_none()) {
    op.has_from = true;
    op.from = point_argument(start, "start");
  }
  if (!end.is_none()) {
    op.has_to = true;
    op.to = point_argument(end, "end");
  }
  return op;
}

// The rows and columns [first, end) of the result of op on the picture
// that pieces make up, as a new array: one chunk of a Dask array, computed
// from the chunk and its halo.
py::object region(const engine::Operation& op, py::handle pieces, py::handle rows,
                  py::handle cols, py::handle threads) {
  const Mosaic mosaic(pieces);
  const syspoint r = point_argument(rows, "rows"), c = point_argument(cols, "cols");
  if (r.x < 0 || r.y < r.x || r.y > mosaic.height || c.x < 0 || c.y < c.x || c.y > mosaic.width) {
    throw py::value_error("rows, cols: outside the picture");
  }
  const int n = threads_argument(threads);
  const Picture result = new_picture(c.y - c.x, r.y - r.x);
  if (result.width == 0 || result.height == 0) return result.array;
  ArrayReader reader(mosaic);
  ArrayWriter writer(result, mosaic.width, mosaic.height, r.x, c.x);
  run_engine(op, reader, writer, n);
  return result.array;
}

py::object filter(py::handle image, py::handle name, py::handle out, py::handle threads,
                  py::handle alpha) {
  const Stack in = input_stack(image, "image");
  engine::Operation op;
  op.filter = filter_by_name(name);
  const int n = threads_argument(threads);
  const engine::Alpha a = alpha_argument(alpha);
  const Stack result = result_stack(out, in);
  run_stack(op, in, result, n, a);
  return result.array;
}

py::object deriv(py::handle image, py::handle kind, py::handle step, py::handle scale,
                 py::handle start, py::handle end, py::handle out, py::handle threads,
                 py::handle alpha) {
  const Stack in = input_stack(image, "image");
  const engine::Operation op = deriv_operation(kind, step, scale, start, end);
  const int n = threads_argument(threads);
  const engine::Alpha a = alpha_argument(alpha);
  const Stack result = result_stack(out, in);
  run_stack(op, in, result, n, a);
  return result.array;
}

py::object load(py::handle path_obj) {
  const std::string path = path_argument(path_obj);
  KelvoImg img;
  engine::Failure report;
  if (call_library([&] { return img.ILoad(path.c_str()); }, &report) != 0) raise_report(report);
  const Picture result = new_picture(img.Width(), img.Height());
  {
    // ILoad keeps the file's top row in the last storage row.
    py::gil_scoped_release release;
    const int h = img.Height();
    for (int r = 0; r < h; ++r) {
      result.write_row(r, reinterpret_cast<const unsigned char*>(&img(0, h - 1 - r)));
    }
  }
  return result.array;
}

void save(py::handle path_obj, py::handle image) {
  const std::string path = path_argument(path_obj);
  const Picture in = input_picture(image, "image");
  KelvoImg img;
  engine::Failure report;
  // IWrite writes storage row 0 first: the picture's top row goes there.
  const int result = call_library(
      [&] {
        if (in.width > 0 && in.height > 0) {
          if (img.Iopen(in.width, in.height) != 0) return -1;
          for (int r = 0; r < in.height; ++r) {
            in.read_rgb_row(r, reinterpret_cast<unsigned char*>(&img(0, r)));
          }
        }
        return img.IWrite(path.c_str());
      },
      &report);
  if (result != 0) raise_report(report);
}

py::object verbose_setting(py::handle on) {
  const bool was = verbose();
  if (!on.is_none()) set_verbose(py::bool_(py::reinterpret_borrow<py::object>(on)));
  return py::bool_(was);
}

// The library's rules that the pure Python parts need (kelvoimg.FILTERS,
// kelvoimg.KINDS, kelvoimg.dask's halos and grid), so that none is restated
// there.
void bind_rules(py::module_& m) {
  py::list filters, kinds;
  py::dict reach;
  for (const auto& f : detail::kFilterNames) {
    filters.append(f.name);
    reach[f.name] = detail::filter_reach(f.filter);
  }
  for (const auto& k : detail::kDerivKindNames) kinds.append(k.name);
  m.attr("FILTERS") = py::tuple(filters);
  m.attr("KINDS") = py::tuple(kinds);
  m.attr("_FILTER_HALO") = reach;
  m.attr("_DERIV_HALO") = detail::kDerivReach;
  m.def(
      "_deriv_grid_axis",
      [](long long anchor, long long last, long long step, long long size) -> py::object {
        long long first = 0, count = 0;
        if (step < 1 || !detail::deriv_grid_axis(anchor, last, step, 0, size - 1, size, &first,
                                                 &count)) {
          return py::none();
        }
        return py::make_tuple(first, first + (count - 1) * step);
      },
      py::arg("anchor"), py::arg("last"), py::arg("step"), py::arg("size"),
      "_deriv_grid_axis(anchor, last, step, size)\n--\n\n"
      "deriv()'s grid along one axis of a picture of `size` pixels: the first and\n"
      "last of the points anchor + k * step (k >= 0) that lie inside its one-pixel\n"
      "border and at or before `last`, or None when there is none.");
}

// The whole-picture calls on arrays.
void bind_array_calls(py::module_& m) {
  using py::arg;
  // Docstrings made once and kept: the names from the library's table.
  static const std::string filter_doc = with_names(
        "filter(image, name, *, out=None, threads=None, alpha='copy')\n--\n\n"
        "The fixed filter `name` (@FILTERS@) of a uint8 array, row 0 the picture's\n"
        "top row: (H, W) grey, (H, W, C) with C of 1 (grey), 3 (RGB) or 4 (RGBA),\n"
        "or a stack of them, (N, H, W) or (N, H, W, C), filtered plane by plane: the\n"
        "bytes `kelvoimg filter NAME` writes for the same picture. Returns a new\n"
        "array of the image's shape, or fills `out` (writable, of that shape) and\n"
        "returns it. alpha: 'copy' (RGBA's alpha through unchanged) or 'filter'\n"
        "(filtered as a grey picture of its own). threads: cores to use (default\n"
        "1, 0 for every core), spread across a stack's planes.");
  static const std::string deriv_doc = with_names(
        "deriv(image, kind, *, step=1, scale=1.0, start=None, end=None, out=None, threads=None,\n"
        "alpha='copy')\n"
        "--\n\n"
        "The derivative image `kind` (@KINDS@) of a uint8 array of any shape\n"
        "filter() takes (grey, RGB, RGBA, stacks; alpha as there): the bytes\n"
        "`kelvoimg deriv KIND` writes for the same picture. Coordinates are the tool's: x from the left, y from the picture's\n"
        "BOTTOM row (array row H - 1 is y = 0). step: an int or (x, y); start, end:\n"
        "the grid's anchor and last corner (x, y), default (0, 0) and (W - 1, H - 1).\n"
        "Off-grid pixels are 0. Returns a new array of the image's shape or fills\n"
        "`out`.");
  m.def("filter", &filter, arg("image"), arg("name"), py::kw_only(), arg("out") = py::none(),
        arg("threads") = py::none(), arg("alpha") = "copy", filter_doc.c_str());
  m.def("deriv", &deriv, arg("image"), arg("kind"), py::kw_only(), arg("step") = 1,
        arg("scale") = 1.0, arg("start") = py::none(), arg("end") = py::none(),
        arg("out") = py::none(), arg("threads") = py::none(), arg("alpha") = "copy",
        deriv_doc.c_str());
}

// Netpbm files through ILoad and IWrite, the library's lines, the cores.
void bind_file_calls(py::module_& m) {
  using py::arg;
  m.def("load", &load, arg("path"),
        "load(path)\n--\n\n"
        "A binary PPM (P6) or PGM (P5) file read by the library's ILoad, as a\n"
        "(H, W, 3) uint8 array, row 0 the file's first (top) row. Raises\n"
        "kelvoimg.Error with the library's report when the file is refused.");
  m.def("save", &save, arg("path"), arg("image"),
        "save(path, image)\n--\n\n"
        "Writes a (H, W, 3) or (H, W) uint8 array as a binary PPM (P6) file through\n"
        "the library's IWrite, row 0 first, so that load(path) gives it back.\n"
        "Raises kelvoimg.Error when the file cannot be written.");
  m.def("verbose", &verbose_setting, arg("on") = py::none(),
        "verbose(on=None)\n--\n\n"
        "With True, the library's progress lines and reports reach the process's\n"
        "standard output and standard error; with False (the default) they are\n"
        "hidden. Returns the setting before the call.");
  m.def(
      "cores", [] { return engine::available_cores(); },
      "cores()\n--\n\nThe cores this process may run on: what threads=0 uses.");
}

// One chunk's part of a call on a picture in pieces, for kelvoimg.dask.
void bind_regions(py::module_& m) {
  using py::arg;
  m.def(
      "_filter_region",
      [](py::handle pieces, py::handle rows, py::handle cols, py::handle name,
         py::handle threads) {
        engine::Operation op;
        op.filter = filter_by_name(name);
        return region(op, pieces, rows, cols, threads);
      },
      arg("pieces"), arg("rows"), arg("cols"), arg("name"), arg("threads") = py::none(),
      "_filter_region(pieces, rows, cols, name, threads=None)\n--\n\n"
      "filter() of the picture that pieces (a list of rows of arrays) make up,\n"
      "rows [rows[0], rows[1]) and columns [cols[0], cols[1]) of it only.");
  m.def(
      "_deriv_region",
      [](py::handle pieces, py::handle rows, py::handle cols, py::handle kind, py::handle step,
         py::handle scale, py::handle start, py::handle end, py::handle threads) {
        return region(deriv_operation(kind, step, scale, start, end), pieces, rows, cols,
                      threads);
      },
      arg("pieces"), arg("rows"), arg("cols"), arg("kind"), arg("step") = 1, arg("scale") = 1.0,
      arg("start") = py::none(), arg("end") = py::none(), arg("threads") = py::none(),
      "_deriv_region(pieces, rows, cols, kind, step=1, scale=1.0, start=None, end=None, "
      "threads=None)\n--\n\n"
      "deriv() of the picture that pieces make up, the given rows and columns only.");
}

}  // namespace

PYBIND11_MODULE(_kelvoimg, m) {
  // Every docstring starts with its Python signature followed by a "--" line,
  // which Python turns into __text_signature__, so inspect.signature and help()
  // give the real parameters and defaults; pybind11's own signature lines
  // (every argument typed "handle") would stand in the way.
  py::options options;
  options.disable_function_signatures();
  m.doc() = "kelvoimg's fixed filters, derivative images, Netpbm files and Image class.";
  note_main_thread();
  g_error = py::reinterpret_steal<py::object>(
      PyErr_NewExceptionWithDoc("kelvoimg.Error",
                                "A failure that the kelvoimg library reported; the message is "
                                "its report without the 'Ierror: ' prefix.",
                                PyExc_RuntimeError, nullptr));
  if (!g_error) throw py::error_already_set();
  m.attr("Error") = g_error;
  // The project's version, from its CMakeLists.txt.
  m.attr("__version__") = KELVOIMG_VERSION;
  bind_array_calls(m);
  bind_file_calls(m);
  bind_regions(m);
  bind_rules(m);
  bind_image(m);
}

}  // namespace python
}  // namespace kelvo
