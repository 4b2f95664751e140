// Every entry of the table of formats, walked: its names and extensions
// find it, a picture its writer makes is found by its signature and read
// back by its reader, the tool's help and its refusal of unknown input name
// it, and its codec library tells a version.
#include <cctype>
#include <cstring>
#include <set>

#include "format_support.h"

namespace kelvo_format_test {
namespace {

using kelvo::engine::Format;
using kelvo::engine::FormatEntry;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A 5 x 3 picture written by entry's writer into path.
bool write_small(const FormatEntry& entry, const std::string& path, std::string* reason) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  kelvo::engine::WriteOptions options;
  options.format = entry.format;
  // RGB rows, or grey where the format holds only grey.
  options.channels = kelvo::engine::output_channels(entry.format, kelvo::engine::kRgb);
  std::unique_ptr<kelvo::engine::RowWriter> writer = kelvo::engine::open_writer(fd, options, reason);
  const Picture p = pattern(5, 3, options.channels);
  const bool ok = writer && writer->begin(5, 3, reason) &&
                  writer->write_rows(p.pixels.data(), 5 * options.channels, 3, reason) &&
                  writer->finish(reason);
  writer.reset();
  close(fd);
  return ok;
}

TEST(FormatTable, EveryEntryIsFoundReadWrittenAndNamed) {
  TempDir dir;
  const ToolRun help = run_tool({"--help"});
  const ToolRun filter_help = run_tool({"filter", "--help"});
  ASSERT_EQ(help.status, 0);
  ASSERT_EQ(filter_help.status, 0);
  // The help's lists of inputs, outputs and --format's values: each word
  // follows a space.
  const auto between = [](const std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) return std::string();
    const size_t end = text.find(to, at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at) + " ";
  };
  // Lines wrapped as the help wraps them are joined again first.
  const auto joined = [](const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\n') {
        out += text[i];
        continue;
      }
      out += ' ';
      while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
    }
    return out;
  };
  const std::string inputs = between(joined(help.out), "Inputs: ", " by content");
  const std::string outputs = between(joined(help.out), "Outputs: ", ", or --format");
  const std::string format_option =
      between(joined(filter_help.out), "output format: ", " (default");
  // Unknown input, refused with every format read named.
  write_file(dir.file("unknown"), "not a picture at all");
  const ToolRun unknown = run_tool({"info", dir.file("unknown")});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "kelvoimg: " + dir.file("unknown") + ": " + kelvo::engine::unknown_format_reason() + "\n");

  std::set<Format> formats;
  std::set<std::string> names, extensions;
  int fallbacks = 0;
  for (const FormatEntry* entry : kelvo::engine::format_table()) {
    ASSERT_NE(entry, nullptr);
    const FormatEntry& f = *entry;
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(formats.insert(f.format).second) << "one entry per format";
    EXPECT_TRUE(names.insert(f.name).second);
    EXPECT_NE(f.format, Format::kNone);
    EXPECT_EQ(kelvo::engine::format_entry(f.format), entry);
    EXPECT_EQ(kelvo::engine::parse_format(f.name), f.format);
    EXPECT_STREQ(kelvo::engine::format_name(f.format), f.name);
    ASSERT_NE(f.extensions[0], nullptr);
    EXPECT_STREQ(kelvo::engine::format_extension(f.format), f.extensions[0]);
    for (const char* const* e = f.extensions; *e; ++e) {
      EXPECT_TRUE(extensions.insert(*e).second) << *e;
      EXPECT_EQ(kelvo::engine::format_from_name(std::string("dir.x/a") + *e), f.format) << *e;
      EXPECT_EQ(kelvo::engine::format_from_name("A" + upper(*e)), f.format) << *e;
      // --format takes an extension without its dot as well as the name.
      EXPECT_EQ(kelvo::engine::parse_format(*e + 1), f.format) << *e;
      if (f.open_writer) {
        EXPECT_NE(outputs.find(std::string(" ") + *e + " "), std::string::npos) << outputs;
      }
    }
    fallbacks += f.fallback;
    if (f.open_reader) {
      EXPECT_NE(inputs.find(std::string(" ") + f.title + ","), std::string::npos) << inputs;
      EXPECT_NE(kelvo::engine::unknown_format_reason().find(f.kind ? f.kind : f.title),
                std::string::npos);
    }
    if (f.library) {
      ASSERT_NE(f.library_version, nullptr);
      const std::string version = f.library_version();
      ASSERT_FALSE(version.empty());
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(version[0]))) << version;
      EXPECT_NE(version.find('.'), std::string::npos) << version;
    }
    if (!f.open_writer) {
      ADD_FAILURE() << "a format read only needs a file of its own here";
      continue;
    }
    EXPECT_NE(format_option.find(std::string(" ") + f.name + " "), std::string::npos)
        << format_option;
    // Written, found by its first bytes alone and by open_reader, read back.
    const std::string path = dir.file(std::string("small") + f.extensions[0]);
    std::string reason;
    ASSERT_TRUE(write_small(f, path, &reason)) << reason;
    const std::string bytes = read_file(path);
    const size_t head = std::min(bytes.size(), kelvo::engine::kSignatureBytes);
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_TRUE(f.is_signature(b, head));
    EXPECT_EQ(kelvo::engine::format_of_content(b, head), f.format);
    const Decoded d = decode_file(path);
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.width, 5);
    EXPECT_EQ(d.height, 3);
    // The tool takes the name and the extension alike.
    const ToolRun by_name =
        run_tool({"filter", "gauss3", path, dir.file("out.any"), "--format", f.name});
    EXPECT_EQ(by_name.status, 0) << by_name.err;
    EXPECT_EQ(kelvo::engine::format_of_content(
                  reinterpret_cast<const unsigned char*>(read_file(dir.file("out.any")).data()),
                  head),
              f.format);
  }
  EXPECT_EQ(fallbacks, 1) << "one reader takes what no signature shows";
}

