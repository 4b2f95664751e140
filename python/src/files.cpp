// The extension module kelvoimg._files: picture files of every format the
// engine reads and writes, as numpy arrays, through the engine's readers and
// writers (the bytes the tool writes), with their metadata blocks as a dict.
// A module of its own, so that the array calls' module links no codec.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "atomic_output.h"
#include "common.h"
#include "engine.h"
#include "formats.h"
#include "pictures.h"

namespace kelvo {
namespace python {
namespace {

// The metadata blocks a dict holds, by key.
const char* const kBlockKeys[] = {"icc", "exif", "xmp", "comment"};

std::string block_list() {
  std::string s;
  for (const char* key : kBlockKeys) s += std::string(s.empty() ? "" : ", ") + key;
  return s;
}

// path as messages show it: decoded as the file system encodes names.
std::string shown_path(const std::string& path) {
  py::object text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!text) throw py::error_already_set();
  return py::str(text).cast<std::string>();
}

// kelvoimg.Error "FILE: REASON", as the tool's line names the file;
// MemoryError for an allocation that failed.
[[noreturn]] void raise_file_error(const std::string& path, engine::FailureKind kind,
                                   const std::string& reason) {
  PyErr_SetString(kind == engine::FailureKind::kOutOfMemory ? PyExc_MemoryError : g_error.ptr(),
                  (shown_path(path) + ": " + reason).c_str());
  throw py::error_already_set();
}

// A comment is text; bytes that are not UTF-8 survive a round trip as
// Python's file names do (surrogateescape).
py::object comment_text(const std::string& bytes) {
  py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
      bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape"));
  if (!text) throw py::error_already_set();
  return text;
}

py::dict metadata_dict(const engine::Metadata& m) {
  py::dict blocks;
  if (!m.icc.empty()) blocks["icc"] = py::bytes(m.icc);
  // A file without an EXIF block of its own but with an orientation (a
  // TIFF's tag) gives the minimal block that holds it, as the tool writes it.
  const std::string exif = m.exif_to_write();
  if (!exif.empty()) blocks["exif"] = py::bytes(exif);
  if (!m.xmp.empty()) blocks["xmp"] = py::bytes(m.xmp);
  if (!m.comment.empty()) blocks["comment"] = comment_text(m.comment);
  return blocks;
}

// A block of a metadata dict: bytes (or, for text blocks, str) of at most
// the largest block any reader keeps.
std::string block_bytes(py::handle value, const char* key, bool text) {
  std::string bytes;
  if (py::isinstance<py::str>(value) && text) {
    py::object encoded = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogateescape"));
    if (!encoded) throw py::error_already_set();
    bytes = encoded.cast<std::string>();
  } else if (PyObject_CheckBuffer(value.ptr()) && !py::isinstance<py::str>(value)) {
    py::object copy = py::reinterpret_steal<py::object>(PyBytes_FromObject(value.ptr()));
    if (!copy) throw py::error_already_set();
    bytes = copy.cast<std::string>();
  } else {
    throw py::type_error(std::string("metadata['") + key + "']: expected " +
                         (text ? "str or bytes" : "bytes") + ", got " +
                         Py_TYPE(value.ptr())->tp_name);
  }
  if (bytes.size() > engine::kMaxMetadataBlock) {
    throw py::value_error(std::string("metadata['") + key + "']: at most " +
                          std::to_string(engine::kMaxMetadataBlock) + " bytes, got " +
                          std::to_string(bytes.size()));
  }
  return bytes;
}

// A dict of blocks as the writers take it: every block checked as a reader
// checks what it finds, so that what is written reads back the same.
engine::Metadata metadata_of(py::handle obj) {
  engine::Metadata m;
  if (obj.is_none()) return m;
  if (!py::isinstance<py::dict>(obj)) {
    throw py::type_error(std::string("metadata: expected a dict, got ") + Py_TYPE(obj.ptr())->tp_name);
  }
  for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
    const std::string key =
        py::isinstance<py::str>(item.first) ? item.first.cast<std::string>() : std::string();
    bool known = false;
    for (const char* k : kBlockKeys) known = known || key == k;
    if (!known) {
      throw py::value_error("metadata: unknown key " + py::repr(item.first).cast<std::string>() +
                            " (one of " + block_list() + ")");
    }
  }
  const py::dict blocks = py::reinterpret_borrow<py::dict>(obj);
  if (blocks.contains("icc")) {
    std::string icc = block_bytes(blocks["icc"], "icc", false);
    if (!icc.empty() && !m.set_icc(std::move(icc))) {
      throw py::value_error("metadata['icc']: not a sound RGB ICC profile");
    }
  }
  if (blocks.contains("exif")) {
    std::string exif = block_bytes(blocks["exif"], "exif", false);
    if (!exif.empty() && !m.set_exif(std::move(exif))) {
      throw py::value_error("metadata['exif']: not an EXIF block (a TIFF structure, "
                            "\"II*\\0\" or \"MM\\0*\", with or without \"Exif\\0\\0\" before it)");
    }
  }
  if (blocks.contains("xmp")) m.set_xmp(block_bytes(blocks["xmp"], "xmp", true));
  if (blocks.contains("comment")) m.comment = block_bytes(blocks["comment"], "comment", true);
  return m;
}

// Closes a descriptor when it goes.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Rows of a picture in pieces of about this many bytes, each a call with the
// GIL let go, so that Ctrl-C ends a long read or write between two pieces.
constexpr std::ptrdiff_t kPieceBytes = 1 << 20;

// Calls piece_rows(first, count) over a picture's height rows of row_bytes each,
// in pieces, the GIL let go; between pieces, on the main thread, the signal
// handlers run. False when rows failed, or when a handler raised (its
// exception then set: *interrupted).
bool in_pieces(int height, std::ptrdiff_t row_bytes, bool* interrupted,
               const std::function<bool(int, int)>& piece_rows) {
  const std::function<bool()> check = signal_check();
  const std::ptrdiff_t rows = kPieceBytes / std::max<std::ptrdiff_t>(1, row_bytes);
  const int piece =
      static_cast<int>(std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(height, rows)));
  py::gil_scoped_release release;
  for (int first = 0; first < height; first += piece) {
    if (check && first > 0 && check()) {
      *interrupted = true;
      return false;
    }
    if (!piece_rows(first, std::min(piece, height - first))) return false;
  }
  return true;
}

