// Pictures over numpy arrays and the checks of every argument, made before
// any work so that the library is never handed what it would refuse.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/mman.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common.h"
#include "rules/operation_rules.h"

namespace kelvo {
namespace python {
namespace {

// The library's names, as the command-line tool takes them.
const auto& kFilters = detail::kFilterNames;
const auto& kKinds = detail::kDerivKindNames;

// Gives the type's name alone, so that messages can say what was passed without running the
// object's own repr.
std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// Writes the shape as Python prints a tuple: one axis of 5 gives "(5,)", with the trailing comma,
// and two axes give "(4, 5)".
std::string shape_text(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(a.shape(i));
  }
  return s + (a.ndim() == 1 ? ",)" : ")");
}

// Both tests are needed: int8 and bool also take one byte but have kinds 'i' and 'b', and wider
// unsigned types share kind 'u'.
bool is_uint8(const py::array& a) { return a.dtype().kind() == 'u' && a.itemsize() == 1; }

// The picture whose axes start at axis `first` of a, at data.
Picture picture_at(const py::array& a, py::ssize_t first, unsigned char* data) {
  Picture p;
  // This holds a reference to the array, so data stays valid for as long as any copy of the
  // picture lives.
  p.array = a;
  p.data = data;
  // The casts to int rely on the caller having refused axes above INT_MAX, as input_picture and
  // input_stack do.
  p.height = static_cast<int>(a.shape(first));
  p.width = static_cast<int>(a.shape(first + 1));
  p.row_stride = a.strides(first);
  p.col_stride = a.strides(first + 1);
  const bool has_channels = a.ndim() > first + 2;
  p.channels = has_channels ? static_cast<int>(a.shape(first + 2)) : 1;
  // A single channel gets stride 0 whatever numpy reports for an axis of length 1, which is why
  // the packed-row tests below check for one channel separately.
  p.chan_stride = has_channels && p.channels > 1 ? a.strides(first + 2) : 0;
  return p;
}

// Constness is cast away because Picture serves inputs and results alike. An input may be a
// read-only array, so write_row is only for pictures whose array is known to be writable.
Picture picture_of(const py::array& a) {
  return picture_at(a, 0, static_cast<unsigned char*>(const_cast<void*>(a.data())));
}

template <typename Table>
std::string name_list(const Table& table) {
  std::string s;
  for (const auto& entry : table) {
    if (!s.empty()) s += ", ";
    s += entry.name;
  }
  return s;
}

// Looks a Python str up by exact, case-sensitive comparison and returns a reference into the table
// itself, so the table must outlive the result. Another type gives TypeError, and an unknown name
// gives ValueError listing the accepted ones.
template <typename Table>
const auto& by_name(const Table& table, py::handle name, const char* what, const char* noun) {
  if (!py::isinstance<py::str>(name)) {
    throw py::type_error(std::string(what) + ": expected a str, got " + type_name(name));
  }
  const std::string s = name.cast<std::string>();
  for (const auto& entry : table) {
    if (s == entry.name) return entry;
  }
  throw py::value_error(std::string(what) + ": unknown " + noun + " '" + s + "'; expected one of " +
                        name_list(table));
}

#if defined(__SSE2__)
// memcpy with non-temporal stores (SSE2, part of every x86-64 processor).
void stream_copy(unsigned char* d, const unsigned char* s, size_t n) {
  // Streaming stores need a 16-byte aligned destination, so the bytes before the first boundary
  // are copied plainly. An address ending in 5 gives a head of 11; an aligned one gives 16 % 16 =
  // 0.
  size_t head = (16 - reinterpret_cast<uintptr_t>(d) % 16) % 16;
  // A row may end before the boundary is reached, and then the head is the whole copy.
  if (head > n) head = n;
  std::memcpy(d, s, head);
  d += head;
  s += head;
  n -= head;
  for (; n >= 64; n -= 64, d += 64, s += 64) {
    // Only d was aligned; s may sit at any offset from it, hence the unaligned loads.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
  }
  for (; n >= 16; n -= 16, d += 16, s += 16) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(d),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
  }
  // At most 15 bytes are left here, too few for a whole streamed store.
  std::memcpy(d, s, n);
}
#else
// Elsewhere plain stores.
void stream_copy(unsigned char* d, const unsigned char* s, size_t n) { std::memcpy(d, s, n); }
#endif

}  // namespace