// Pictures of the given sizes and channels written by entry's writer into
// path, one after another when there are several (a writer that holds
// pictures is told of each; frames last 100 ms), without loss where the
// format can.
bool write_pictures(const FormatEntry& entry, const std::string& path, int channels,
                    const std::vector<std::pair<int, int>>& sizes, std::string* reason) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  kelvo::engine::WriteOptions options;
  options.format = entry.format;
  options.channels = channels;
  options.lossless = true;
  std::unique_ptr<kelvo::engine::RowWriter> writer = kelvo::engine::open_writer(fd, options, reason);
  bool ok = writer != nullptr;
  for (size_t i = 0; ok && i < sizes.size(); ++i) {
    const int w = sizes[i].first, h = sizes[i].second;
    if (sizes.size() > 1) {
      kelvo::engine::PictureInfo info;
      info.channels = channels;
      info.duration_ms = entry.holds & kelvo::engine::kHoldsPages ? 0 : 100;
      ok = writer->holds_pictures() && writer->set_picture(info, reason);
    }
    Picture p = pattern(w, h, channels, static_cast<unsigned>(i + 1));
    // One transparent pixel: GIF's alpha is a transparent colour or none.
    if (kelvo::engine::has_alpha(channels)) p.pixels[channels - 1] = 0;
    ok = ok && writer->begin(w, h, reason) &&
         writer->write_rows(p.pixels.data(), w * channels, h, reason) &&
         (sizes.size() == 1 || writer->end_picture(reason));
  }
  ok = ok && writer->finish(reason);
  writer.reset();
  close(fd);
  return ok;
}

// What an entry says its files hold (grey, alpha, pages, frames) its writer
// writes and its reader reads back: a new format's claims are checked here.
TEST(FormatTable, WhatEachEntryHoldsComesBack) {
  TempDir dir;
  using kelvo::engine::output_channels;
  for (const FormatEntry* entry : kelvo::engine::format_table()) {
    const FormatEntry& f = *entry;
    if (!f.open_writer || !f.open_reader) continue;
    SCOPED_TRACE(f.name);
    const std::string path = dir.file(std::string("holds") + f.extensions[0]);
    for (int channels : {kelvo::engine::kGrey, kelvo::engine::kGreyAlpha, kelvo::engine::kRgb,
                         kelvo::engine::kRgba}) {
      SCOPED_TRACE(channels);
      const int held = output_channels(f.format, channels);
      EXPECT_EQ(kelvo::engine::is_grey(held),
                (f.holds & kelvo::engine::kHoldsOnlyGrey) ||
                    (kelvo::engine::is_grey(channels) && (f.holds & kelvo::engine::kHoldsGrey)));
      EXPECT_EQ(kelvo::engine::has_alpha(held),
                kelvo::engine::has_alpha(channels) && (f.holds & kelvo::engine::kHoldsAlpha) != 0);
      std::string reason;
      ASSERT_TRUE(write_pictures(f, path, held, {{5, 3}}, &reason)) << reason;
      const Decoded d = decode_file(path);
      ASSERT_TRUE(d.ok) << d.reason;
      EXPECT_EQ(d.channels, held);
    }
    // Several pictures: pages of their own sizes, frames of one.
    const bool pages = (f.holds & kelvo::engine::kHoldsPages) != 0;
    if (!pages && !(f.holds & kelvo::engine::kHoldsFrames)) continue;
    const std::vector<std::pair<int, int>> sizes =
        pages ? std::vector<std::pair<int, int>>{{5, 3}, {4, 6}, {7, 2}}
              : std::vector<std::pair<int, int>>{{5, 3}, {5, 3}, {5, 3}};
    const int channels = output_channels(f.format, kelvo::engine::kRgb);
    std::string reason;
    ASSERT_TRUE(write_pictures(f, path, channels, sizes, &reason)) << reason;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    kelvo::engine::Failure failure;
    std::unique_ptr<kelvo::engine::FileReader> reader =
        kelvo::engine::open_reader(fd, kelvo::engine::ReadOptions(), &failure);
    ASSERT_NE(reader, nullptr) << failure.reason;
    EXPECT_NE(reader->pictures(), kelvo::engine::Pictures::kOne);
    size_t n = 0;
    do {
      ASSERT_LT(n, sizes.size());
      EXPECT_EQ(reader->width(), sizes[n].first) << n;
      EXPECT_EQ(reader->height(), sizes[n].second) << n;
      if (!pages) {
        EXPECT_EQ(reader->duration_ms(), 100) << n;
      }
      ++n;
    } while (reader->next_picture(&reason));
    EXPECT_EQ(reason, "");
    EXPECT_EQ(n, sizes.size());
    reader.reset();
    close(fd);
  }
}

