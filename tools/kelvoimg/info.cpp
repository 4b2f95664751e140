// `kelvoimg info`: what a file says of itself, through the reader that every
// command reads it with, so that info and the commands give the same verdict
// for the same file. IN "-" is standard input, read once, as a stream.
#include "info.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "commands.h"
#include "formats.h"
#include "library_call.h"

namespace kelvo {
namespace cli {
namespace {

constexpr size_t kShownBytes = 16;

std::string hex_bytes(const unsigned char* bytes, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%s%02x", i ? " " : "", bytes[i]);
    s += buf;
  }
  return s;
}

// Reads the reader's current picture through; its first row into *first.
bool read_picture(engine::FileReader* reader, std::vector<unsigned char>* first,
                  std::string* reason) {
  const size_t n = static_cast<size_t>(reader->width()) * reader->channels();
  first->assign(n, 0);
  bool ok = reader->read_rows(first->data(), 0, 1, reason);
  std::vector<unsigned char> row(reader->height() > 1 ? n : 0);
  for (int y = 1; ok && y < reader->height(); ++y) ok = reader->read_rows(row.data(), 0, 1, reason);
  return ok;
}

const char* channels_name(int channels) {
  switch (channels) {
    case engine::kGrey: return "grey";
    case engine::kGreyAlpha: return "grey and alpha";
    case engine::kRgba: return "RGB and alpha";
    default: return "RGB";
  }
}

// "W x H, KIND" of the reader's current picture, and a frame's time.
std::string picture_line(const engine::FileReader* reader) {
  std::string line = std::to_string(reader->width()) + " x " + std::to_string(reader->height()) +
                     ", " + channels_name(reader->channels());
  if (reader->pictures() == engine::Pictures::kFrames) {
    line += ", " + std::to_string(reader->duration_ms()) + " ms";
  }
  return line;
}

// The reader's facts and its first row, and for a file of several
// pictures, their count and each one's size and kind. Every row of every
// picture is read, so that a damaged or cut file fails here as it does in a
// command.
bool reader_info(const std::string& path, engine::FileReader* reader) {
  std::string reason;
  std::vector<unsigned char> first, other;
  if (!read_picture(reader, &first, &reason)) {
    report_failure(path, reason);
    return false;
  }
  const engine::FileFacts facts = reader->facts();
  const int width = reader->width(), height = reader->height();
  // The pictures after the first, each read through.
  const engine::Pictures kind = reader->pictures();
  const char* word = kind == engine::Pictures::kPages    ? "page"
                     : kind == engine::Pictures::kFrames ? "frame"
                                                         : "picture";
  std::vector<std::string> pictures;
  if (kind != engine::Pictures::kOne) {
    pictures.push_back(picture_line(reader));
    while (reader->next_picture(&reason)) {
      if (!read_picture(reader, &other, &reason)) break;
      pictures.push_back(picture_line(reader));
      reason.clear();
    }
    if (!reason.empty()) {
      report_failure(path, picture_name(static_cast<int>(pictures.size()) + 1) + ": " + reason);
      return false;
    }
  }
  const std::vector<unsigned char>& shown = facts.raster.empty() ? first : facts.raster;
  std::printf("file: %s\n", path.c_str());
  std::printf("format: %s\n", facts.format.c_str());
  std::printf("size: %d x %d\n", width, height);
  bool counted = false;
  for (const auto& line : facts.lines) {
    std::printf("%s: %s\n", line.first.c_str(), line.second.c_str());
    counted = counted || line.first == std::string(word) + "s";
  }
  // A stream of one picture is a lone picture.
  if (pictures.size() > 1 || kind == engine::Pictures::kPages || kind == engine::Pictures::kFrames) {
    if (!counted) std::printf("%ss: %zu\n", word, pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
      std::printf("%s %zu: %s\n", word, i, pictures[i].c_str());
    }
  }
  std::printf("raster: %s\n",
              hex_bytes(shown.data(), shown.size() < kShownBytes ? shown.size() : kShownBytes).c_str());
  return true;
}

}  // namespace

bool run_info(const std::string& path, const engine::ReadOptions& read) {
  return guard_memory(path, [&] {
    std::string reason;
    Input input;
    if (!input.open(path, &reason)) {
      report_failure(path, reason);
      return false;
    }
    const std::unique_ptr<engine::FileReader> reader =
        engine::open_reader(input.fd(), read, &reason);
    if (!reader) {
      report_failure(path, reason);
      return false;
    }
    return reader_info(path, reader.get());
  });
}

}  // namespace cli
}  // namespace kelvo