std::string with_names(const char* text) {
  std::string out = text;
  const std::pair<const char*, std::string> keys[] = {{"@FILTERS@", name_list(kFilters)},
                                                      {"@KINDS@", name_list(kKinds)}};
  for (const auto& key : keys) {
    // Each search starts again from the front of the text, so the loop ends only because the
    // inserted names do not contain the placeholder itself.
    for (size_t at; (at = out.find(key.first)) != std::string::npos;) {
      out.replace(at, std::strlen(key.first), key.second);
    }
  }
  // The docstring's text after its signature ("--" line), each paragraph
  // wrapped again to 78 columns.
  const size_t body = out.find("\n--\n\n");
  if (body == std::string::npos) return out;
  // The marker "\n--\n\n" is 5 characters long. The signature and the marker are kept untouched,
  // since Python reads the signature from them.
  std::string wrapped = out.substr(0, body + 5);
  size_t start = body + 5;
  // Each turn takes one paragraph, ending at a blank line or at the end of the text. Single line
  // breaks and indentation inside it are treated as plain spaces, so lines that must stay apart
  // need a blank line between them.
  while (start < out.size()) {
    size_t end = out.find("\n\n", start);
    if (end == std::string::npos) end = out.size();
    std::string line;
    size_t pos = start;
    while (pos < end) {
      while (pos < end && (out[pos] == ' ' || out[pos] == '\n')) ++pos;
      size_t word_end = pos;
      while (word_end < end && out[word_end] != ' ' && out[word_end] != '\n') ++word_end;
      if (word_end == pos) break;
      const std::string word = out.substr(pos, word_end - pos);
      // The 1 is the joining space: a line of 70 takes a word of 7 (78 in all), while a word of 8
      // starts a new line. The test for an empty line lets a word longer than 78 stand alone
      // without a blank line before it.
      if (!line.empty() && line.size() + 1 + word.size() > 78) {
        wrapped += line + "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
      pos = word_end;
    }
    wrapped += line;
    if (end < out.size()) wrapped += "\n\n";
    // Skips the two newlines of the separator. After the last paragraph this passes out.size() and
    // ends the loop.
    start = end + 2;
  }
  return wrapped;
}

#if defined(__SSE2__)
// Streamed stores are weakly ordered, so without this fence another thread told that the rows are
// done could still see old bytes.
void finish_streaming() { _mm_sfence(); }
#else
void finish_streaming() {}
#endif

void Picture::read_row(int r, unsigned char* dst) const {
  const unsigned char* s = data + static_cast<std::ptrdiff_t>(r) * row_stride;
  const std::ptrdiff_t cs = col_stride;
  const int n = channels;
  // Pixels follow each other without gaps, so the row is one block. Any other layout, such as a
  // transposed, mirrored or channel-sliced view, goes through the loop, where strides may be
  // negative.
  if (cs == n && (n == 1 || chan_stride == 1)) {
    std::memcpy(dst, s, static_cast<size_t>(width) * n);
    return;
  }
  const std::ptrdiff_t ch = chan_stride;
  for (int x = 0; x < width; ++x, s += cs, dst += n) {
    for (int c = 0; c < n; ++c) dst[c] = s[c * ch];
  }
}

void Picture::read_rgb_row(int r, unsigned char* dst) const {
  const unsigned char* s = data + static_cast<std::ptrdiff_t>(r) * row_stride;
  // With a channel stride of 0 the three reads below all hit the one grey byte. For RGBA the
  // fourth byte is simply never read.
  const std::ptrdiff_t cs = col_stride, ch = channels == 1 ? 0 : chan_stride;
  for (int x = 0; x < width; ++x, s += cs, dst += 3) {
    dst[0] = s[0];
    dst[1] = s[ch];
    dst[2] = s[2 * ch];
  }
}

void Picture::write_row(int r, const unsigned char* src, bool stream) const {
  unsigned char* d = data + static_cast<std::ptrdiff_t>(r) * row_stride;
  const std::ptrdiff_t cs = col_stride;
  const int n = channels;
  if (cs == n && (n == 1 || chan_stride == 1)) {
    // stream is only a request: grey, RGBA and rows with gaps are written with ordinary stores
    // even when it is set.
    if (stream && n == 3) {
      stream_copy(d, src, static_cast<size_t>(width) * 3);
    } else {
      std::memcpy(d, src, static_cast<size_t>(width) * n);
    }
    return;
  }
  const std::ptrdiff_t ch = chan_stride;
  for (int x = 0; x < width; ++x, d += cs, src += n) {
    for (int c = 0; c < n; ++c) d[c * ch] = src[c];
  }
}

void Picture::extent(const unsigned char** lo, const unsigned char** hi) const {
  *lo = *hi = data;
  // An empty picture spans no bytes, so both ends stay at data. Going on would turn height - 1 or
  // width - 1 into -1 and give a false span.
  if (width == 0 || height == 0) return;
  std::ptrdiff_t down = 0, up = 0;
  const std::ptrdiff_t spans[3] = {(height - 1) * row_stride, (width - 1) * col_stride,
                                   (channels - 1) * chan_stride};
  // Negative strides reach below data and positive ones above it, so they are summed apart. A
  // packed 4 by 5 RGB picture flipped upside down has spans -45, 12 and 2, giving data - 45 to
  // data + 15, its 60 bytes.
  for (std::ptrdiff_t s : spans) (s < 0 ? down : up) += s;
  *lo = data + down;
  *hi = data + up + 1;
}

// obj as numpy.asarray gives it, of dtype uint8 (TypeError naming what).
static py::array uint8_array(py::handle obj, const char* what) {
  py::array a;
  // An existing array is used as it is, whatever its strides, so the picture looks straight at the
  // caller's memory.
  if (py::isinstance<py::array>(obj)) {
    a = py::reinterpret_borrow<py::array>(obj);
  } else {
    // The function is looked up once and its reference is deliberately never dropped, so no
    // destructor touches Python after the interpreter has shut down.
    static PyObject* asarray =
        py::object(py::module_::import("numpy").attr("asarray")).release().ptr();
    a = py::reinterpret_steal<py::array>(PyObject_CallOneArg(asarray, obj.ptr()));
    if (!a) throw py::error_already_set();
  }
  if (!is_uint8(a)) {
    throw py::type_error(std::string(what) + ": expected dtype uint8, got " +
                         py::str(a.dtype()).cast<std::string>());
  }
  return a;
}

Picture input_picture(py::handle obj, const char* what) {
  const py::array a = uint8_array(obj, what);
  if (!(a.ndim() == 2 || (a.ndim() == 3 && (a.shape(2) == 1 || a.shape(2) == 3 ||
                                              a.shape(2) == 4)))) {
    throw py::value_error(std::string(what) + ": expected shape (H, W), (H, W, 1), (H, W, 3) or "
                          "(H, W, 4), got " + shape_text(a));
  }
  // This must come before picture_of, which narrows both sizes to int.
  if (a.shape(0) > INT_MAX || a.shape(1) > INT_MAX) {
    throw py::value_error(std::string(what) + ": at most " + std::to_string(INT_MAX) +
                          " rows and columns, got " + shape_text(a));
  }
  return picture_of(a);
}

namespace {

// Large new results get pages of their own, mapped for the result and
// unmapped when it is dropped, so that their memory goes back to the system
// at once. The mapping starts on a 2 MiB boundary and asks for huge pages,
// where the system gives them on request (as numpy asks for its own large
// arrays): a fresh page costs the kernel's zeroing and a fault, and huge
// pages take one fault for 512 small ones.
constexpr size_t kOwnPagesBytes = 1 << 20;  // smaller ones: numpy's allocator
constexpr size_t kHugePage = 2 << 20;

// Kept whole until the array is dropped, because munmap needs the start and length of the mapping,
// and data usually lies somewhere inside it.
struct Pages {
  void* mapping;
  size_t mapped;
  unsigned char* data;  // on a huge-page boundary inside the mapping
};

Pages* map_pages(size_t bytes) {
  const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  // The extra 2 MiB guarantee an aligned start with room behind it. For 3 MiB, rounded is 4 and
  // mapped is 6; a mapping at 5 MiB puts data at 6, and its 4 MiB end at 10, within the 11 where
  // the mapping ends.
  const size_t mapped = rounded + kHugePage;
  void* m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const uintptr_t at = (reinterpret_cast<uintptr_t>(m) + kHugePage - 1) / kHugePage * kHugePage;
  auto* data = reinterpret_cast<unsigned char*>(at);
  // Only a hint, so its result is ignored: if it is refused, the memory works the same with small
  // pages.
  madvise(data, rounded, MADV_HUGEPAGE);
  // A throwing new would leave the mapping without an owner; this way it is unmapped and the
  // caller sees the same null as for a failed mmap.
  Pages* pages = new (std::nothrow) Pages{m, mapped, data};
  if (!pages) munmap(m, mapped);
  return pages;
}

// Takes void* because the capsule in new_array calls it as its destructor when the last reference
// to the memory goes.
void unmap_pages(void* p) {
  Pages* pages = static_cast<Pages*>(p);
  munmap(pages->mapping, pages->mapped);
  delete pages;
}

// A new C-ordered uint8 array of shape.
py::array new_array(const std::vector<py::ssize_t>& shape) {
  size_t bytes = 1;
  for (py::ssize_t n : shape) bytes *= static_cast<size_t>(n);
  if (bytes < kOwnPagesBytes) return py::array_t<unsigned char>(shape);
  Pages* pages = map_pages(bytes);
  if (!pages) throw std::bad_alloc();
  py::capsule owner;
  try {
    // Until the capsule exists nothing owns the pages, so a failure here must free them by hand.
    // Afterwards the capsule frees them, also when making the array throws.
    owner = py::capsule(pages, unmap_pages);
  } catch (...) {
    unmap_pages(pages);
    throw;
  }
  // Passing owner as the base makes the array use the pages in place instead of copying them.
  return py::array_t<unsigned char>(shape, pages->data, owner);
}

// The planes of a (a stack when stack), each a picture.
Stack stack_of(const py::array& a, bool stack) {
  Stack s;
  s.array = a;
  s.stack = stack;
  auto* base = static_cast<unsigned char*>(const_cast<void*>(a.data()));
  if (!stack) {
    s.planes.push_back(picture_at(a, 0, base));
    return s;
  }
  // Plane k starts k first-axis strides from the base, and its rows begin at axis 1. Every plane
  // holds its own reference to the whole array.
  for (py::ssize_t k = 0; k < a.shape(0); ++k) s.planes.push_back(picture_at(a, 1, base + k * a.strides(0)));
  return s;
}

std::vector<py::ssize_t> shape_of(const py::array& a) {
  return std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim());
}

}  // namespace

