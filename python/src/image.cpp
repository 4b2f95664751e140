// kelvoimg.Image: the library's KelvoImg for Python. Its storage is exported
// through the buffer protocol as a (height, width, 3) view, view row r being
// storage row r. While a view lives, nothing may release that storage: a call
// that would re-dimension the image raises BufferError instead. Calls that run
// without the GIL mark the images they use, so that another Python thread
// cannot re-dimension an image under them.
#include <cstring>
#include <memory>

#include "common.h"
#include "rules/operation_rules.h"

namespace kelvo {
namespace python {
namespace {

// The library's class with its coordinate check in reach of Python:
// IcheckAll is private, so this runs the rule that IcheckAll runs and
// reports through the class's own Ierror, as IcheckAll does.
class LibraryImage : public KelvoImg {
 public:
  // Returns 1 when point_refusal gives no reason against (x, y), otherwise 0 after the reason has
  // gone to Ierror. icheck_all maps the two results to 0 and -1, the form in which call_library
  // takes success and failure.
  int check_all(int x, int y) const {
    const char* refusal = detail::point_refusal(detail::box_of(*this), x, y, true);
    if (!refusal) return 1;
    Ierror(refusal);
    return 0;
  }
};

// The library image with the marks that guard its storage: get_buffer and release_buffer move
// exports, Reading moves readers, Writing sets writing. The marks are plain fields because they
// are changed and tested with the GIL held; only the library's work on img runs without it.
struct Image {
  LibraryImage img;
  int exports = 0;       // buffer views alive
  int readers = 0;       // calls without the GIL that read it
  bool writing = false;  // a call without the GIL that writes it
};

// Address of storage column 0, row 0, reached through the caller coordinates of the origin. An
// empty image has no pixel to address, so it gets one static byte: a pointer that is not null, for
// views and copies of length 0.
unsigned char* storage(KelvoImg& img) {
  static unsigned char no_storage = 0;
  return img.Width() > 0 ? reinterpret_cast<unsigned char*>(&img(img.OrigX(), img.OrigY()))
                         : &no_storage;
}

// Must be called with the GIL held. The answer stays true only until the GIL is next let go, so
// callers test right before they touch the image.
void check_idle(const Image& im) {
  if (im.writing) throw std::runtime_error("the image is being written by a call on another thread");
}

// What the image's size becomes when it is re-opened to w x h.
bool resizes(const Image& im, long long w, long long h) {
  // A side below 1 makes the whole image empty, so both sides count as 0. Asking for 0 x 5 on an
  // empty image therefore changes nothing, while on a 4 x 3 image it is a change.
  if (w < 1 || h < 1) w = h = 0;
  return w != im.img.Width() || h != im.img.Height();
}

// Before a call writes im, re-dimensioning it to w x h on the way.
void check_writable(const Image& im, long long w, long long h) {
  // Comes first, because the size compared below may be changing while another thread writes.
  check_idle(im);
  // With the size kept, the storage stays where it is, so live views and readers do not stand in
  // the way.
  if (!resizes(im, w, h)) return;
  if (im.exports > 0) {
    throw py::buffer_error("the image's storage is exported to a view (numpy.asarray, memoryview); "
                           "it cannot be re-dimensioned from " +
                           std::to_string(im.img.Width()) + " x " +
                           std::to_string(im.img.Height()) + " while the view exists");
  }
  // A reader runs in the library without the GIL and holds on to the old storage, which a new size
  // would release under it.
  if (im.readers > 0) {
    throw std::runtime_error("the image is being read by a call on another thread");
  }
}

// Counts a reader for the length of a scope, also when an exception ends it. It is a count and not
// a flag since several threads may read one image at once; a copy of the guard would lower the
// count twice, so copying is deleted.
class Reading {
 public:
  explicit Reading(Image& im) : im_(im) { ++im_.readers; }
  ~Reading() { --im_.readers; }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

 private:
  Image& im_;
};

// Marks the one writer for the length of a scope. The destructor clears the flag without looking
// at its former value, so two of these must not overlap on one image: call check_idle or
// check_writable before making one.
class Writing {
 public:
  explicit Writing(Image& im) : im_(im) { im_.writing = true; }
  ~Writing() { im_.writing = false; }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

