// libFuzzer target: the input as a picture file of any format, through the
// reader open_reader picks by its signature and the band engine (gauss3 in short bands)
// into a writer that checks the rows and drops them. Every outcome must be
// a picture of the announced size or a failure with a reason; nothing may
// crash, leak, print or exit. What the file says of itself is written by
// every writer and read back.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine.h"
#include "formats.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "formats_fuzzer: check failed: %s\n", what);
  std::abort();
}

// Pictures above this are read only in part: a tiny input may describe a
// huge valid picture (strips that all point at the same bytes).
constexpr uint64_t kWholeRunPixels = uint64_t{1} << 20;
// And pictures wider than this (whose rows the engine may still take) are
// only opened.
constexpr int kMaxRowsWidth = 1 << 22;
// The pictures of a file read, at most.
constexpr int kMaxPictures = 8;

class DiscardWriter : public kelvo::engine::RowWriter {
 public:
  // Rows of the reader's own channels, so that alpha takes its own plane.
  explicit DiscardWriter(int channels) : channels_(channels) {}
  int channels() const override { return channels_; }
  bool begin(int width, int height, std::string*) override {
    width_ = width;
    height_ = height;
    return true;
  }
  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string*) override {
    unsigned sum = 0;
    for (int i = 0; i < count; ++i) {
      const unsigned char* row = src + i * stride;
      for (int x = 0; x < width_ * channels_; x += 97) sum += row[x];
    }
    sink_ += sum;
    rows_ += count;
    check(rows_ <= height_, "no more rows than the picture has");
    return true;
  }
  bool finish(std::string*) override {
    check(rows_ == height_, "every row written");
    return true;
  }

 private:
  int channels_;
  int width_ = 0, height_ = 0, rows_ = 0;
  unsigned sink_ = 0;
};

// What the input said of itself, written by every writer of the table that
// keeps a profile into a small picture and read back: the profile and the
// orientation must come back unchanged from each format, XMP from those
// that keep any size of it (JPEG only what one marker holds).
void round_trip(const kelvo::engine::Metadata& m) {
  using kelvo::engine::Format;
  const bool said = !m.icc.empty() || !m.exif.empty() || !m.xmp.empty() || !m.comment.empty() ||
                    !m.iptc.empty() || m.orientation || m.resolution.known() || !m.png_gama.empty();
  if (!said) return;
  (void)m.facts();
  for (const kelvo::engine::FormatEntry* entry : kelvo::engine::format_table()) {
    // The formats that keep a profile, and GIF, which keeps only the
    // comment.
    if (!entry->open_writer || !entry->open_reader ||
        !(entry->keeps & kelvo::engine::kKeepsIcc || entry->format == Format::kGif)) {
      continue;
    }
    const Format f = entry->format;
    // x265 and aom take tens of milliseconds to open an encoder, which would
    // slow every input with metadata tenfold; the HEIF tests carry metadata
    // through those writers instead.
    if (f == Format::kHeic || f == Format::kAvif) continue;
    const int fd = memfd_create("formats-fuzz-out", MFD_CLOEXEC);
    check(fd >= 0, "memfd_create");
    kelvo::engine::WriteOptions options;
    options.format = f;
    options.metadata = m;
    std::string reason;
    std::unique_ptr<kelvo::engine::RowWriter> writer = kelvo::engine::open_writer(fd, options, &reason);
    check(writer != nullptr, "a writer for every format");
    const unsigned char rows[2 * 2 * 3] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    check(writer->begin(2, 2, &reason) && writer->write_rows(rows, 6, 2, &reason) &&
              writer->finish(&reason),
          "the picture and its metadata written");
    writer.reset();
    check(lseek(fd, 0, SEEK_SET) == 0, "rewind the output");
    std::unique_ptr<kelvo::engine::FileReader> back = kelvo::engine::open_reader(fd, kelvo::engine::ReadOptions(), &reason);
    check(back != nullptr, "what a writer wrote reads");
    const kelvo::engine::Metadata& r = back->metadata();
    // libjxl refuses some profiles other formats carry: that one is dropped.
    if (entry->keeps & kelvo::engine::kKeepsIcc) {
      check(r.icc == m.icc || (f == Format::kJxl && r.icc.empty()), "the profile comes back");
    }
    // JPEG and GIF keep a comment byte for byte, over as many markers or
    // blocks as it takes; JPEG and TIFF the IPTC record.
    if (f == Format::kJpeg || f == Format::kGif) check(r.comment == m.comment, "the comment comes back");
    if (f == Format::kJpeg) check(r.iptc == m.iptc, "IPTC comes back");
    // (TIFF may pad the record to whole values.)
    if (f == Format::kTiff) {
      check(r.iptc_record().compare(0, m.iptc_record().size(), m.iptc_record()) == 0,
            "the IPTC record comes back");
    }
    // Upright (1) may be said or left unsaid. A format that turns the
    // pixels by it instead (HEIF's irot and imir) keeps no orientation.
    if (entry->keeps & kelvo::engine::kKeepsOrientation) {
      check((r.orientation ? r.orientation : 1) == (m.orientation ? m.orientation : 1),
            "the orientation comes back");
    }
    if ((entry->keeps & kelvo::engine::kKeepsXmp) && f != Format::kJpeg) {
      check(r.xmp == m.xmp, "XMP comes back");
    }
    close(fd);
  }
}

