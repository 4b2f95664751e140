// The table of formats, and what reads it: formats by name and by content,
// the readers and writers behind them, and the lists that help and messages
// show.
#include "formats.h"

#include <strings.h>

#include <cstring>
#include <new>

namespace kelvo {
namespace engine {

// Each format's entry, defined in its own file under formats/.
extern const FormatEntry kNetpbmFormat;
extern const FormatEntry kPgmFormat;
extern const FormatEntry kPngFormat;
extern const FormatEntry kJpegFormat;
extern const FormatEntry kTiffFormat;
extern const FormatEntry kWebpFormat;
extern const FormatEntry kHeicFormat;
extern const FormatEntry kAvifFormat;
extern const FormatEntry kJxlFormat;
extern const FormatEntry kGifFormat;

const std::vector<const FormatEntry*>& format_table() {
  // The order in which help lists the formats and signatures are tested.
  static const std::vector<const FormatEntry*> table = {
      &kNetpbmFormat, &kPgmFormat, &kPngFormat, &kJpegFormat, &kTiffFormat, &kWebpFormat,
      &kHeicFormat,   &kAvifFormat, &kJxlFormat,  &kGifFormat,
  };
  return table;
}

namespace {

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  // The strict comparison keeps the offset from wrapping below zero and refuses a name that is
  // nothing but the extension: "a.PNG" compares from offset 5 - 4 = 1 and matches ".png", while
  // ".png" alone does not.
  return s.size() > n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

// The entries that pass keep, in the table's order, the fallback last.
template <typename Keep>
std::vector<const FormatEntry*> entries_where(Keep keep) {
  std::vector<const FormatEntry*> out;
  const FormatEntry* fallback = nullptr;
  for (const FormatEntry* f : format_table()) {
    if (!keep(*f)) continue;
    if (f->fallback) {
      fallback = f;
    } else {
      out.push_back(f);
    }
  }
  if (fallback) out.push_back(fallback);
  return out;
}

std::string join(const std::vector<std::string>& words, const char* separator, const char* last) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += i + 1 == words.size() ? last : separator;
    out += words[i];
  }
  return out;
}

bool is_read(const FormatEntry& f) { return f.open_reader != nullptr; }

// Written formats in the table's own order (the fallback's place kept).
std::vector<const FormatEntry*> written() {
  std::vector<const FormatEntry*> out;
  for (const FormatEntry* f : format_table()) {
    if (f->open_writer) out.push_back(f);
  }
  return out;
}

}  // namespace

const FormatEntry* format_entry(Format format) {
  for (const FormatEntry* f : format_table()) {
    if (f->format == format) return f;
  }
  return nullptr;
}

Format parse_format(const std::string& name) {
  for (const FormatEntry* f : format_table()) {
    if (name == f->name) return f->format;
  }
  // An extension without its dot names its format too ("jpg", "tif",
  // "heif"), as the output names do.
  for (const FormatEntry* f : format_table()) {
    for (const char* const* e = f->extensions; *e; ++e) {
      if (name == *e + 1) return f->format;
    }
  }
  return Format::kNone;
}

Format format_from_name(const std::string& path) {
  for (const FormatEntry* f : format_table()) {
    for (const char* const* e = f->extensions; *e; ++e) {
      if (ends_with(path, *e)) return f->format;
    }
  }
  return Format::kNone;
}

bool format_holds(Format format, unsigned what) {
  const FormatEntry* f = format_entry(format);
  return f && (f->holds & what) == what;
}

int output_channels(Format format, int channels) {
  const bool grey = format_holds(format, kHoldsOnlyGrey) ||
                    (is_grey(channels) && format_holds(format, kHoldsGrey));
  return with_alpha(grey ? kGrey : kRgb, has_alpha(channels) && format_holds(format, kHoldsAlpha));
}

const char* format_name(Format format) {
  const FormatEntry* f = format_entry(format);
  return f ? f->name : "none";
}

Format format_of_content(const unsigned char* bytes, size_t n) {
  for (const FormatEntry* f : entries_where([](const FormatEntry&) { return true; })) {
    if (f->is_signature(bytes, n)) return f->format;
  }
  return Format::kNone;
}

