// kelvoimg: the library's derivative images and fixed filters from a shell,
// on the files of every format the table of formats holds and on pipes, one
// at a time or in parallel batches, and a demo.
// Exit codes: 0 success, 1 a picture failed, 2 the command line is wrong.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "batch.h"
#include "codec_versions.h"
#include "commands.h"
#include "demo.h"
#include "info.h"
#include "library_call.h"

namespace kelvo {
namespace cli {
namespace {

// Scripts can tell a bad command line from a failed picture by these. main may still turn kExitOk
// into kExitFailed when standard output cannot be written; the other two pass through it
// unchanged.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kToolHelp[] =
    "Usage: kelvoimg [-v] COMMAND [ARGS]\n"
    "       kelvoimg --version\n"
    "\n"
    "Commands:\n"
    "  demo [DIR]                  make a test picture, run every derivative kind and\n"
    "                              filter on it, write PNG and PPM files and a contact\n"
    "                              sheet into DIR (default kelvoimg-demo)\n"
    "@OPERATIONS@"
    "  info IN...                  format, size, maximum value, comments, first bytes\n"
    "\n"
    "deriv and filter take many inputs with -o DIR (batch, -j N workers), and\n"
    "--threads N: threads per picture (default and 0: every core).\n"
    "deriv, filter and info take --memory-limit BYTES: the memory that decoding\n"
    "one picture may take (default 1G).\n"
    "@FORMATS@"
    "Options:\n"
    "  -v, --verbose   let the library's progress lines and reports through\n"
    "  -h, --help      this text; 'kelvoimg COMMAND --help' for one command\n"
    "  -V, --version   the version, and the codec libraries' below it\n"
    "Exit codes: 0 success, 1 a file failed, 2 wrong command line.\n";

// Stands alone: demo's row in kCommands has both flags false, so print_help adds nothing after it.
const char kDemoHelp[] =
    "Usage: kelvoimg demo [DIR] [-v]\n"
    "\n"
    "Makes a 512 x 384 test picture (gradients, a checker, discs, lines, noise and\n"
    "a label), runs every derivative kind and every fixed filter on it, and writes\n"
    "each result as PNG and PPM into DIR (default kelvoimg-demo), with\n"
    "contact-sheet.png showing all of them. Prints each file written.\n";

const char kDerivHelp[] =
    "Usage: kelvoimg deriv KIND IN OUT [OPTIONS]\n"
    "       kelvoimg deriv KIND IN... -o DIR [-j N] [OPTIONS]\n"
    "\n"
    "A derivative image of each colour channel (CDeriv). KIND:\n"
    "@KINDS@"
    "Coordinates: x from the left, y from the picture's bottom row.\n"
    "Options:\n"
    "  --step X[,Y]   grid step (default 1; one number sets both)\n"
    "  --scale S      factor applied before storing (default 1)\n"
    "  --from X,Y     first corner and grid anchor (default 0,0)\n"
    "  --to X,Y       last corner, included (default width-1,height-1)\n";

const char kFilterHelp[] =
    "Usage: kelvoimg filter NAME IN OUT [OPTIONS]\n"
    "       kelvoimg filter NAME IN... -o DIR [-j N] [OPTIONS]\n"
    "\n"
    "A fixed filter over the whole picture (FixedFilter). NAME:\n"
    "@FILTERS@"
    "A kernel's top row meets the picture's lower row (storage rows count up\n"
    "from the picture's bottom). docs/filters.md gives every kernel.\n"
    "Options:\n";

// The options that deriv and filter share, after each one's own.
const char kPictureOptionsHelp[] =
    "  -o DIR         batch: write each result into DIR, named after its input\n"
    "  -j N           batch: N pictures at a time (default: the number of cores)\n"
    "  --threads N    threads per picture, 0 for every core (default: every core;\n"
    "                 in a batch, the cores shared between the pictures at work)\n"
    "@OUTPUT_OPTIONS@"
    "  --alpha MODE   copy: the alpha channel through unchanged (default);\n"
    "                 filter: alpha filtered as a grey picture of its own\n"
    "  --page N       only page, frame or picture N (from 0) of the input\n"
    "  --strip        drop EXIF (but its orientation), GPS, IPTC, XMP and the\n"
    "                 comment; the colour profile, orientation and resolution stay\n"
    "  --auto-orient  turn the pixels upright by the EXIF orientation first (the\n"
    "                 operation's coordinates are the upright picture's) and\n"
    "                 write orientation 1\n"
    "  -v, --verbose  let the library's progress lines and reports through\n";

const char kInfoHelp[] =
    "Usage: kelvoimg info IN... [OPTIONS]\n"
    "\n"
    "Prints each file's format, size, maximum value, comment lines (PNG: text\n"
    "chunks) and the first bytes of its raster (PNG: of its first row as 8-bit RGB).\n"
    "Any format the tool reads (PNG, JPEG, TIFF, WebP, HEIC, AVIF, JPEG XL, GIF,\n"
    "Netpbm), by content; JPEG, TIFF and WebP also give what their reader knows;\n"
    "JPEG, PNG, TIFF and WebP what deriv and filter carry over: orientation, icc\n"
    "profile, exif, xmp, resolution.\n"
    "IN - is standard input.\n"
    "Options:\n";

// The option of every command that reads pictures, after the others.
const char kMemoryLimitHelp[] =
    "  --memory-limit BYTES\n"
    "                 memory that decoding one picture may take: a progressive\n"
    "                 JPEG, an interlaced PNG, a WebP, HEIC, AVIF or JPEG XL or\n"
    "                 a row of TIFF tiles held whole, libpng's rows; K, M, G, T\n"
    "                 multiply by powers of 1024 (default 1G)\n";

// The help's widest line.
constexpr size_t kHelpWidth = 79;

// text as lines of at most kHelpWidth, broken between words, each line after
// the first indented by indent spaces.
std::string wrap(const std::string& text, size_t indent) {
  std::string out, line;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at + 1);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);  // with its space before
    if (!line.empty() && line.size() + word.size() > kHelpWidth && word[0] == ' ') {
      out += line + "\n";
      line = std::string(indent, ' ') + word.substr(1);
    } else {
      line += word;
    }
    at = end;
  }
  return out + line + "\n";
}