// read(fd, name, page, metadata, memory_limit, threads): the picture on fd
// (which stays open), name what messages call it.
py::object read(int fd, py::handle name, py::handle page_obj, bool with_metadata,
                py::handle memory_limit, py::handle threads_obj) {
  const std::string path = path_argument(name);
  const int page = int_argument(page_obj, "page");
  if (page < 0) throw py::value_error("page: expected 0 or more, got " + std::to_string(page));
  const int threads = engine::threads_for(threads_argument(threads_obj));
  engine::ReadOptions options;
  options.memory_limit_option = "memory_limit=";
  if (!memory_limit.is_none()) {
    if (!py::isinstance<py::int_>(memory_limit) || py::isinstance<py::bool_>(memory_limit)) {
      throw py::type_error(std::string("memory_limit: expected an int, got ") +
                           Py_TYPE(memory_limit.ptr())->tp_name);
    }
    const long long limit = PyLong_AsLongLong(memory_limit.ptr());
    if (limit == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (limit < 1) {
      throw py::value_error("memory_limit: expected 1 or more bytes, got " +
                            std::to_string(limit));
    }
    options.memory_limit = static_cast<uint64_t>(limit);
  }
  std::string reason;
  std::unique_ptr<engine::FileReader> reader;
  engine::Failure failure;
  {
    py::gil_scoped_release release;
    reader = engine::open_reader(fd, options, &failure);
  }
  if (!reader) raise_file_error(path, failure.kind, failure.reason);
  // The pictures before the page asked for are passed over, as the tool's
  // --page passes them; a failure on the way names the picture it was met
  // in ("picture 2 (page=1): ...").
  const int count = reader->picture_count();
  for (int k = 0; k < page; ++k) {
    bool moved;
    {
      py::gil_scoped_release release;
      moved = (count < 0 || page < count) &&
              engine::next_picture_of(*reader, k + 1, true, "page=", &reason);
    }
    if (moved) continue;
    if (!reason.empty()) raise_file_error(path, reader->failure_kind(), reason);
    const int held = count >= 0 ? count : k + 1;
    PyErr_SetString(PyExc_IndexError,
                    (shown_path(path) + ": page " + std::to_string(page) + ": the file holds " +
                     std::to_string(held) + (held == 1 ? " picture" : " pictures") +
                     " (page 0 to " + std::to_string(held - 1) + ")")
                        .c_str());
    throw py::error_already_set();
  }
  const int width = reader->width(), height = reader->height();
  // As the file holds it: grey (H, W), grey and alpha (H, W, 2), RGB, RGBA.
  const int channels = reader->channels();
  std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(height),
                                    static_cast<py::ssize_t>(width)};
  if (channels > 1) shape.push_back(channels);
  py::array_t<unsigned char> pixels(shape);
  unsigned char* data = pixels.mutable_data();
  const std::ptrdiff_t row_bytes = static_cast<std::ptrdiff_t>(width) * channels;
  // A reader that decodes on threads of its own (a JPEG's restart
  // intervals) may use as many.
  reader->use_threads(threads);
  bool interrupted = false;
  const bool ok = in_pieces(height, row_bytes, &interrupted, [&](int first, int rows) {
    return reader->read_rows(data + first * row_bytes, row_bytes, rows, &reason);
  });
  if (interrupted) throw py::error_already_set();
  // Failures of a picture but the first name it, as the tool's do.
  if (!ok) {
    raise_file_error(path, reader->failure_kind(),
                     page > 0 ? engine::picture_name(page + 1, "page=") + ": " + reason : reason);
  }
  if (!with_metadata) return std::move(pixels);
  // Blocks that a file keeps after its pixels are known now.
  return py::make_tuple(pixels, metadata_dict(reader->metadata()));
}