const char* format_extension(Format format) {
  const FormatEntry* f = format_entry(format);
  return f ? f->extensions[0] : "";
}

const std::string& unknown_format_reason() {
  static const std::string reason = [] {
    std::vector<std::string> kinds;
    for (const FormatEntry* f : entries_where(is_read)) kinds.push_back(f->kind ? f->kind : f->title);
    return "not a " + join(kinds, ", ", " or ") + " file";
  }();
  return reason;
}

std::string read_titles(const char* separator, const char* last) {
  std::vector<std::string> titles;
  for (const FormatEntry* f : entries_where(is_read)) titles.push_back(f->title);
  return join(titles, separator, last);
}

std::string written_names(const char* separator, const char* last) {
  std::vector<std::string> names;
  for (const FormatEntry* f : written()) names.push_back(f->name);
  return join(names, separator, last);
}

std::string written_extensions(const char* separator, const char* last) {
  std::vector<std::string> extensions;
  for (const FormatEntry* f : written()) {
    for (const char* const* e = f->extensions; *e; ++e) extensions.push_back(*e);
  }
  return join(extensions, separator, last);
}

std::string titles_taking(unsigned options) {
  std::vector<std::string> titles;
  for (const FormatEntry* f : written()) {
    if ((f->write_options & options) == options) titles.push_back(f->title);
  }
  return join(titles, ", ", " and ");
}

std::unique_ptr<FileReader> open_reader(int fd, const ReadOptions& options, std::string* reason) {
  Failure failure;
  std::unique_ptr<FileReader> reader = open_reader(fd, options, &failure);
  if (!reader) *reason = failure.reason;
  return reader;
}

std::unique_ptr<FileReader> open_reader(int fd, const ReadOptions& options, Failure* failure) {
  std::unique_ptr<ByteInput> in(new ByteInput(fd, size_t{256} << 10));
  size_t n = 0;
  const unsigned char* head = in->peek(kSignatureBytes, &n);
  // A read error (a folder, an I/O error) is told as such, not as content
  // of no known format; a PNG's signature read whole goes to its reader,
  // which tells the error in its own words.
  if (in->failed() && format_of_content(head, n) != Format::kPng) {
    failure->set(FailureKind::kIo, in->error_reason());
    return nullptr;
  }
  // Anything of no known signature goes to the fallback, for the reasons
  // ILoad gives.
  const FormatEntry* reader = nullptr;
  for (const FormatEntry* f : entries_where(is_read)) {
    if (f->fallback || f->is_signature(head, n)) {
      reader = f;
      break;
    }
  }
  try {
    return reader->open_reader(std::move(in), options, failure);
  } catch (const std::bad_alloc&) {
    failure->set(FailureKind::kOutOfMemory, kOutOfMemory);
    return nullptr;
  }
}

std::unique_ptr<RowWriter> open_writer(int fd, const WriteOptions& options, std::string* reason) {
  const FormatEntry* f = format_entry(options.format);
  if (!f || !f->open_writer) {
    *reason = std::string("cannot write ") + format_name(options.format) + " files";
    return nullptr;
  }
  try {
    return f->open_writer(fd, options, reason);
  } catch (const std::bad_alloc&) {
    *reason = kOutOfMemory;
    return nullptr;
  }
}

bool within_memory_limit(const ReadOptions& options, const char* format, uint64_t bytes,
                         std::string* reason) {
  if (bytes <= options.memory_limit) return true;
  *reason = std::string(format) + ": decoding the picture takes " + std::to_string(bytes) +
            " bytes, above the memory limit of " + std::to_string(options.memory_limit) +
            " bytes";
  if (!options.memory_limit_option.empty()) {
    *reason += " (" + options.memory_limit_option + " raises it)";
  }
  return false;
}

std::string loop_count_text(uint64_t loop_count) {
  return loop_count == 0 ? "0 (for ever)" : std::to_string(loop_count);
}

}  // namespace engine
}  // namespace kelvo