// The formats the tool reads and writes, as the table gives them.
std::string format_lines() {
  return wrap("Inputs: " + engine::read_titles(", ", ", ") + ", by content; IN - is standard input.",
              0) +
         wrap("Outputs: " + engine::written_extensions(" ", " ") +
                  ", or --format; OUT - is standard output.",
              0);
}

// The output options of deriv and filter, with the formats that take each.
std::string output_option_lines() {
  return wrap("  --format FMT   output format: " + engine::written_names(" ", " ") +
                  " (default: OUT's extension; required for OUT -; in a batch, each input's)",
              17) +
         wrap("  --quality Q    " + engine::titles_taking(engine::kTakesQuality) +
                  " quality, 1 to 100 (default 90)",
              17) +
         "  --compression N\n" +
         wrap("                 " + engine::titles_taking(engine::kTakesCompression) +
                  ": zlib's level, 0 to 9 (default 4)",
              17) +
         wrap("  --lossless     " + engine::titles_taking(engine::kTakesLossless) + " without loss", 17);
}

// The help's lists of kinds and filters, made from the library's table of
// names so that they name what the tool takes.

// words joined by sep, the lines after the first starting at column indent,
// each line at most 80 columns when the first starts at column `column`.
std::string wrapped(const std::vector<std::string>& words, const std::string& sep, size_t column,
                    size_t indent) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string piece = words[i] + (i + 1 < words.size() ? sep : "");
    // A separator's trailing blank may end a line.
    size_t visible = piece.size();
    while (visible > 0 && piece[visible - 1] == ' ') --visible;
    if (i > 0 && column + visible > 80) {
      while (!text.empty() && text.back() == ' ') text.pop_back();
      text += "\n" + std::string(indent, ' ');
      column = indent;
    }
    text += piece;
    column += piece.size();
  }
  return text;
}

