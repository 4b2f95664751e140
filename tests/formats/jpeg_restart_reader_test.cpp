// JPEG files with restart markers, read on many threads: the pixels are
// djpeg's and the one-thread read's, byte for byte, for every interval
// length, sampling and height; a file whose markers are damaged gives the
// one-thread read's verdict (and pixels, where it reads).
#include "format_support.h"

#include "engine.h"
#include "memory_rows.h"
#include "upright.h"

namespace kelvo_format_test {
namespace {

// The whole picture on fd through open_reader, told to use threads, read in
// runs of 1 to 23 rows, alternately bottom up; as RGB in rgb.
Decoded decode_fd_threads(int fd, int threads) {
  Decoded d;
  std::unique_ptr<kelvo::engine::FileReader> reader =
      kelvo::engine::open_reader(fd, kelvo::engine::ReadOptions(), &d.reason);
  if (!reader) return d;
  reader->use_threads(threads);
  d.width = reader->width();
  d.height = reader->height();
  d.channels = reader->channels();
  const size_t row = size_t(d.width) * d.channels;
  d.pixels.assign(row * d.height, 0);
  int y = 0, run = 1;
  while (y < d.height) {
    const int n = std::min(run, d.height - y);
    if (run % 2) {
      if (!reader->read_rows(d.pixels.data() + y * row, std::ptrdiff_t(row), n, &d.reason)) return d;
    } else {
      if (!reader->read_rows(d.pixels.data() + (y + n - 1) * row, -std::ptrdiff_t(row), n, &d.reason)) {
        return d;
      }
      // Rows arrived top first into descending addresses: put them back.
      for (int i = 0; i < n / 2; ++i) {
        std::swap_ranges(d.pixels.begin() + (y + i) * row, d.pixels.begin() + (y + i + 1) * row,
                         d.pixels.begin() + (y + n - 1 - i) * row);
      }
    }
    y += n;
    run = run % 23 + 1;
  }
  d.facts = reader->facts();
  const size_t pixels = size_t(d.width) * d.height;
  d.rgb.resize(pixels * 3);
  for (size_t i = 0; i < pixels; ++i) {
    for (int c = 0; c < 3; ++c) d.rgb[3 * i + c] = d.pixels[i * d.channels + (d.channels == 1 ? 0 : c)];
  }
  d.ok = true;
  return d;
}

// From the file at path, or through a pipe that a thread of its own fills
// in writes of 777 bytes.
Decoded decode_threads(const std::string& path, int threads, bool through_pipe = false) {
  if (!through_pipe) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Decoded();
    Decoded d = decode_fd_threads(fd, threads);
    close(fd);
    return d;
  }
  return decode_pipe_with(path, [threads](int fd) { return decode_fd_threads(fd, threads); });
}

// The offsets of the restart markers (their 0xFF) in a JPEG file's data.
std::vector<size_t> restart_markers(const std::string& jpg) {
  std::vector<size_t> at;
  const size_t sos = jpg.find("\xFF\xDA");
  if (sos == std::string::npos) return at;
  for (size_t i = sos + 2; i + 1 < jpg.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(jpg[i + 1]);
    if (static_cast<unsigned char>(jpg[i]) == 0xFF && c >= 0xD0 && c <= 0xD7) at.push_back(i);
  }
  return at;
}

struct Made {
  const char* name;
  const char* command;  // makes OUT from the PPM IN or the PGM GREY
  int width, height;
  const char* sampling;
  int restart;  // the interval in MCUs, for info
};

TEST(JpegRestartReader, EveryThreadCountGivesDjpegsPixels) {
  const std::string py = "/usr/bin/python3 -c \"from PIL import Image; Image.open('IN').save('T', quality=";
  const std::vector<Made> cases = {
      {"4:2:0, every MCU row", "cjpeg -restart 1 IN > OUT", 203, 157, "2x2 1x1 1x1", 13},
      {"4:2:0, 2 MCU rows", "cjpeg -restart 2 IN > OUT", 203, 157, "2x2 1x1 1x1", 26},
      {"4:2:0, 7 MCU rows", "cjpeg -restart 7 IN > OUT", 203, 450, "2x2 1x1 1x1", 91},
      {"4:2:0, height a multiple of the MCU", "cjpeg -restart 1 IN > OUT", 64, 96, "2x2 1x1 1x1", 4},
      {"4:2:2", "cjpeg -sample 2x1 -restart 1 IN > OUT", 203, 157, "2x1 1x1 1x1", 13},
      {"4:2:2, 7 MCU rows", "cjpeg -sample 2x1 -restart 7 IN > OUT", 203, 157, "2x1 1x1 1x1", 91},
      {"4:4:4", "cjpeg -sample 1x1 -restart 1 IN > OUT", 203, 157, "1x1 1x1 1x1", 26},
      {"4:4:4, 2 MCU rows", "cjpeg -sample 1x1 -quality 97 -restart 2 IN > OUT", 203, 157,
       "1x1 1x1 1x1", 52},
      {"4:4:0", "cjpeg -sample 1x2 -restart 1 IN > OUT", 203, 157, "1x2 1x1 1x1", 26},
      {"grey", "cjpeg -grayscale -restart 1 IN > OUT", 203, 157, "1x1", 26},
      {"grey input, 7 MCU rows", "cjpeg -restart 7 GREY > OUT", 203, 157, "1x1", 182},
      {"one MCU wide", "cjpeg -restart 1 IN > OUT", 9, 157, "2x2 1x1 1x1", 1},
      {"intervals end inside a row", "cjpeg -restart 5b IN > OUT", 203, 157, "2x2 1x1 1x1", 5},
      {"intervals of a row and a half", "cjpeg -sample 1x1 -restart 39b IN > OUT", 203, 157,
       "1x1 1x1 1x1", 39},
      {"one interval", "cjpeg -restart 20 IN > OUT", 203, 157, "2x2 1x1 1x1", 260},
      {"progressive", "cjpeg -progressive -restart 1 IN > OUT", 203, 157, "2x2 1x1 1x1", 13},
      {"arithmetic", "cjpeg -arithmetic -restart 1 IN > OUT", 203, 157, "2x2 1x1 1x1", 13},
      {"ImageMagick, jpegtran's markers",
       "convert IN -quality 80 T.jpg && jpegtran -restart 1 T.jpg > OUT", 203, 157,
       "2x2 1x1 1x1", 13},
      {"Pillow 4:4:4, jpegtran's markers",
       "", 203, 157, "1x1 1x1 1x1", 26},
  };
  for (const Made& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_netpbm(dir.file("in.ppm"), pattern(c.width, c.height, 3, 5));
    write_netpbm(dir.file("grey.pgm"), pattern(c.width, c.height, 1, 6));
    std::string cmd = *c.command ? c.command
                                 : py + "95, subsampling=0)\" && jpegtran -restart 1 T > OUT";
    cmd = expand(cmd, {{"GREY", dir.file("grey.pgm")}, {"IN", dir.file("in.ppm")},
                       {"OUT", dir.file("x.jpg")}, {"T.jpg", dir.file("t.jpg")},
                       {"T", dir.file("t.jpg")}});
    ASSERT_EQ(sh(cmd), 0) << cmd;
    ASSERT_EQ(sh("djpeg -pnm " + dir.file("x.jpg") + " > " + dir.file("ref.pnm")), 0);
    Picture ref;
    ASSERT_TRUE(read_netpbm_rgb(dir.file("ref.pnm"), &ref));
    keep_seed(dir.file("x.jpg"));
    for (int threads : {1, 2, 3, 8, -4}) {
      SCOPED_TRACE(std::to_string(threads) + " threads (negative: through a pipe)");
      const Decoded d = decode_threads(dir.file("x.jpg"), std::abs(threads), threads < 0);
      ASSERT_TRUE(d.ok) << d.reason;
      EXPECT_EQ(d.width, c.width);
      EXPECT_EQ(d.height, c.height);
      EXPECT_EQ(first_difference(d.rgb, ref.pixels), -1);
      using Line = std::pair<std::string, std::string>;
      ASSERT_GE(d.facts.lines.size(), 3u);
      EXPECT_EQ(d.facts.lines[1], Line("sampling", c.sampling));
      EXPECT_EQ(d.facts.lines[2], Line("restart interval", std::to_string(c.restart) + " MCUs"));
    }
  }
}

// CMYK and YCCK files (ImageMagick's, with jpegtran's markers; YCCK
// subsampled by cjpeg's own settings where given) read on many threads as on
// one: libjpeg's CMYK samples multiplied out alike.
TEST(JpegRestartReader, CmykAndYcckOnManyThreadsAsOnOne) {
  TempDir dir;
  write_netpbm(dir.file("in.ppm"), pattern(301, 219, 3, 12));
  for (const char* make : {"convert IN -colorspace CMYK T && jpegtran -restart 1 T > OUT",
                           "convert IN -colorspace CMYK -sampling-factor 2x2,1x1,1x1,2x2 T && "
                           "jpegtran -restart 2 T > OUT"}) {
    SCOPED_TRACE(make);
    const std::string cmd = expand(make, {{"IN", dir.file("in.ppm")}, {"OUT", dir.file("c.jpg")},
                                          {"T", dir.file("t.jpg")}});
    ASSERT_EQ(sh(cmd), 0) << cmd;
    const Decoded one = decode_threads(dir.file("c.jpg"), 1);
    ASSERT_TRUE(one.ok) << one.reason;
    ASSERT_GE(one.facts.lines.size(), 3u);
    EXPECT_EQ(one.facts.lines[2].first, "restart interval");
    const Decoded many = decode_threads(dir.file("c.jpg"), 4);
    ASSERT_TRUE(many.ok) << many.reason;
    EXPECT_EQ(first_difference(many.rgb, one.rgb), -1);
  }
}

// Damaged files: a marker out of order, one missing, one doubled, another
// marker in the data, data cut inside an interval or at a marker. Each is
// read on many threads exactly as on one: the same verdict, and where it
// reads, the same pixels.
TEST(JpegRestartReader, DamagedMarkersGiveTheOneThreadVerdict) {
  TempDir dir;
  struct Source {
    const char* options;
    int width, height;
  };
  for (const Source& src : {Source{"-restart 1", 203, 157}, Source{"-sample 1x1 -restart 1", 203, 157},
                            Source{"-restart 2", 120, 400}, Source{"-sample 2x1 -restart 3", 90, 300}}) {
    SCOPED_TRACE(src.options);
    write_netpbm(dir.file("in.ppm"), pattern(src.width, src.height, 3, 9));
    ASSERT_EQ(sh(std::string("cjpeg ") + src.options + " " + dir.file("in.ppm") + " > " +
                 dir.file("a.jpg")),
              0);
    const std::string whole = read_file(dir.file("a.jpg"));
    const std::vector<size_t> rst = restart_markers(whole);
    ASSERT_GE(rst.size(), 5u);
    const size_t early = rst[1], middle = rst[rst.size() / 2], late = rst[rst.size() - 2];
    struct Damage {
      std::string name;
      std::string bytes;
    };
    std::vector<Damage> damaged;
    for (size_t at : {early, middle, late}) {
      const std::string where = " at " + std::to_string(at);
      std::string s = whole;
      s[at + 1] = char(0xD0 + ((s[at + 1] - 0xD0 + 3) & 7));
      damaged.push_back({"out of order" + where, s});
      s = whole;
      s[at + 1] = char(0xD0 + ((s[at + 1] - 0xD0 + 1) & 7));
      damaged.push_back({"one ahead" + where, s});
      damaged.push_back({"missing" + where, whole.substr(0, at) + whole.substr(at + 2)});
      damaged.push_back({"doubled" + where, whole.substr(0, at + 2) + whole.substr(at)});
      damaged.push_back({"a marker of another kind" + where,
                         whole.substr(0, at) + "\xFF\xC4" + whole.substr(at + 2)});
      damaged.push_back({"junk before the marker" + where,
                         whole.substr(0, at) + "junk" + whole.substr(at)});
      damaged.push_back({"cut inside an interval" + where, whole.substr(0, at - 7)});
      damaged.push_back({"cut at a marker" + where, whole.substr(0, at)});
      damaged.push_back({"cut after a marker" + where, whole.substr(0, at + 2)});
      damaged.push_back({"bytes changed" + where,
                         whole.substr(0, at - 30) + std::string(20, '\x55') + whole.substr(at - 10)});
    }
    damaged.push_back({"no end marker", whole.substr(0, whole.size() - 2)});
    damaged.push_back({"cut in the last interval", whole.substr(0, whole.size() - 40)});
    for (const Damage& dmg : damaged) {
      SCOPED_TRACE(dmg.name);
      write_file(dir.file("d.jpg"), dmg.bytes);
      const Decoded one = decode_threads(dir.file("d.jpg"), 1);
      for (int threads : {2, 5, -3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads (negative: through a pipe)");
        const Decoded many = decode_threads(dir.file("d.jpg"), std::abs(threads), threads < 0);
        EXPECT_EQ(many.ok, one.ok) << many.reason << " / " << one.reason;
        EXPECT_EQ(many.reason, one.reason);
        if (one.ok && many.ok) {
          EXPECT_EQ(first_difference(many.rgb, one.rgb), -1);
        }
      }
    }
  }
}

// Through the band engine, which tells the reader its threads: the filtered
// picture is the same on every thread count, from a file and from a pipe.
TEST(JpegRestartReader, TheEngineRunsOnTheSlicesAsOnOneThread) {
  TempDir dir;
  write_netpbm(dir.file("in.ppm"), pattern(333, 517, 3, 4));
  ASSERT_EQ(sh("cjpeg -restart 1 " + dir.file("in.ppm") + " > " + dir.file("r.jpg")), 0);
  std::vector<unsigned char> want;
  for (int threads : {1, 2, 7}) {
    for (bool through_pipe : {false, true}) {
      SCOPED_TRACE(std::to_string(threads) + (through_pipe ? " threads, pipe" : " threads"));
      int fds[2] = {-1, -1};
      std::thread feeder;
      const std::string bytes = read_file(dir.file("r.jpg"));
      if (through_pipe) {
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(pipe(fds), 0);
        feeder = std::thread([&] {
          size_t off = 0;
          while (off < bytes.size()) {
            const ssize_t n = write(fds[1], bytes.data() + off, std::min<size_t>(bytes.size() - off, 4096));
            if (n <= 0) break;
            off += size_t(n);
          }
          close(fds[1]);
        });
      } else {
        fds[0] = open(dir.file("r.jpg").c_str(), O_RDONLY | O_CLOEXEC);
      }
      std::string reason;
      std::unique_ptr<kelvo::engine::FileReader> in = kelvo::engine::open_reader(fds[0], kelvo::engine::ReadOptions(), &reason);
      ASSERT_TRUE(in) << reason;
      std::vector<unsigned char> out(size_t(333) * 517 * 3);
      kelvo::engine::MemoryRowWriter writer(out.data(), 333 * 3, 333, 517);
      kelvo::engine::Operation op;
      op.filter = iplGauss3x3;
      kelvo::engine::RunOptions options(threads, 5);
      EXPECT_TRUE(kelvo::engine::run(op, *in, writer, options, &reason)) << reason;
      in.reset();
      close(fds[0]);
      if (feeder.joinable()) feeder.join();
      if (want.empty()) want = out;
      EXPECT_EQ(first_difference(out, want), -1);
    }
  }
}

// The readers that stand between the tool's file and the engine pass the
// run's threads on to it.
TEST(JpegRestartReader, ReadersBetweenPassTheThreadsOn) {
  struct Recorder : kelvo::engine::RowReader {
    int width() const override { return 4; }
    int height() const override { return 6; }
    bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count, std::string*) override {
      for (int i = 0; i < count; ++i) std::memset(dst + i * stride, 7, 12);
      return true;
    }
    void use_threads(int threads) override { told = threads; }
    int told = 0;
  };
  for (int orientation : {1, 6}) {
    Recorder file;
    kelvo::engine::UprightReader upright(file, orientation, 1 << 20);
    std::vector<unsigned char> out(6 * 4 * 3);
    kelvo::engine::MemoryRowWriter writer(out.data(), upright.width() * 3, upright.width(),
                                          upright.height());
    kelvo::engine::Operation op;
    std::string reason;
    ASSERT_TRUE(kelvo::engine::run(op, upright, writer, kelvo::engine::RunOptions(3), &reason))
        << reason;
    EXPECT_EQ(file.told, 3) << orientation;
  }
}

// kelvoimg's own JPEG output has a restart marker at every strip boundary,
// so that its outputs, chained, decode on many threads.
TEST(JpegRestartReader, OwnOutputHasAMarkerAtEveryStrip) {
  TempDir dir;
  for (int quality : {80, 95}) {
    SCOPED_TRACE(quality);
    const Picture p = pattern(3000, 700, 3, 2);
    kelvo::engine::WriteOptions options;
    options.format = kelvo::engine::Format::kJpeg;
    options.quality = quality;
    options.threads = 4;
    const std::string out = dir.file("o.jpg");
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string reason;
    std::unique_ptr<kelvo::engine::RowWriter> w = kelvo::engine::open_writer(fd, options, &reason);
    ASSERT_TRUE(w) << reason;
    ASSERT_TRUE(w->begin(p.width, p.height, &reason)) << reason;
    ASSERT_TRUE(w->write_rows(p.pixels.data(), p.width * 3, p.height, &reason)) << reason;
    ASSERT_TRUE(w->finish(&reason)) << reason;
    w.reset();
    close(fd);
    // A strip is about 512 KiB of rows, in whole MCU rows: 3000 pixels a row,
    // 9000 bytes, 58 rows, 3 MCU rows of 16 at 4:2:0 (48 rows), 7 of 8 at 4:4:4 (56).
    const int strip_rows = quality < 90 ? 48 : 56;
    const int mcus = quality < 90 ? (3000 + 15) / 16 : 3000 / 8;
    const int strips = (700 + strip_rows - 1) / strip_rows;
    const std::string jpg = read_file(out);
    EXPECT_EQ(restart_markers(jpg).size(), size_t(strips - 1));
    const Decoded d = decode_threads(out, 4);
    ASSERT_TRUE(d.ok) << d.reason;
    ASSERT_GE(d.facts.lines.size(), 3u);
    EXPECT_EQ(d.facts.lines[2].second, std::to_string(strip_rows / (quality < 90 ? 16 : 8) * mcus) + " MCUs");
    ASSERT_EQ(sh("djpeg -pnm " + out + " > " + dir.file("ref.ppm")), 0);
    Picture ref;
    ASSERT_TRUE(read_netpbm_rgb(dir.file("ref.ppm"), &ref));
    EXPECT_EQ(first_difference(d.rgb, ref.pixels), -1);
  }
}

}  // namespace
}  // namespace kelvo_format_test