Picture new_picture(int width, int height) {
  return picture_of(new_array({height, width, 3}));
}

Stack input_stack(py::handle obj, const char* what) {
  const py::array a = uint8_array(obj, what);
  const auto channel_axis = [&](py::ssize_t n) { return n == 1 || n == 3 || n == 4; };
  // Three axes could mean either form, and the last one decides: (10, 480, 3) is one RGB picture
  // of 10 rows, while (10, 480, 640) is ten grey planes. Grey planes that are 1, 3 or 4 wide need
  // the form (N, H, W, 1).
  const bool picture = a.ndim() == 2 || (a.ndim() == 3 && channel_axis(a.shape(2)));
  const bool stack = (a.ndim() == 3 && !picture) || (a.ndim() == 4 && channel_axis(a.shape(3)));
  if (!picture && !stack) {
    throw py::value_error(std::string(what) + ": expected shape (H, W), (H, W, C), (N, H, W) or "
                          "(N, H, W, C) with C of 1, 3 or 4, got " + shape_text(a));
  }
  const py::ssize_t first = stack ? 1 : 0;
  if (a.shape(first) > INT_MAX || a.shape(first + 1) > INT_MAX) {
    throw py::value_error(std::string(what) + ": at most " + std::to_string(INT_MAX) +
                          " rows and columns, got " + shape_text(a));
  }
  return stack_of(a, stack);
}