std::string padded(const std::string& text, size_t width) {
  return text.size() < width ? text + std::string(width - text.size(), ' ') : text + " ";
}

// The tool's line of each command that runs an operation.
std::string operation_lines() {
  const std::string deriv = "  deriv KIND IN OUT [OPTIONS] a derivative image: KIND is ";
  std::vector<std::string> kinds;
  for (const DerivKindName& k : kDerivKinds) kinds.push_back(k.name);
  const std::string filter = "  filter NAME IN OUT          a fixed filter: ";
  std::vector<std::string> filters;
  for (const FilterName& f : kFilters) filters.push_back(f.name);
  return deriv + wrapped(kinds, ", ", deriv.size(), 30) + "\n" + filter +
         wrapped(filters, " ", filter.size(), 30) + "\n";
}

// deriv's kinds, one a line with what it stores.
std::string kind_lines() {
  size_t width = 0;
  for (const DerivKindName& k : kDerivKinds) width = std::max(width, std::strlen(k.name));
  std::string text;
  for (const DerivKindName& k : kDerivKinds) {
    text += "  " + padded(k.name, width + 2) + k.meaning + "\n";
  }
  return text;
}

// filter's names, one line for each group of filters.
std::string filter_lines() {
  std::vector<std::pair<std::string, std::string>> groups;  // names, group
  for (const FilterName& f : kFilters) {
    if (!groups.empty() && groups.back().second == f.group) {
      groups.back().first += std::string(" ") + f.name;
    } else {
      groups.emplace_back(f.name, f.group);
    }
  }
  size_t width = 0;
  for (const auto& g : groups) width = std::max(width, g.first.size());
  std::string text;
  for (const auto& g : groups) text += "  " + padded(g.first, width + 4) + g.second + "\n";
  return text;
}

// text with each @KEY@ replaced by what the table makes of it.
std::string with_names(const char* text) {
  std::string out = text;
  const std::pair<const char*, std::string (*)()> keys[] = {
      {"@OPERATIONS@", operation_lines}, {"@KINDS@", kind_lines}, {"@FILTERS@", filter_lines},
      {"@FORMATS@", format_lines},       {"@OUTPUT_OPTIONS@", output_option_lines}};
  for (const auto& key : keys) {
    const size_t at = out.find(key.first);
    if (at != std::string::npos) out.replace(at, std::strlen(key.first), key.second());
  }
  return out;
}

// The commands and their help.
struct Command {
  const char* name;
  const char* help;
  bool picture_options;  // deriv and filter: kPictureOptionsHelp follows
  bool reads;            // kMemoryLimitHelp follows
};
// The two flags steer only the help text. Which options a command accepts is decided in is_flag
// and takes_value, and run sends every known command other than demo and info to run_operation,
// which treats anything but "deriv" as a filter. A new row therefore needs changes in those places
// as well.
const Command kCommands[] = {{"demo", kDemoHelp, false, false},
                             {"deriv", kDerivHelp, true, true},
                             {"filter", kFilterHelp, true, true},
                             {"info", kInfoHelp, false, true}};

