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

// The reader's facts and its first row. Every row is read, so that a damaged
// or cut file fails here as it does in a command.
bool reader_info(const std::string& path, engine::FileReader* reader) {
  std::string reason;
  std::vector<unsigned char> first(static_cast<size_t>(reader->width()) * 3), row;
  bool ok = reader->read_rows(first.data(), 0, 1, &reason);
  if (ok && reader->height() > 1) row.resize(first.size());
  for (int y = 1; ok && y < reader->height(); ++y) ok = reader->read_rows(row.data(), 0, 1, &reason);
  if (!ok) {
    report_failure(path, reason);
    return false;
  }
  const engine::FileFacts facts = reader->facts();
  const std::vector<unsigned char>& shown = facts.raster.empty() ? first : facts.raster;
  std::printf("file: %s\n", path.c_str());
  std::printf("format: %s\n", facts.format.c_str());
  std::printf("size: %d x %d\n", reader->width(), reader->height());
  for (const auto& line : facts.lines) {
    std::printf("%s: %s\n", line.first.c_str(), line.second.c_str());
  }
  std::printf("raster: %s\n",
              hex_bytes(shown.data(), shown.size() < kShownBytes ? shown.size() : kShownBytes).c_str());
  return true;
}

}  // namespace

bool run_info(const std::string& path, const engine::ReadOptions& read) {
  std::string reason;
  Input input;
  if (!input.open(path, &reason)) {
    report_failure(path, reason);
    return false;
  }
  const std::unique_ptr<engine::FileReader> reader = engine::open_reader(input.fd(), read, &reason);
  if (!reader) {
    report_failure(path, reason);
    return false;
  }
  return reader_info(path, reader.get());
}

}  // namespace cli
}  // namespace kelvo