Stack result_stack(py::handle out, const Stack& in) {
  // The new array's contents are not set here, so the caller has to write every row.
  if (out.is_none()) return stack_of(new_array(shape_of(in.array)), in.stack);
  if (!py::isinstance<py::array>(out)) {
    throw py::type_error("out: expected a numpy array, got " + type_name(out));
  }
  auto a = py::reinterpret_borrow<py::array>(out);
  if (!is_uint8(a)) {
    throw py::type_error("out: expected dtype uint8, got " + py::str(a.dtype()).cast<std::string>());
  }
  // Equal shapes let in.stack describe out as well, so the planes of both pair up by index. The
  // strides may differ.
  if (shape_of(a) != shape_of(in.array)) {
    throw py::value_error("out: expected shape " + shape_text(in.array) + ", got " +
                          shape_text(a));
  }
  // stack_of casts constness away, so this check is what keeps writes out of a read-only array.
  if (!a.writeable()) throw py::value_error("out: the array is read-only");
  return stack_of(a, in.stack);
}

int int_argument(py::handle obj, const char* what) {
  // bool is a subclass of int in Python and would pass as 0 or 1, so it is refused by name. The
  // index protocol admits numpy integers but not floats.
  if (PyBool_Check(obj.ptr()) || !PyIndex_Check(obj.ptr())) {
    throw py::type_error(std::string(what) + ": expected an int, got " + type_name(obj));
  }
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // Two ranges are checked: overflow is set for values beyond long long, and the comparisons catch
  // those in between, such as 2147483648.
  if (overflow != 0 || v < INT_MIN || v > INT_MAX) {
    throw py::value_error(std::string(what) + ": " + py::str(index).cast<std::string>() +
                          " does not fit in 32 bits");
  }
  return static_cast<int>(v);
}