// Matches the whole name, case included. The pointer is into the static table, so it stays valid
// for the whole run; null means an unknown command, which run reports as a usage error.
const Command* find_command(const std::string& name) {
  for (const Command& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

void print_help(const Command& c) {
  std::fputs(with_names(c.help).c_str(), stdout);
  if (c.picture_options) std::fputs(with_names(kPictureOptionsHelp).c_str(), stdout);
  if (c.reads) std::fputs(kMemoryLimitHelp, stdout);
}

// "kelvoimg VERSION", then each codec library and its version, a line each.
void print_version() {
  std::fputs("kelvoimg " KELVOIMG_VERSION "\n", stdout);
  for (const engine::CodecVersion& c : engine::codec_versions()) {
    std::printf("%s %s\n", c.library.c_str(), c.version.c_str());
  }
}

struct UsageError {
  std::string message;
  // Empty while no known command has been read; usage_error then points to the general help
  // instead of a command's own.
  std::string command;
};

// Returns the exit code so that a caller can report and leave in one statement. For example,
// {"missing IN", "deriv"} prints "kelvoimg: missing IN (see 'kelvoimg deriv --help')" and gives 2.
int usage_error(const UsageError& e) {
  const std::string help = e.command.empty() ? "kelvoimg --help" : "kelvoimg " + e.command + " --help";
  write_all(2, "kelvoimg: " + e.message + " (see '" + help + "')\n");
  return kExitUsage;
}

// Accepts a string only if all of it is one decimal number that fits an int. strtoll also allows
// leading blanks and a sign, so "+7" and "-3" pass. *out is left alone on failure.
bool parse_int(const std::string& s, int* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look too large.
  errno = 0;
  // Read wider than int so that the range can be checked before the cast: 3000000000 arrives
  // intact here and is then refused as above INT_MAX.
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // A non-zero *end covers both trailing text ("12x") and no number at all ("abc", where end stays
  // at the start).
  if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// A count of bytes: digits, then K, M, G or T (any case) for 1024 to the
// power 1 to 4. At least 1; false when it does not fit 64 bits.
bool parse_bytes(const std::string& s, uint64_t* out) {
  // Counting the digits by hand keeps out the signs and blanks that strtoull would accept; it
  // would turn "-1" into a huge count.
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the strtoull below
  // cannot overflow. After the digits there is room for one unit letter and no more: "64MB" is
  // refused.
  if (digits == 0 || digits > 19 || s.size() > digits + 1) return false;
  uint64_t v = std::strtoull(s.substr(0, digits).c_str(), nullptr, 10);
  if (s.size() > digits) {
    static const char kUnits[] = "kmgt";
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // plain char can hold.
    const char* unit = std::strchr(kUnits, std::tolower(static_cast<unsigned char>(s[digits])));
    // strchr also finds the string's closing zero, so a match on that character has to be ruled
    // out separately.
    if (!unit || !*unit) return false;
    // Multiplies once for each unit up to and including the one found. "2M" passes k and m: 2 *
    // 1024 * 1024 = 2097152.
    for (const char* u = kUnits; u <= unit; ++u) {
      // Tested before multiplying, since unsigned overflow would wrap silently. 16777216T is 2^64
      // and fails here on its fourth step, while 16777215T still fits.
      if (v > UINT64_MAX / 1024) return false;
      v *= 1024;
    }
  }
  // Zero is kept out because a memory_limit of 0 means that the option was not given.
  if (v < 1) return false;
  *out = v;
  return true;
}

// "X,Y" into two ints; with allow_one, a single number sets both.
bool parse_pair(const std::string& s, bool allow_one, int* x, int* y) {
  // Splits at the first comma. In "1,2,3" the second part is "2,3", which parse_int refuses, so
  // extra numbers are an error.
  const size_t comma = s.find(',');
  if (comma == std::string::npos) return allow_one && parse_int(s, x) && parse_int(s, y);
  // *x may already be set when the second number turns out bad, so a caller must not use either
  // value after false.
  return parse_int(s.substr(0, comma), x) && parse_int(s.substr(comma + 1), y);
}

// What one command's line holds.
struct CommandLine {
  std::vector<std::string> positionals;
  bool help = false;
  std::string out_dir;
  bool has_out_dir = false;
  int jobs = 0;
  int threads = -1;  // 0: every core; -1: not given (every core, shared in a batch)
  Operation op;
  FileOptions files;  // the write format kNone: by OUT's name
};

// Whether the tool writes files of format.
bool is_written(engine::Format format) {
  const engine::FormatEntry* f = engine::format_entry(format);
  return f && f->open_writer;
}

// The output options, where deriv and filter take them.
struct ValueOption {
  const char* name;
  // Both ends are included.
  int low, high;  // an integer's range; 0, 0: any text
};
// One table serves to recognise these options and to check their ranges.
const ValueOption kOutputOptions[] = {
    {"--format", 0, 0}, {"--quality", 1, 100}, {"--compression", 0, 9}};

bool parse_output_option(const std::string& name, const std::string& value,
                         engine::WriteOptions* write) {
  if (name == "--format") {
    write->format = engine::parse_format(value);
    return is_written(write->format);
  }
  for (const ValueOption& o : kOutputOptions) {
    if (name != o.name) continue;
    int v = 0;
    if (!parse_int(value, &v) || v < o.low || v > o.high) return false;
    (name == "--quality" ? write->quality : write->compression) = v;
    return true;
  }
  return false;
}

// Asked by both takes_value and set_value, so a new row in kOutputOptions is accepted at once.
// parse_output_option, however, stores every integer option but --quality as the compression, so
// another integer option needs its own case there.
bool is_output_option(const std::string& name) {
  for (const ValueOption& o : kOutputOptions) {
    if (name == o.name) return true;
  }
  return false;
};

// One option as written: its name and, after "=" (long options) or glued
// on (-jN, -oDIR), its value.
struct OptionWord {
  std::string name;
  std::string value;
  bool has_value = false;
};

// Expects at least two characters and not a bare "--"; parse_command_line deals with those words
// first. It does not check whether the option exists.
OptionWord split_option(const std::string& a) {
  OptionWord w{a, "", false};
  if (a.compare(0, 2, "--") == 0) {
    const size_t eq = a.find('=');
    // Only the first "=" splits, so a value may contain more of them. "--step=" gives an empty
    // value with has_value set, and so does not swallow the next argument.
    if (eq != std::string::npos) w = {a.substr(0, eq), a.substr(eq + 1), true};
  } else if (a.size() > 2) {
    // Short options are one letter, so they cannot be bundled: "-vh" becomes "-v" with the value
    // "h", which is then refused because -v takes none.
    w = {a.substr(0, 2), a.substr(2), true};
  }
  return w;
}

// Options without a value.
bool is_flag(const std::string& command, const std::string& name) {
  return name == "-h" || name == "--help" || name == "-v" || name == "--verbose" ||
         ((command == "deriv" || command == "filter") &&
          (name == "--lossless" || name == "--strip" || name == "--auto-orient"));
}

void set_flag(const std::string& name, CommandLine* cl) {
  if (name == "-h" || name == "--help") {
    cl->help = true;
  } else if (name == "--lossless") {
    cl->files.write.lossless = true;
  } else if (name == "--strip") {
    cl->files.strip = true;
  } else if (name == "--auto-orient") {
    cl->files.auto_orient = true;
  } else {
    set_verbose(true);
  }
}

bool takes_value(const std::string& command, const std::string& name) {
  const bool deriv = command == "deriv";
  const bool batch = deriv || command == "filter";
  return (batch && (name == "-o" || name == "-j" || name == "--threads" || name == "--alpha" ||
                    name == "--page" || is_output_option(name))) ||
         ((batch || command == "info") && name == "--memory-limit") ||
         (deriv && (name == "--step" || name == "--scale" || name == "--from" || name == "--to"));
}

// False when value is no value for the option name.
bool set_value(const std::string& name, const std::string& value, CommandLine* cl) {
  Operation& op = cl->op;
  if (name == "-o") {
    cl->out_dir = value;
    cl->has_out_dir = true;
    return !value.empty();
  }
  if (name == "-j") return parse_int(value, &cl->jobs) && cl->jobs >= 1;
  if (name == "--threads") return parse_int(value, &cl->threads) && cl->threads >= 0;
  if (name == "--memory-limit") return parse_bytes(value, &cl->files.read.memory_limit);
  PictureChoice& choice = cl->files.choice;
  if (name == "--alpha") {
    choice.alpha = value == "filter" ? engine::Alpha::kFilter : engine::Alpha::kCopy;
    return value == "filter" || value == "copy";
  }
  if (name == "--page") return parse_int(value, &choice.page) && choice.page >= 0;
  if (is_output_option(name)) return parse_output_option(name, value, &cl->files.write);
  if (name == "--step") {
    return parse_pair(value, true, &op.step_x, &op.step_y) && op.step_x >= 1 && op.step_y >= 1;
  }
  if (name == "--scale") {
    char* end = nullptr;
    op.scale = std::strtof(value.c_str(), &end);
    return !value.empty() && *end == '\0';
  }
  const bool from = name == "--from";
  (from ? op.has_from : op.has_to) = true;
  syspoint& p = from ? op.from : op.to;
  return parse_pair(value, false, &p.x, &p.y);
}

// Options may stand before, between or after the positional arguments;
// "--" ends them. Values follow as the next argument or after "=" (long
// options) or directly (-jN, -oDIR).
bool parse_command_line(const std::string& command, const std::vector<std::string>& args,
                        CommandLine* cl, UsageError* error) {
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" has one character and so counts as a positional, which lets it name standard
    // input or output.
    if (options_end || a.size() < 2 || a[0] != '-') {
      cl->positionals.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    OptionWord w = split_option(a);
    if (is_flag(command, w.name)) {
      // Catches forms such as "--strip=yes" instead of ignoring the value.
      if (w.has_value) {
        *error = {"option '" + w.name + "' takes no value", command};
        return false;
      }
      set_flag(w.name, cl);
      continue;
    }
    if (!takes_value(command, w.name)) {
      *error = {"unknown option '" + a + "'", command};
      return false;
    }
    if (!w.has_value) {
      if (i + 1 >= args.size()) {
        *error = {"option '" + w.name + "' needs a value", command};
        return false;
      }
      // Takes the next word whatever it looks like, so "--from -3,0" works although the value
      // starts with a dash. Advancing i keeps the word from being read again as an option.
      w.value = args[++i];
    }
    // Values are stored as they are met, so when an option is repeated the last one wins.
    if (!set_value(w.name, w.value, cl)) {
      *error = {"bad value '" + w.value + "' for option '" + w.name + "'", command};
      return false;
    }
  }
  return true;
}

int run_operation(const std::string& command, CommandLine& cl) {
  std::vector<std::string>& pos = cl.positionals;
  const std::string what = command == "deriv" ? "KIND" : "NAME";
  if (pos.empty()) return usage_error({"missing " + what, command});
  const std::string& name = pos[0];
  bool found = false;
  if (command == "deriv") {
    cl.op.is_deriv = true;
    for (const DerivKindName& k : kDerivKinds) {
      if (name == k.name) {
        cl.op.kind = k.kind;
        found = true;
      }
    }
    if (!found) return usage_error({"unknown derivative kind '" + name + "'", command});
  } else {
    for (const FilterName& f : kFilters) {
      if (name == f.name) {
        cl.op.filter = f.filter;
        found = true;
      }
    }
    if (!found) return usage_error({"unknown filter '" + name + "'", command});
  }
  std::vector<std::string> files(pos.begin() + 1, pos.end());
  if (cl.has_out_dir) {
    if (files.empty()) return usage_error({"missing IN", command});
    if (cl.out_dir == "-") {
      return usage_error({"a batch writes files: -o DIR cannot be '-'", command});
    }
    // Standard input holds one picture and is read once: it is no input of
    // a batch, whose outputs are named after their inputs.
    for (const std::string& in : files) {
      if (in == "-") return usage_error({"a batch reads files: IN cannot be '-'", command});
    }
    return run_batch(cl.op, files, cl.out_dir, cl.jobs ? cl.jobs : engine::available_cores(),
                     cl.threads, cl.files);
  }
  if (files.size() < 2) return usage_error({files.empty() ? "missing IN and OUT" : "missing OUT", command});
  if (files.size() > 2) {
    return usage_error({"too many files: IN OUT, or several IN with -o DIR", command});
  }
  FileOptions options = cl.files;
  engine::WriteOptions& write = options.write;
  if (write.format == engine::Format::kNone) {
    if (files[1] == "-") return usage_error({"output '-' needs --format FMT", command});
    write.format = engine::format_from_name(files[1]);
    if (!is_written(write.format)) {
      return usage_error({"output '" + files[1] + "' must end in " +
                              engine::written_extensions(", ", " or ") +
                              ", or --format must name its format",
                          command});
    }
  }
  return process_file(cl.op, files[0], files[1], std::max(0, cl.threads), options) ? kExitOk
                                                                                    : kExitFailed;
}

// Opens /dev/null on each of descriptors 0 to 2 that the caller left
// closed. Otherwise the next file the tool opens would take that number and
// be written as standard output or error: the capture of the library's
// reports, for one, would be replaced by the redirection around each call.
void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // open gives the lowest free number: fd, as those below it are open.
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", fd ? O_WRONLY : O_RDONLY);
  }
}

int run(int argc, char** argv) {
  open_missing_standard_streams();
  // A file size limit makes a write fail (EFBIG) rather than end the
  // process, so that the temporary output is removed and the reason given.
  signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Options before the command: -v, --help and --version.
  size_t i = 0;
  bool help = false;
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    if (args[i] == "-v" || args[i] == "--verbose") {
      set_verbose(true);
    } else if (args[i] == "-h" || args[i] == "--help") {
      help = true;
    } else if (args[i] == "-V" || args[i] == "--version") {
      print_version();
      return kExitOk;
    } else {
      return usage_error({"unknown option '" + args[i] + "'", ""});
    }
  }
  if (i == args.size()) {
    if (help) {
      std::fputs(with_names(kToolHelp).c_str(), stdout);
      return kExitOk;
    }
    return usage_error({"missing COMMAND", ""});
  }
  const std::string command = args[i];
  if (command == "help") {
    std::fputs(with_names(kToolHelp).c_str(), stdout);
    return kExitOk;
  }
  const Command* known = find_command(command);
  if (!known) return usage_error({"unknown command '" + command + "'", ""});
  CommandLine cl;
  UsageError error;
  if (!parse_command_line(command, std::vector<std::string>(args.begin() + i + 1, args.end()), &cl,
                          &error)) {
    return usage_error(error);
  }
  if (help || cl.help) {
    print_help(*known);
    return kExitOk;
  }
  if (command == "demo") {
    if (cl.positionals.size() > 1) return usage_error({"too many arguments", command});
    const std::string dir = cl.positionals.empty() ? "kelvoimg-demo" : cl.positionals[0];
    int status = kExitOk;
    return guard_memory(dir, [&] { return (status = run_demo(dir)) != kExitFailed; }) ? status
                                                                                   : kExitFailed;
  }
  if (command == "info") {
    if (cl.positionals.empty()) return usage_error({"missing IN", command});
    bool ok = true;
    for (size_t k = 0; k < cl.positionals.size(); ++k) {
      if (k) std::fputs("\n", stdout);
      ok = run_info(cl.positionals[k], cl.files.read) && ok;
    }
    return ok ? kExitOk : kExitFailed;
  }
  return run_operation(command, cl);
}

}  // namespace
}  // namespace cli
}  // namespace kelvo

int main(int argc, char** argv) {
  int status = kelvo::cli::kExitFailed;
  try {
    status = kelvo::cli::run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Where no file is at work (the command line, the help).
    kelvo::cli::write_all(2, "kelvoimg: out of memory\n");
  }
  // What the tool printed must have reached standard output (a full disk, a
  // closed pipe), or the run has failed.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    kelvo::cli::write_all(2, std::string("kelvoimg: standard output: cannot write: ") +
                                 std::strerror(errno) + "\n");
    return status == kelvo::cli::kExitOk ? kelvo::cli::kExitFailed : status;
  }
  return status;
}