// The write options each format takes, as the help tells them.
TEST(FormatTable, TheHelpTellsWhoTakesEachWriteOption) {
  const ToolRun help = run_tool({"deriv", "--help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("  --quality Q    " +
                          kelvo::engine::titles_taking(kelvo::engine::kTakesQuality) + " quality"),
            std::string::npos);
  EXPECT_NE(help.out.find("                 " +
                          kelvo::engine::titles_taking(kelvo::engine::kTakesCompression) +
                          ": zlib's level"),
            std::string::npos);
  EXPECT_NE(help.out.find("  --lossless     " +
                          kelvo::engine::titles_taking(kelvo::engine::kTakesLossless) +
                          " without loss"),
            std::string::npos);
  EXPECT_EQ(kelvo::engine::titles_taking(kelvo::engine::kTakesQuality),
            "JPEG, WebP, HEIF, AVIF and JPEG XL");
  EXPECT_EQ(kelvo::engine::titles_taking(kelvo::engine::kTakesCompression), "PNG and TIFF");
}

}  // namespace
}  // namespace kelvo_format_test

namespace kelvo_format_test {
namespace {

// What open_reader refuses carries its kind: no reader takes the input, a
// read error, the memory limit, a damaged file.
TEST(FormatTable, ARefusalOfOpenReaderHasItsKind) {
  using kelvo::engine::FailureKind;
  TempDir dir;
  write_file(dir.file("unknown"), "not a picture at all");
  write_file(dir.file("bad.png"), std::string("\x89PNG\r\n\x1a\n", 8));  // ends after its signature
  // A picture the writer makes, above a limit of 1 byte.
  const FormatEntry* png = kelvo::engine::format_entry(Format::kPng);
  ASSERT_NE(png, nullptr);
  std::string reason;
  ASSERT_TRUE(write_small(*png, dir.file("small.png"), &reason)) << reason;
  struct Case {
    std::string path;
    uint64_t limit;
    FailureKind kind;
    std::string reason;  // empty: any
  };
  const std::vector<Case> cases = {
      {dir.file("unknown"), kelvo::engine::kDefaultMemoryLimit, FailureKind::kNotThisFormat,
       kelvo::engine::unknown_format_reason()},
      {dir.path(), kelvo::engine::kDefaultMemoryLimit, FailureKind::kIo, ""},
      {dir.file("bad.png"), kelvo::engine::kDefaultMemoryLimit, FailureKind::kDamaged, ""},
      {dir.file("small.png"), 1, FailureKind::kMemoryLimit, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    kelvo::engine::Failure failure;
    EXPECT_EQ(kelvo::engine::open_reader(fd, memory_limit(c.limit), &failure), nullptr);
    close(fd);
    EXPECT_EQ(failure.kind, c.kind) << failure.reason;
    EXPECT_FALSE(failure.reason.empty());
    if (!c.reason.empty()) {
      EXPECT_EQ(failure.reason, c.reason);
    }
  }
}

}  // namespace
}  // namespace kelvo_format_test