syspoint point_argument(py::handle obj, const char* what) {
  // Strings and bytes are sequences too; refusing them here gives a message about the pair rather
  // than about its items.
  if (!py::isinstance<py::sequence>(obj) || py::isinstance<py::str>(obj) ||
      py::isinstance<py::bytes>(obj)) {
    throw py::type_error(std::string(what) + ": expected an (x, y) pair of ints, got " +
                         type_name(obj));
  }
  auto seq = py::reinterpret_borrow<py::sequence>(obj);
  if (seq.size() != 2) {
    throw py::value_error(std::string(what) + ": expected an (x, y) pair, got " +
                          std::to_string(seq.size()) + " values");
  }
  return syspoint{int_argument(seq[0], what), int_argument(seq[1], what)};
}

int threads_argument(py::handle obj) {
  // None means one thread, whereas 0 is passed on unchanged to mean every core.
  if (obj.is_none()) return 1;
  const int n = int_argument(obj, "threads");
  if (n < 0) {
    throw py::value_error("threads: expected 0 (every core) or a count, got " + std::to_string(n));
  }
  return n;
}

IplFilter filter_by_name(py::handle name) {
  return by_name(kFilters, name, "name", "filter").filter;
}

KelvoImgDeriv deriv_by_name(py::handle name) {
  return by_name(kKinds, name, "kind", "derivative kind").kind;
}

// A str must be a known name, but an int is checked only for fitting 32 bits, so the result need
// not be a valid filter.
int filter_code(py::handle obj) {
  return py::isinstance<py::str>(obj) ? filter_by_name(obj) : int_argument(obj, "filter");
}

int deriv_code(py::handle obj) {
  return py::isinstance<py::str>(obj) ? deriv_by_name(obj) : int_argument(obj, "kind");
}

std::string path_argument(py::handle obj) {
  // Returns str and bytes unchanged, asks other objects for their path, and raises TypeError for
  // those that have none.
  py::object path = py::reinterpret_steal<py::object>(PyOS_FSPath(obj.ptr()));
  if (!path) throw py::error_already_set();
  if (py::isinstance<py::str>(path)) {
    // Uses Python's own file system encoding, so names that os.listdir returned map back to the
    // same bytes.
    path = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!path) throw py::error_already_set();
  }
  std::string bytes = path.cast<std::string>();
  // A C string ends at its first null, so a longer path would otherwise silently name another
  // file.
  if (bytes.find('\0') != std::string::npos) throw py::value_error("path: embedded null byte");
  return bytes;
}

namespace {

// The thread that Python runs signal handlers on.
unsigned long g_main_thread = 0;

// How often a call on the main thread takes the GIL back to run the signal
// handlers.
constexpr auto kSignalCheck = std::chrono::milliseconds(20);

}  // namespace

// Asks threading for the main thread instead of taking the current one, so the result is right
// even when the module is first imported on another thread.
void note_main_thread() {
  g_main_thread =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

std::function<bool()> signal_check() {
  if (PyThread_get_thread_ident() != g_main_thread) return nullptr;
  // The time is shared through a pointer because std::function may copy the callable, and all
  // copies must keep to one interval. It starts at now, so the first real check comes 20 ms into
  // the call.
  auto checked = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::now());
  return [checked] {
    const auto now = std::chrono::steady_clock::now();
    // Tested before the GIL is taken, so frequent calls cost little more than a clock reading.
    if (now - *checked < kSignalCheck) return false;
    *checked = now;
    py::gil_scoped_acquire gil;
    // On true the Python exception is left set, so the caller must stop its work and raise that
    // exception rather than one of its own.
    return PyErr_CheckSignals() != 0;
  };
}

}  // namespace python
}  // namespace kelvo