// The channels of a C-contiguous uint8 array of a picture: (H, W) grey,
// (H, W, 2) grey and alpha, (H, W, 3) RGB, (H, W, 4) RGBA.
int array_channels(const py::array& a) {
  const bool uint8 = a.dtype().kind() == 'u' && a.itemsize() == 1;
  if (!uint8) {
    throw py::type_error("array: expected dtype uint8, got " +
                         py::str(a.dtype()).cast<std::string>());
  }
  const int channels = a.ndim() == 2 ? 1 : a.ndim() == 3 ? static_cast<int>(a.shape(2)) : 0;
  if (channels < 1 || channels > 4) {
    throw py::value_error("array: expected shape (H, W), (H, W, 2), (H, W, 3) or (H, W, 4), got " +
                          py::str(a.attr("shape")).cast<std::string>());
  }
  if (a.shape(0) < 1 || a.shape(1) < 1 || a.shape(0) > INT_MAX || a.shape(1) > INT_MAX) {
    throw py::value_error("array: expected 1 to " + std::to_string(INT_MAX) +
                          " rows and columns, got " +
                          py::str(a.attr("shape")).cast<std::string>());
  }
  return channels;
}

int option_in(py::handle obj, const char* what, int low, int high, int none) {
  if (obj.is_none()) return none;
  const int v = int_argument(obj, what);
  if (v < low || v > high) {
    throw py::value_error(std::string(what) + ": expected " + std::to_string(low) + " to " +
                          std::to_string(high) + ", got " + std::to_string(v));
  }
  return v;
}

// Hands a picture's rows to a writer of out channels: rows as they are, or
// grey made three equal channels (its alpha kept), as the engine turns grey
// into colour.
bool write_rows(engine::RowWriter& writer, const unsigned char* data, int width, int height,
                int channels, int out, std::string* reason) {
  const std::ptrdiff_t row_bytes = static_cast<std::ptrdiff_t>(width) * channels;
  if (channels == out) return writer.write_rows(data, row_bytes, height, reason);
  std::vector<unsigned char> row(static_cast<size_t>(width) * out);
  for (int y = 0; y < height; ++y) {
    const unsigned char* src = data + y * row_bytes;
    for (int x = 0; x < width; ++x) {
      unsigned char* o = &row[static_cast<size_t>(x) * out];
      o[0] = o[1] = o[2] = src[x * channels];
      if (out == engine::kRgba) o[3] = src[x * channels + 1];
    }
    if (!writer.write_rows(row.data(), 0, 1, reason)) return false;
  }
  return true;
}

const char* channels_name(int channels) {
  switch (channels) {
    case engine::kGrey: return "grey";
    case engine::kGreyAlpha: return "grey with alpha";
    case engine::kRgb: return "RGB";
    default: return "RGBA";
  }
}