// A picture read whole on threads threads: whether it read, why not, and a
// hash of the rows read.
struct WholeRead {
  bool ok = false;
  std::string reason;
  uint64_t hash = 1469598103934665603ull;
};

WholeRead read_whole(int fd, const kelvo::engine::ReadOptions& options, int threads) {
  WholeRead w;
  check(lseek(fd, 0, SEEK_SET) == 0, "rewind the input");
  std::unique_ptr<kelvo::engine::RowReader> reader = kelvo::engine::open_reader(fd, options, &w.reason);
  if (!reader) return w;
  if (uint64_t(reader->width()) * uint64_t(reader->height()) > kWholeRunPixels) return w;
  reader->use_threads(threads);
  const size_t row = size_t(reader->width()) * 3;
  std::vector<unsigned char> rows(row * 7);
  for (int y = 0; y < reader->height(); y += 7) {
    const int n = std::min(7, reader->height() - y);
    if (!reader->read_rows(rows.data(), std::ptrdiff_t(row), n, &w.reason)) return w;
    for (size_t i = 0; i < row * size_t(n); ++i) w.hash = (w.hash ^ rows[i]) * 1099511628211ull;
  }
  w.ok = true;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The documented memory limit, so that inputs reach it and what lies
  // just within it (scripts/fuzz gives the process room for that).
  const kelvo::engine::ReadOptions read_options;
  const int fd = memfd_create("formats-fuzz", MFD_CLOEXEC);
  check(fd >= 0, "memfd_create");
  check(size == 0 || write(fd, data, size) == static_cast<ssize_t>(size), "write the input");
  check(lseek(fd, 0, SEEK_SET) == 0, "rewind the input");
  {
    std::string reason;
    std::unique_ptr<kelvo::engine::RowReader> reader = kelvo::engine::open_reader(fd, read_options, &reason);
    if (reader) {
      auto* file = dynamic_cast<kelvo::engine::FileReader*>(reader.get());
      if (file) {
        (void)file->facts();
        round_trip(file->metadata());
      }
      // Each picture of the file (its pages, frames, a stream's pictures),
      // the alpha filtered as a plane of its own, up to a few.
      for (int picture = 0; picture < kMaxPictures; ++picture) {
        check(reader->width() > 0 && reader->height() > 0, "a picture has a size");
        check(reader->channels() >= 1 && reader->channels() <= 4, "1 to 4 channels");
        const uint64_t pixels = uint64_t(reader->width()) * uint64_t(reader->height());
        if (pixels <= kWholeRunPixels) {
          kelvo::engine::Operation op;
          kelvo::engine::RunOptions options;
          options.band_rows = 3;
          options.alpha = kelvo::engine::Alpha::kFilter;
          DiscardWriter out(reader->channels());
          if (!kelvo::engine::run(op, *reader, out, options, &reason)) {
            check(!reason.empty(), "a failure has a reason");
          }
        } else if (reader->width() <= kMaxRowsWidth) {
          // The first rows only: enough to reach the decoder's state.
          const int n = reader->height() < 2 ? reader->height() : 2;
          const size_t row = size_t(reader->width()) * static_cast<size_t>(reader->channels());
          std::vector<unsigned char> rows(row * 2);
          // A reader that cannot allocate throws std::bad_alloc, which the
          // engine and open_reader make a failure; here it is one too.
          bool read = false;
          try {
            read = reader->read_rows(rows.data(), static_cast<std::ptrdiff_t>(row), n, &reason);
          } catch (const std::bad_alloc&) {
            reason = "out of memory";
          }
          if (!read) check(!reason.empty(), "a failure has a reason");
        }
        if (!file) break;
        reason.clear();
        bool next = false;
        try {
          next = file->next_picture(&reason);
        } catch (const std::bad_alloc&) {
          reason = "out of memory";
        }
        if (!next) break;
      }
    } else {
      check(!reason.empty(), "a refusal has a reason");
    }
  }
  // A JPEG's restart intervals read in slices on threads give the verdict
  // and the pixels of the one-thread read.
  if (kelvo::engine::format_of_content(data, size) == kelvo::engine::Format::kJpeg) {
    const WholeRead one = read_whole(fd, read_options, 1);
    const WholeRead many = read_whole(fd, read_options, 3);
    // Rows before a failure may differ: a slice fails before its first row.
    check(one.ok == many.ok && one.reason == many.reason && (!one.ok || one.hash == many.hash),
          "a JPEG reads on threads as on one");
  }
  close(fd);
  return 0;
}