 private:
  Image& im_;
};

// Runs call on the library without the GIL, im written, src (if any) read;
// raises the library's report when call gives -1. A call that cannot report
// (quiet) runs without the capture of the standard streams.
void write_call(Image& im, Image* src, const std::function<int()>& call, bool quiet = false) {
  std::unique_ptr<Reading> reading;
  // When the source is the target itself, the writing mark already keeps other calls off, and no
  // second mark is taken.
  if (src != nullptr && src != &im) reading = std::make_unique<Reading>(*src);
  // Both marks are set before the GIL is let go and, being declared outside the release scope, are
  // cleared after it is held again. No other Python thread can slip in between a caller's check
  // and the mark.
  Writing writing(im);
  // The result of call is dropped here, so quiet may be true only where quiet_call has ruled out a
  // report.
  if (quiet) {
    py::gil_scoped_release release;
    call();
    return;
  }
  // raise_report throws, and the guards above then clear their marks as the stack unwinds.
  engine::Failure report;
  if (call_library(call, &report) != 0) raise_report(report);
}

// Whether CDeriv or FixedFilter of src into im has nothing to report: a
// known kind or filter, no storage to make (im has src's size, src is not
// im, which would need a copy).
bool quiet_call(const Image& im, const Image& src, bool known) {
  // For example, 640 x 480 into another 640 x 480 image is quiet for a known kind. Into a 640 x
  // 479 image it is not, since the new storage has to be made and that can fail.
  return known && &im != &src && im.img.Width() == src.img.Width() &&
         im.img.Height() == src.img.Height();
}

// The storage position of caller (x, y), or IndexError.
KelvoRGBPixel& pixel(Image& im, py::handle key) {
  // Gives a reference straight into the storage. It holds only while that storage does, so callers
  // use it at once, with the GIL held and no Python call in between.
  check_idle(im);
  // The type is tested before the length, so len is taken of tuples alone; a list such as [1, 2]
  // is refused although it has two items.
  if (!py::isinstance<py::tuple>(key) || py::len(key) != 2) {
    throw py::type_error("Image indices are (x, y) pairs of ints, got " +
                         std::string(Py_TYPE(key.ptr())->tp_name));
  }
  auto t = py::reinterpret_borrow<py::tuple>(key);
  const int x = int_argument(t[0], "x");
  const int y = int_argument(t[1], "y");
  const KelvoImg& img = im.img;
  // The difference is taken in long long because it can leave the range of int: x = 2147483647
  // with an origin of -1 gives column 2147483648, which must compare as outside and not wrap to a
  // negative number.
  const long long column = static_cast<long long>(x) - img.OrigX();
  const long long row = static_cast<long long>(y) - img.OrigY();
  if (column < 0 || column >= img.Width() || row < 0 || row >= img.Height()) {
    throw py::index_error("pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                          ") lies outside the storage: x " + std::to_string(img.OrigX()) + " to " +
                          std::to_string(img.OrigX() + img.Width() - 1LL) + ", y " +
                          std::to_string(img.OrigY()) + " to " +
                          std::to_string(img.OrigY() + img.Height() - 1LL));
  }
  // The library's operator takes caller coordinates and so subtracts the origin itself; column and
  // row served only for the range test.
  return im.img(x, y);
}

// A value outside 0 to 255 raises ValueError before the cast, which would otherwise wrap it: 256
// would be stored as 0.
unsigned char byte_value(py::handle v) {
  const int b = int_argument(v, "pixel value");
  if (b < 0 || b > 255) throw py::value_error("pixel value: expected 0 to 255, got " + std::to_string(b));
  return static_cast<unsigned char>(b);
}

// --- Buffer protocol -----------------------------------------------------------

struct ViewShape {
  // Py_buffer only points to its shape and strides, so the arrays must live as long as the view.
  // Each view owns one ViewShape through its internal field, and release_buffer deletes it.
  Py_ssize_t shape[3];
  // Steps in bytes: from row to row, from pixel to pixel, from channel to channel.
  Py_ssize_t strides[3];
};

// Fills view for a consumer such as numpy and counts it in exports. A refusal sets BufferError and
// returns -1 before anything is allocated or counted, so there is nothing to undo.
int get_buffer(PyObject* self, Py_buffer* view, int flags) {
  Image* im = nullptr;
  try {
    im = py::cast<Image*>(py::handle(self));
  } catch (...) {
    PyErr_SetString(PyExc_BufferError, "not a kelvoimg.Image");
    return -1;
  }
  // A writer may be replacing the storage at this moment, so its address and size cannot be handed
  // out.
  if (im->writing) {
    PyErr_SetString(PyExc_BufferError, "the image is being written by a call on another thread");
    return -1;
  }
  const Py_ssize_t w = im->img.Width(), h = im->img.Height();
  // The Fortran flag shares bits with the plain strides request, so the whole mask is compared;
  // testing for one common bit would refuse ordinary requests. With at most one pixel the two
  // orders lay out the bytes alike, and the request is met.
  if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && w * h > 1) {
    PyErr_SetString(PyExc_BufferError, "the image's storage is C-ordered, not Fortran-ordered");
    return -1;
  }
  // An image 4 wide and 2 high gives shape (2, 4, 3) and strides (12, 3, 1), and a len of 24 bytes
  // below.
  auto* s = new ViewShape{{h, w, 3}, {w * 3, 3, 1}};
  view->obj = self;
  // The view owns a reference to the image, so the storage outlives the last Python name for it.
  // PyBuffer_Release drops that reference.
  Py_INCREF(self);
  view->buf = storage(im->img);
  view->len = w * h * 3;
  // Views are writable: what is stored through one lands in the image's own pixels.
  view->readonly = 0;
  view->itemsize = 1;
  // Format, shape and strides are filled in only when asked for, as the buffer protocol requires.
  // A consumer that gets none of them can still take the storage as len bytes in a row, because it
  // has no gaps.
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("B") : nullptr;
  view->ndim = 3;
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? s->shape : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? s->strides : nullptr;
  view->suboffsets = nullptr;
  view->internal = s;
  // Counted last, past every refusal, so that each count has exactly one release_buffer to take it
  // back.
  ++im->exports;
  return 0;
}

// The counterpart of get_buffer: once exports is back at 0, the image may be re-dimensioned again.
// The reference in view->obj is not dropped here, since PyBuffer_Release does that after this
// call. The function has no way to report an error, so an exception from the cast ends here.
void release_buffer(PyObject* self, Py_buffer* view) {
  delete static_cast<ViewShape*>(view->internal);
  try {
    --py::cast<Image*>(py::handle(self))->exports;
  } catch (...) {
  }
}

// --- Per-pixel operators ---------------------------------------------------------

// R: int for the differences, float for the magnitudes.
template <class R>
struct Operator {
  // Python method name, such as r_dx.
  const char* name;
  // The library's operator for one channel, called with caller coordinates.
  R (KelvoImg::*op)(int, int) const;
  // Text that operator_doc places in the docstring; nothing is computed from it.
  const char* formula;
};

// Gives three table rows, one for each channel. With Dx and "dx" the first is {"r_dx",
// &KelvoImg::RDx, "red: ..."}: the first argument is pasted into the member's name, the second
// into the Python name.
#define KELVOIMG_CHANNELS(KIND, kind, formula)                                   \
  {"r_" kind, &KelvoImg::R##KIND, "red: " formula},                              \
      {"g_" kind, &KelvoImg::G##KIND, "green: " formula}, {                      \
    "b_" kind, &KelvoImg::B##KIND, "blue: " formula                              \
  }

// By their formulas the second differences are positive at a peak: for the bytes 10, 50, 20 along
// a row, dxx in the middle is 100 - 20 - 10 = 70.
const Operator<int> kIntOperators[] = {
    KELVOIMG_CHANNELS(Dx, "dx", "P(x+1, y) - P(x-1, y)"),
    KELVOIMG_CHANNELS(Dy, "dy", "P(x, y+1) - P(x, y-1)"),
    KELVOIMG_CHANNELS(Dxx, "dxx", "2 P(x, y) - P(x+1, y) - P(x-1, y)"),
    KELVOIMG_CHANNELS(Dxy, "dxy", "P(x+1, y+1) - P(x+1, y-1) - P(x-1, y+1) + P(x-1, y-1)"),
    KELVOIMG_CHANNELS(Dyy, "dyy", "2 P(x, y) - P(x, y+1) - P(x, y-1)"),
    KELVOIMG_CHANNELS(Lap, "lap", "4 P(x, y) minus the four side neighbours"),
};
// A table of its own because the result type is part of the type of the member pointer, and an
// array holds one type.
const Operator<float> kFloatOperators[] = {
    KELVOIMG_CHANNELS(Mag, "mag", "the float square root of dx*dx + dy*dy"),
    KELVOIMG_CHANNELS(MagSqr, "mag_sqr", "dx*dx + dy*dy as a float"),
};
#undef KELVOIMG_CHANNELS

// The first line and the "--" after it are the form from which Python takes a built-in method's
// text signature, so the name and arguments must stand at the very start.
std::string operator_doc(const char* name, const char* formula) {
  return std::string(name) + "(self, x, y)\n--\n\nAt caller coordinates (x, y), " + formula +
         ", unscaled, P being the channel's byte; a neighbour outside the storage is the "
         "nearest stored pixel.";
}

// Both the result type and the table's length are deduced from the argument, so a row added to a
// table is bound without a change here.
template <class R, size_t N>
void def_operators(py::class_<Image>& cls, const Operator<R> (&table)[N]) {
  for (const Operator<R>& o : table) {
    const auto op = o.op;
    cls.def(
        o.name,
        [op](const Image& im, int x, int y) {
          // The operator then runs with the GIL held, so no write can begin before it returns.
          check_idle(im);
          return (im.img.*op)(x, y);
        },
        py::arg("x"), py::arg("y"), operator_doc(o.name, o.formula).c_str());
  }
}

// The constructor and iopen.
void bind_lifecycle(py::class_<Image>& cls) {
  using py::arg;
  // The new image needs no marks while Iopen runs, since no other thread can know of it yet. If a
  // report is raised, the unique_ptr frees it.
  cls.def(py::init([](py::handle w, py::handle h, py::handle ox, py::handle oy) {
            auto im = std::make_unique<Image>();
            const int width = int_argument(w, "width"), height = int_argument(h, "height");
            const int x = int_argument(ox, "orig_x"), y = int_argument(oy, "orig_y");
            engine::Failure report;
            if (call_library([&] { return im->img.Iopen(width, height, x, y); }, &report) != 0) {
              raise_report(report);
            }
            return im;
          }),
          arg("width") = 0, arg("height") = 0, arg("orig_x") = 0, arg("orig_y") = 0,
          "__init__(self, width=0, height=0, orig_x=0, orig_y=0)\n--\n\n"
          "A width x height image of zero bytes with origin (orig_x, orig_y) and the\n"
          "whole image as window; empty when width or height is below 1.");

  // The arguments are converted first and the image is checked last, right before write_call marks
  // it, so that nothing can change the image between the check and the mark.
  cls.def(
      "iopen",
      [](Image& im, py::handle w, py::handle h, py::handle ox, py::handle oy) {
        const int width = int_argument(w, "width"), height = int_argument(h, "height");
        const int x = int_argument(ox, "orig_x"), y = int_argument(oy, "orig_y");
        check_writable(im, width, height);
        write_call(im, nullptr, [&] { return im.img.Iopen(width, height, x, y); });
      },
      arg("width"), arg("height"), arg("orig_x") = 0, arg("orig_y") = 0,
      "iopen(self, width, height, orig_x=0, orig_y=0)\n--\n\n"
      "Re-dimensions the image with origin (orig_x, orig_y) and the whole image as\n"
      "window. The same size keeps the storage and its pixels (this moves the\n"
      "origin); another size releases it and makes new zero storage, which raises\n"
      "BufferError while a view of the storage exists.");
}

// The fields and the window's bounds.
void bind_fields(py::class_<Image>& cls) {
  cls.def_property_readonly(
      "width", [](const Image& im) { return im.img.Width(); }, "Pixels per row.");
  cls.def_property_readonly(
      "height", [](const Image& im) { return im.img.Height(); }, "Number of rows.");
  cls.def_property_readonly(
      "orig_x", [](const Image& im) { return im.img.OrigX(); },
      "Caller x of storage column 0 (set by the constructor and iopen).");
  cls.def_property_readonly(
      "orig_y", [](const Image& im) { return im.img.OrigY(); },
      "Caller y of storage row 0 (set by the constructor and iopen).");
  cls.def_property_readonly(
      "origin", [](const Image& im) { return py::make_tuple(im.img.OrigX(), im.img.OrigY()); },
      "(orig_x, orig_y).");
  // One row for each window bound, so that the four properties share one getter and one setter
  // body.
  struct Bound {
    const char* name;
    int (KelvoImg::*get)() const;
    void (KelvoImg::*set)(int);
    const char* doc;
  };
  const Bound bounds[] = {
      {"min_x", &KelvoImg::MinX, &KelvoImg::SetMinX,
       "First window column, storage coordinates; set below 0 it becomes 0."},
      {"max_x", &KelvoImg::MaxX, &KelvoImg::SetMaxX,
       "Last window column (inclusive), storage coordinates; set above width - 1 it becomes "
       "width - 1."},
      {"min_y", &KelvoImg::MinY, &KelvoImg::SetMinY,
       "First window row, storage coordinates; set below 0 it becomes 0."},
      {"max_y", &KelvoImg::MaxY, &KelvoImg::SetMaxY,
       "Last window row (inclusive), storage coordinates; set above height - 1 it becomes "
       "height - 1."},
  };
  for (const Bound& b : bounds) {
    // The member pointers are copied into the lambdas by value, because the bounds array is gone
    // when this function returns while the properties live on.
    const auto get = b.get;
    const auto set = b.set;
    cls.def_property(
        b.name, [get](const Image& im) { return (im.img.*get)(); },
        [set](Image& im, py::handle v) {
          // Converted before the check, so that the setter follows check_idle directly.
          const int value = int_argument(v, "window bound");
          check_idle(im);
          (im.img.*set)(value);
        },
        b.doc);
  }
}

// The window as a whole and its corners in caller coordinates.
void bind_window(py::class_<Image>& cls) {
  cls.def_property(
      "window",
      [](const Image& im) {
        return py::make_tuple(im.img.MinX(), im.img.MaxX(), im.img.MinY(), im.img.MaxY());
      },
      [](Image& im, py::handle v) {
        // A str is a sequence too and "0123" has length 4, so strings are turned away by name.
        if (!py::isinstance<py::sequence>(v) || py::isinstance<py::str>(v) || py::len(v) != 4) {
          throw py::type_error("window: expected (min_x, max_x, min_y, max_y), four ints");
        }
        auto seq = py::reinterpret_borrow<py::sequence>(v);
        int b[4];
        // All four items are converted before the first bound is set: a wrong item raises and
        // leaves the window as it was.
        for (size_t i = 0; i < 4; ++i) b[i] = int_argument(seq[i], "window bound");
        check_idle(im);
        im.img.SetMinX(b[0]);
        im.img.SetMaxX(b[1]);
        im.img.SetMinY(b[2]);
        im.img.SetMaxY(b[3]);
      },
      "(min_x, max_x, min_y, max_y): the window's bounds in storage coordinates, in the\n"
      "library's order; assigned from four ints, each clamped as its own property is.");
  const std::pair<const char*, int (KelvoImg::*)() const> corners[] = {
      {"first_x", &KelvoImg::FirstX},
      {"first_y", &KelvoImg::FirstY},
      {"last_x", &KelvoImg::LastX},
      {"last_y", &KelvoImg::LastY},
  };
  for (const auto& c : corners) {
    // Copied out for the same reason as the bounds above: the corners array is local to this
    // function.
    const auto get = c.second;
    cls.def_property_readonly(
        c.first, [get](const Image& im) { return (im.img.*get)(); },
        "The window's corner in caller coordinates (orig + min or max bound).");
  }
}

// Pixels and the per-pixel operators.
void bind_pixels(py::class_<Image>& cls) {
  cls.def(
      "__getitem__",
      [](Image& im, py::handle key) {
        // The three bytes are copied into a tuple at once, so the result does not follow later
        // changes of the pixel.
        const KelvoRGBPixel& p = pixel(im, key);
        return py::make_tuple(p.r, p.g, p.b);
      },
      "__getitem__(self, key, /)\n--\n\n"
      "img[x, y] -> (r, g, b) at caller coordinates; IndexError outside the storage.");
  cls.def(
      "__setitem__",
      [](Image& im, py::handle key, py::handle value) {
        if (!py::isinstance<py::sequence>(value) || py::isinstance<py::str>(value) ||
            py::len(value) != 3) {
          throw py::type_error("a pixel is set from an (r, g, b) triple of ints");
        }
        auto seq = py::reinterpret_borrow<py::sequence>(value);
        // The new bytes are checked before the pixel is looked up. A bad value thus changes no
        // channel, and the reference from pixel is used with no Python call in between.
        const unsigned char r = byte_value(seq[0]), g = byte_value(seq[1]), b = byte_value(seq[2]);
        KelvoRGBPixel& p = pixel(im, key);
        p.r = r;
        p.g = g;
        p.b = b;
      },
      "__setitem__(self, key, value, /)\n--\n\n"
      "img[x, y] = (r, g, b) at caller coordinates; IndexError outside the storage.");

  // Binds 18 integer operators, six kinds for three channels; the next call binds the 6 float
  // ones.
  def_operators(cls, kIntOperators);
  def_operators(cls, kFloatOperators);
}

// CDeriv and FixedFilter.
void bind_whole_images(py::class_<Image>& cls) {
  using py::arg;
  // Made once and kept: the kinds from the library's table.
  static const std::string cderiv_doc = with_names(
      "cderiv(self, src, kind, step_x=1, step_y=1, start=None, end=None, scale=1.0)\n--\n\n"
      "CDeriv into this image: re-opens it to src's size with origin (0, 0), then\n"
      "stores the scaled derivative `kind` (@KINDS@ or\n"
      "the library's int value) of src at every grid point start + (i*step_x,\n"
      "j*step_y) inside src's window less a one-pixel border and inside start..end\n"
      "(caller coordinates of src; default src's window corners). Raises\n"
      "kelvoimg.Error with the library's report for a kind or step it refuses.");
  cls.def(
      "cderiv",
      [](Image& im, Image& src, py::handle kind, py::handle sx, py::handle sy, py::handle start,
         py::handle end, double scale) {
        // The name or number becomes the library's code here; deriv_refusal below looks at the
        // same code to tell whether the call can be quiet.
        const int k = deriv_code(kind);
        const int step_x = int_argument(sx, "step_x"), step_y = int_argument(sy, "step_y");
        // Needed before the window corners of src are read as the defaults for start and end.
        check_idle(src);
        const syspoint from = start.is_none() ? syspoint{src.img.FirstX(), src.img.FirstY()}
                                              : point_argument(start, "start");
        const syspoint to = end.is_none() ? syspoint{src.img.LastX(), src.img.LastY()}
                                          : point_argument(end, "end");
        // CDeriv re-opens the target to the size of src, so that is the size to check. With src
        // the image itself the size stays, and a live view does not hinder the call.
        check_writable(im, src.img.Width(), src.img.Height());
        const float s = static_cast<float>(scale);
        // The lambda refers to the locals of this call, which is sound because write_call runs it
        // before returning and does not keep it.
        write_call(
            im, &src,
            [&] {
              return im.img.CDeriv(src.img, static_cast<KelvoImgDeriv>(k), step_x, step_y, from,
                                   to, s);
            },
            quiet_call(im, src, detail::deriv_refusal(k, step_x, step_y) == nullptr));
      },
      arg("src"), arg("kind"), arg("step_x") = 1, arg("step_y") = 1, arg("start") = py::none(),
      arg("end") = py::none(), arg("scale") = 1.0,
      cderiv_doc.c_str());
  cls.def(
      "fixed_filter",
      [](Image& im, Image& src, py::handle filter) {
        const int f = filter_code(filter);
        check_idle(src);
        // When src is this image the size is unchanged and the check passes even with views alive.
        // quiet_call is then false, so the call takes the path that can raise a report.
        check_writable(im, src.img.Width(), src.img.Height());
        write_call(
            im, &src, [&] { return im.img.FixedFilter(src.img, static_cast<IplFilter>(f)); },
            quiet_call(im, src, detail::filter_refusal(f) == nullptr));
      },
      arg("src"), arg("filter"),
      "fixed_filter(self, src, filter)\n--\n\n"
      "FixedFilter into this image: re-opens it to src's size with origin (0, 0)\n"
      "and writes the filter ('gauss3', ... or the library's int value) of src's\n"
      "whole storage. src may be this image. Raises kelvoimg.Error for a filter\n"
      "the library refuses.");
}

// ILoad and IWrite.
void bind_files(py::class_<Image>& cls) {
  using py::arg;
  cls.def(
      "iload",
      [](Image& im, py::handle path_obj) {
        const std::string path = path_argument(path_obj);
        check_idle(im);
        // Refused whatever the size, unlike in check_writable, because the file's size is not
        // known before it is loaded.
        if (im.readers > 0) {
          throw std::runtime_error("the image is being read by a call on another thread");
        }
        // Without views the library may load in place. None can appear meanwhile, since get_buffer
        // refuses while the writing mark is set.
        if (im.exports == 0) {
          write_call(im, nullptr, [&] { return im.img.ILoad(path.c_str()); });
          return;
        }
        // A view exists: load aside, and take the pixels only into storage of
        // the same size.
        LibraryImage loaded;
        engine::Failure report;
        // The image carries no mark while the file loads aside, so other threads may go on using
        // it. A file that is refused leaves it untouched.
        if (call_library([&] { return loaded.ILoad(path.c_str()); }, &report) != 0) {
          raise_report(report);
        }
        // Checks afresh, because views, readers or a writer may have come or gone while the GIL
        // was let go for the load.
        check_writable(im, loaded.Width(), loaded.Height());
        write_call(im, nullptr, [&] {
          // For the same size this keeps the storage, and with it the live views, and resets the
          // origin and the window as a load in place would.
          im.img.Iopen(loaded.Width(), loaded.Height(), 0, 0);
          if (loaded.Width() > 0) {
            // The cast makes the product a size_t: 30000 x 30000 pixels are 2700000000 bytes, more
            // than an int holds. One copy is enough because both storages have the same size and
            // hold their rows without gaps.
            std::memcpy(storage(im.img), storage(loaded),
                        static_cast<size_t>(loaded.Width()) * 3 * loaded.Height());
          }
          return 0;
        });
      },
      arg("path"),
      "iload(self, path)\n--\n\n"
      "ILoad: a binary PPM (P6) or PGM (P5) file into this image, the file's first\n"
      "row in storage row height - 1, origin (0, 0). Raises kelvoimg.Error with\n"
      "the library's report when the file is refused (the image is then\n"
      "unchanged), BufferError when a view exists and the size would change.");
  cls.def(
      "iwrite",
      [](Image& im, py::handle path_obj) {
        const std::string path = path_argument(path_obj);
        check_idle(im);
        // Keeps other threads from re-dimensioning the image while the file is written without the
        // GIL; further readers are still let in.
        Reading reading(im);
        engine::Failure report;
        if (call_library([&] { return im.img.IWrite(path.c_str()); }, &report) != 0) {
          raise_report(report);
        }
      },
      arg("path"),
      "iwrite(self, path)\n--\n\n"
      "IWrite: this image as a binary PPM (P6) file of its whole size, storage row\n"
      "0 first, the window's pixels at file (x, y) = caller (x, y), zero bytes\n"
      "elsewhere. Raises kelvoimg.Error when the file cannot be written.");
}

// IcheckAll, copies and the text form.
void bind_checks_and_copies(py::class_<Image>& cls) {
  using py::arg;
  cls.def(
      "icheck_all",
      [](Image& im, int x, int y) {
        check_idle(im);
        engine::Failure report;
        // call_library takes 0 as success, so the 1 of check_all becomes 0 and its 0 becomes -1.
        // The report is not raised: a point outside is an answer here, not an error.
        return call_library([&] { return im.img.check_all(x, y) == 1 ? 0 : -1; }, &report) == 0;
      },
      arg("x"), arg("y"),
      "icheck_all(self, x, y)\n--\n\n"
      "True when caller (x, y) lies in the window and in the storage. A False comes\n"
      "with the library's report (shown only with kelvoimg.verbose(True)).");

  // Shared by copy, __copy__ and __deepcopy__. Only img is copied; the new Image starts with its
  // own marks at zero, whatever views or readers the source has.
  const auto copy = [](Image& im) {
    check_idle(im);
    auto c = std::make_unique<Image>();
    engine::Failure report;
    Reading reading(im);
    if (call_library(
            [&] {
              c->img = im.img;
              // The assignment gives no result code, so failure shows in the size: a source with
              // pixels and a copy without any. An empty source gives an empty copy, which is a
              // success.
              return im.img.Width() > 0 && c->img.Width() == 0 ? -1 : 0;
            },
            &report) != 0) {
      raise_report(report);
    }
    return c;
  };
  cls.def("copy", copy,
          "copy(self)\n--\n\n"
          "A copy with its own storage: origin (0, 0), this image's window in caller\n"
          "coordinates clamped into the storage, the same pixel bytes.");
  cls.def("__copy__", copy, "__copy__(self)\n--\n\nAs copy().");
  // The memo is not needed, since an image holds no other Python objects to copy. The lambda
  // captures copy by value because the local one ends with this function.
  cls.def(
      "__deepcopy__", [copy](Image& im, py::handle) { return copy(im); }, arg("memo"),
      "__deepcopy__(self, memo)\n--\n\nAs copy().");
  // A new 4 x 3 image shows as kelvoimg.Image(width=4, height=3, orig_x=0, orig_y=0, window x 0..3
  // y 0..2); the window's bounds are inclusive.
  cls.def("__repr__", [](const Image& im) {
    const KelvoImg& i = im.img;
    return "kelvoimg.Image(width=" + std::to_string(i.Width()) +
           ", height=" + std::to_string(i.Height()) + ", orig_x=" + std::to_string(i.OrigX()) +
           ", orig_y=" + std::to_string(i.OrigY()) + ", window x " + std::to_string(i.MinX()) +
           ".." + std::to_string(i.MaxX()) + " y " + std::to_string(i.MinY()) + ".." +
           std::to_string(i.MaxY()) + ")";
  },
          "__repr__(self, /)\n--\n\nThe size, origin and window bounds.");
}

}  // namespace

// Makes the Python class and passes it through the bind functions, each of which adds its group of
// methods to the same class.
void bind_image(py::module_& m) {
  py::class_<Image> cls(
      m, "Image",
      py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        // The buffer slots are set directly on the heap type, so that the release of each view
        // reaches release_buffer; without that hook exports would never go down again.
        heap_type->ht_type.tp_as_buffer = &heap_type->as_buffer;
        heap_type->as_buffer.bf_getbuffer = get_buffer;
        heap_type->as_buffer.bf_releasebuffer = release_buffer;
      }),
      "Image(width=0, height=0, orig_x=0, orig_y=0)\n--\n\n"
      "The library's RGB image: width x height pixels of three bytes, a movable\n"
      "origin and a working window. Pixels are addressed in caller coordinates:\n"
      "img[x, y] is storage column x - orig_x, row y - orig_y. numpy.asarray(img)\n"
      "is a (height, width, 3) uint8 view of the storage without a copy (view row\n"
      "r = storage row r, so img[x, y] is view[y - orig_y, x - orig_x]); while a\n"
      "view exists, calls that would re-dimension the image raise BufferError.\n"
      "Methods that the library can fail raise kelvoimg.Error with its report.");
  bind_lifecycle(cls);
  bind_fields(cls);
  bind_window(cls);
  bind_pixels(cls);
  bind_whole_images(cls);
  bind_files(cls);
  bind_checks_and_copies(cls);
}

}  // namespace python
}  // namespace kelvo