// write(path, name, array, ...): the file path written, name the one that
// gives the format and that messages call it (path itself, or the name of
// the pipe that path relays to).
void write(py::handle path_obj, py::handle name_obj, py::array array, py::handle quality,
           py::handle compression, bool lossless, py::handle metadata, py::handle threads) {
  const std::string target = path_argument(path_obj);
  const std::string path = path_argument(name_obj);
  const int channels = array_channels(array);
  engine::WriteOptions options;
  options.format = engine::format_from_name(path);
  if (options.format == engine::Format::kNone) {
    throw py::value_error("path: '" + shown_path(path) + "' must end in " +
                          engine::written_extensions(", ", " or "));
  }
  options.quality = option_in(quality, "quality", 1, 100, options.quality);
  options.compression = option_in(compression, "compression", 0, 9, options.compression);
  options.lossless = lossless;
  options.threads = threads_argument(threads);
  options.metadata = metadata_of(metadata);
  // What the format holds of the array's channels: grey may become colour
  // (three equal channels), nothing else changes; a picture the format
  // would lose alpha or colour of is refused, as Pillow refuses it.
  options.channels = engine::output_channels(options.format, channels);
  const std::string refusal = std::string("array: ") + channels_name(channels) + ": " +
                              engine::format_entry(options.format)->title + " files hold ";
  if (engine::has_alpha(channels) && !engine::has_alpha(options.channels)) {
    throw py::value_error(refusal + "no alpha");
  }
  if (!engine::is_grey(channels) && engine::is_grey(options.channels)) {
    throw py::value_error(refusal + "only grey");
  }
  // The profiles carried are RGB ones: a grey file gets none, as from the tool.
  if (engine::is_grey(options.channels)) options.metadata.icc.clear();
  const int width = static_cast<int>(array.shape(1)), height = static_cast<int>(array.shape(0));
  const unsigned char* data = static_cast<const unsigned char*>(array.data());
  std::string reason;
  engine::FailureKind kind = engine::FailureKind::kIo;
  bool ok, interrupted = false;
  {
    // The temporary file goes, unless committed, when this scope ends for
    // any reason (a failure, Ctrl-C between pieces of rows); it has no name
    // until complete, so a signal that ends the process leaves none.
    engine::AtomicOutput output;
    std::unique_ptr<engine::RowWriter> writer;
    {
      py::gil_scoped_release release;
      ok = output.open(target, &reason);
      if (ok) writer = engine::open_writer(output.fd(), options, &reason);
      ok = ok && writer != nullptr;
      if (ok && writer->holds_pictures()) {
        engine::PictureInfo picture;
        picture.channels = options.channels;
        picture.metadata = &options.metadata;
        ok = writer->set_picture(picture, &reason);
      }
      ok = ok && writer->begin(width, height, &reason);
    }
    const std::ptrdiff_t row_bytes = static_cast<std::ptrdiff_t>(width) * channels;
    ok = ok && in_pieces(height, row_bytes, &interrupted, [&](int first, int rows) {
      return write_rows(*writer, data + first * row_bytes, width, rows, channels,
                        options.channels, &reason);
    });
    py::gil_scoped_release release;
    ok = ok && writer->end_picture(&reason) && writer->finish(&reason);
    if (writer) kind = writer->failure_kind();
    writer.reset();
    ok = ok && output.commit(&reason);
  }
  if (interrupted) throw py::error_already_set();
  if (!ok) raise_file_error(path, kind, reason);
}

}  // namespace

PYBIND11_MODULE(_files, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "kelvoimg's picture files: every format the tool reads and writes, as arrays.";
  g_error = py::module_::import("kelvoimg._kelvoimg").attr("Error");
  note_main_thread();
  using py::arg;
  m.def("read", &read, arg("fd"), arg("name"), arg("page") = 0, arg("metadata") = false,
        arg("memory_limit") = py::none(), arg("threads") = py::none(),
        "read(fd, name, page=0, metadata=False, memory_limit=None, threads=None)\n--\n\n"
        "The picture on the open descriptor fd (left open); name is the file's path.");
  m.def("write", &write, arg("path"), arg("name"), arg("array"), arg("quality") = py::none(),
        arg("compression") = py::none(), arg("lossless") = false, arg("metadata") = py::none(),
        arg("threads") = py::none(),
        "write(path, name, array, quality=None, compression=None, lossless=False, "
        "metadata=None, threads=None)\n--\n\n"
        "Writes a C-contiguous uint8 array to path, its format by the extension of name, "
        "the path that messages give.");
}

}  // namespace python
}  // namespace kelvo
