// The band engine gives, byte for byte, what one library call on the whole
// picture gives: every filter and derivative kind, random sizes and options,
// 1 to 8 threads, bands down to one row, in memory (rows in place, or bands
// copied in and out) and streaming.
#include <gtest/gtest.h>
#include <kelvoimg.h>

#include <climits>
#include <new>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "memory_rows.h"
#include "ordered_jobs.h"

namespace {

using kelvo::engine::MemoryRowReader;
using kelvo::engine::MemoryRowWriter;
using kelvo::engine::Operation;
using kelvo::engine::RowReader;
using kelvo::engine::RowWriter;
using kelvo::engine::RunOptions;

using Bytes = std::vector<unsigned char>;

// A picture in file order: row 0 at the top.
struct Picture {
  int w = 0;
  int h = 0;
  Bytes rows;
};

Picture random_picture(std::mt19937& rng, int w, int h) {
  Picture p{w, h, Bytes(static_cast<size_t>(w) * h * 3)};
  // Mostly smooth with some jumps, so that clamps and small values both occur.
  std::uniform_int_distribution<int> byte(0, 255), jump(0, 9);
  int v = byte(rng);
  for (unsigned char& b : p.rows) {
    v = jump(rng) == 0 ? byte(rng) : (v + byte(rng) % 7 - 3) & 0xFF;
    b = static_cast<unsigned char>(v);
  }
  return p;
}

// The whole-picture call, with the picture stored as ILoad stores a file.
Picture reference(const Operation& op, const Picture& in) {
  KelvoImg src(in.w, in.h);
  const size_t row = static_cast<size_t>(in.w) * 3;
  unsigned char* base = reinterpret_cast<unsigned char*>(&src(0, 0));
  for (int f = 0; f < in.h; ++f) {
    std::memcpy(base + (in.h - 1 - f) * row, in.rows.data() + f * row, row);
  }
  KelvoImg dst;
  if (op.is_deriv) {
    const syspoint from = op.has_from ? op.from : syspoint{0, 0};
    const syspoint to = op.has_to ? op.to : syspoint{in.w - 1, in.h - 1};
    EXPECT_EQ(0, dst.CDeriv(src, op.kind, op.step_x, op.step_y, from, to, op.scale));
  } else {
    EXPECT_EQ(0, dst.FixedFilter(src, op.filter));
  }
  Picture out{in.w, in.h, Bytes(in.rows.size())};
  const unsigned char* result = reinterpret_cast<const unsigned char*>(&dst(0, 0));
  for (int f = 0; f < in.h; ++f) {
    std::memcpy(out.rows.data() + f * row, result + (in.h - 1 - f) * row, row);
  }
  return out;
}

// In-order views of the memory reader and writer, so that the streaming path
// runs. The reader can be made to fail after some rows, the writer too.
class StreamReader : public RowReader {
 public:
  StreamReader(RowReader& in, long long fail_after = -1) : in_(in), left_(fail_after) {}
  int width() const override { return in_.width(); }
  int height() const override { return in_.height(); }
  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override {
    if (left_ >= 0 && (left_ -= count) < 0) {
      *reason = "the file ends early";
      return false;
    }
    return in_.read_rows(dst, stride, count, reason);
  }

 private:
  RowReader& in_;
  long long left_;
};

class StreamWriter : public RowWriter {
 public:
  StreamWriter(RowWriter& out, long long fail_after = -1) : out_(out), left_(fail_after) {}
  bool begin(int w, int h, std::string* reason) override { return out_.begin(w, h, reason); }
  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) override {
    if (left_ >= 0 && (left_ -= count) < 0) {
      *reason = "no space left on device";
      return false;
    }
    rows_ += count;
    return out_.write_rows(src, stride, count, reason);
  }
  bool finish(std::string* reason) override {
    finished_ = true;
    return out_.finish(reason);
  }
  long long rows_ = 0;
  bool finished_ = false;

 private:
  RowWriter& out_;
  long long left_;
};

// Random-access views of the memory reader and writer that keep their rows
// to themselves, so that the bands are copied in and out.
class CopyingReader : public kelvo::engine::RandomAccessRowReader {
 public:
  explicit CopyingReader(RowReader& in) : in_(in) {}
  int width() const override { return in_.width(); }
  int height() const override { return in_.height(); }
  bool read_rows_at(int first, unsigned char* dst, std::ptrdiff_t stride, int count,
                    std::string* reason) override {
    return in_.read_rows_at(first, dst, stride, count, reason);
  }

 private:
  RowReader& in_;
};

class CopyingWriter : public kelvo::engine::RandomAccessRowWriter {
 public:
  explicit CopyingWriter(RowWriter& out) : out_(out) {}
  bool begin(int w, int h, std::string* reason) override { return out_.begin(w, h, reason); }
  bool write_rows_at(int first, const unsigned char* src, std::ptrdiff_t stride, int count,
                     std::string* reason) override {
    return out_.write_rows_at(first, src, stride, count, reason);
  }

 private:
  RowWriter& out_;
};

// kInPlace: the engine computes from the rows where they lie, here a source
// with rows 5 bytes longer than the picture's and a result stored bottom up.
enum class Path { kInPlace, kCopied, kStream };
const Path kAllPaths[] = {Path::kInPlace, Path::kCopied, Path::kStream};

Picture run_engine(const Operation& op, const Picture& in, const RunOptions& options, Path path) {
  Picture out{in.w, in.h, Bytes(in.rows.size(), 0xA5)};
  const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(in.w) * 3;
  MemoryRowReader reader(in.rows.data(), row, in.w, in.h);
  MemoryRowWriter writer(out.rows.data(), row, in.w, in.h);
  StreamReader stream_reader(reader);
  StreamWriter stream_writer(writer);
  CopyingReader copying_reader(reader);
  CopyingWriter copying_writer(writer);
  const std::ptrdiff_t padded = row + 5;
  Bytes padded_in(static_cast<size_t>(padded) * in.h, 0x5A);
  for (int f = 0; f < in.h; ++f) {
    std::memcpy(padded_in.data() + f * padded, in.rows.data() + f * row, row);
  }
  Bytes bottom_up(out.rows.size(), 0xA5);
  MemoryRowReader padded_reader(padded_in.data(), padded, in.w, in.h);
  MemoryRowWriter bottom_up_writer(bottom_up.data() + (in.h - 1) * row, -row, in.w, in.h);
  RowReader* r = &padded_reader;
  RowWriter* w = &bottom_up_writer;
  if (path == Path::kCopied) r = &copying_reader, w = &copying_writer;
  if (path == Path::kStream) r = &stream_reader, w = &stream_writer;
  std::string reason;
  EXPECT_TRUE(kelvo::engine::run(op, *r, *w, options, &reason)) << reason;
  if (path == Path::kInPlace) {
    for (int f = 0; f < in.h; ++f) {
      std::memcpy(out.rows.data() + f * row, bottom_up.data() + (in.h - 1 - f) * row, row);
    }
  }
  return out;
}

const IplFilter kAllFilters[] = {
    iplPrewittVert3x3, iplPrewittHorz3x3, iplSobelVert3x3, iplSobelHorz3x3,
    iplLaplace3x3,     iplLaplace5x5,     iplGauss3x3,     iplGauss5x5,
    iplHighPass3x3,    iplHighPass5x5,    iplSharpen3x3};
const KelvoImgDeriv kAllKinds[] = {DerivDx, DerivDy, DerivMagSqr, DerivMag, DerivLap};

std::string describe(const Operation& op, const Picture& p, const RunOptions& o, Path path) {
  std::string s = std::to_string(p.w) + "x" + std::to_string(p.h) + " threads " +
                  std::to_string(o.threads) + " band " + std::to_string(o.band_rows) +
                  (path == Path::kInPlace  ? " in place "
                   : path == Path::kCopied ? " copied "
                                           : " stream ");
  if (!op.is_deriv) return s + "filter " + std::to_string(op.filter);
  s += "kind " + std::to_string(op.kind) + " step " + std::to_string(op.step_x) + "," +
       std::to_string(op.step_y) + " scale " + std::to_string(op.scale);
  if (op.has_from) s += " from " + std::to_string(op.from.x) + "," + std::to_string(op.from.y);
  if (op.has_to) s += " to " + std::to_string(op.to.x) + "," + std::to_string(op.to.y);
  return s;
}

// A corner coordinate: inside the picture, just outside, or far outside.
int random_coordinate(std::mt19937& rng, int size) {
  switch (rng() % 6) {
    case 0: return INT_MIN;
    case 1: return INT_MAX;
    case 2: return -1 - static_cast<int>(rng() % 4);
    case 3: return size + static_cast<int>(rng() % 3);
    default: return static_cast<int>(rng() % static_cast<unsigned>(size + 1));
  }
}

Operation random_operation(std::mt19937& rng, int w, int h) {
  Operation op;
  op.is_deriv = rng() % 2 == 0;
  if (!op.is_deriv) {
    op.filter = kAllFilters[rng() % 11];
    return op;
  }
  static const float kScales[] = {1.0f, 0.0f, -1.0f, 0.5f, 2.75f, -3.3f, 0.1f, 40.0f};
  op.kind = kAllKinds[rng() % 5];
  op.step_x = 1 + static_cast<int>(rng() % 5);
  op.step_y = 1 + static_cast<int>(rng() % 5);
  if (rng() % 8 == 0) op.step_y = INT_MAX;
  op.scale = kScales[rng() % 8];
  op.has_from = rng() % 3 != 0;
  op.has_to = rng() % 3 != 0;
  op.from = {random_coordinate(rng, w), random_coordinate(rng, h)};
  op.to = {random_coordinate(rng, w), random_coordinate(rng, h)};
  return op;
}

void check(const Operation& op, const Picture& in, const RunOptions& options, Path path) {
  const Picture want = reference(op, in);
  const Picture got = run_engine(op, in, options, path);
  ASSERT_EQ(want.rows, got.rows) << describe(op, in, options, path);
}

TEST(EngineDifferential, EveryFilterAndKindOnShortBands) {
  // Bands of 1 to 5 rows over 5x5 kernels: halos taller than a band, and
  // every seam position; widths whose rows are not a multiple of 8 bytes.
  std::mt19937 rng(1);
  for (Path path : kAllPaths) {
    for (const IplFilter f : kAllFilters) {
      Operation op;
      op.filter = f;
      const Picture in = random_picture(rng, 7, 13);
      for (int band = 1; band <= 5; ++band) check(op, in, {1 + band % 3, band}, path);
    }
    for (const KelvoImgDeriv k : kAllKinds) {
      Operation op;
      op.is_deriv = true;
      op.kind = k;
      const Picture in = random_picture(rng, 9, 11);
      for (int band = 1; band <= 4; ++band) check(op, in, {band, band}, path);
    }
  }
}

TEST(EngineDifferential, RandomSizesOptionsThreadsAndBands) {
  std::mt19937 rng(7);
  static const int kWidths[] = {1, 2, 3, 5, 8, 11, 16, 21, 64};
  for (int n = 0; n < 600; ++n) {
    const int w = kWidths[rng() % 9];
    const int h = rng() % 5 == 0 ? 1 + static_cast<int>(rng() % 3) : 1 + static_cast<int>(rng() % 40);
    const Picture in = random_picture(rng, w, h);
    const Operation op = random_operation(rng, w, h);
    RunOptions options;
    options.threads = 1 + static_cast<int>(rng() % 8);
    options.band_rows = rng() % 4 == 0 ? 0 : 1 + static_cast<int>(rng() % 6);
    check(op, in, options, kAllPaths[n % 3]);
    if (HasFatalFailure()) return;
  }
}

TEST(EngineDifferential, GridRowsInHalosAndRegionsEndingInTheLastBand) {
  // Grid anchored so that its first row falls in a band's halo, steps longer
  // than a band, a region that ends in the last band's rows.
  std::mt19937 rng(3);
  const Picture in = random_picture(rng, 6, 23);
  for (int from_y = -3; from_y <= 8; ++from_y) {
    for (int step = 1; step <= 5; ++step) {
      Operation op;
      op.is_deriv = true;
      op.kind = DerivLap;
      op.step_x = 2;
      op.step_y = step;
      op.has_from = op.has_to = true;
      op.from = {0, from_y};
      op.to = {5, 20 + step % 3};
      for (int band = 1; band <= 4; ++band) {
        check(op, in, {3, band}, Path::kStream);
        check(op, in, {2, band}, Path::kCopied);
        check(op, in, {2, band}, Path::kInPlace);
      }
    }
  }
}

// A picture larger than the caches, rows not a whole number of lines: the
// whole-picture call writes Dy's and Lap's destination around them, the
// bands do not, and every byte (the border and the bytes next to the rows'
// ends among them) must agree.
TEST(EngineDifferential, PictureLargerThanTheCaches) {
  std::mt19937 rng(9);
  const Picture in = random_picture(rng, 1203, 1201);
  Operation filter;
  filter.filter = iplGauss3x3;
  Operation dy;
  dy.is_deriv = true;
  dy.kind = DerivDy;
  Operation lap = dy;
  lap.kind = DerivLap;
  for (const Operation& op : {filter, dy, lap}) {
    check(op, in, {0, 0}, Path::kInPlace);
    check(op, in, {4, 0}, Path::kCopied);
    check(op, in, {2, 0}, Path::kStream);
  }
}

TEST(EngineDifferential, DefaultBandsOnAWiderPicture) {
  std::mt19937 rng(5);
  const Picture in = random_picture(rng, 301, 97);
  Operation op;
  op.filter = iplGauss5x5;
  for (int threads : {0, 1, 4}) {
    for (Path path : kAllPaths) check(op, in, {threads, 0}, path);
  }
}

TEST(EngineChecks, RefusesBeforeAnyRowIsRead) {
  Picture in{4, 4, Bytes(48, 1)};
  MemoryRowReader reader(in.rows.data(), 12, 4, 4);
  StreamReader never(reader, 0);  // any read would fail with another reason
  Bytes out(48);
  MemoryRowWriter writer(out.data(), 12, 4, 4);
  StreamWriter stream_writer(writer);
  struct Case {
    Operation op;
    const char* reason;
  };
  Operation kind4, step0, filter99;
  kind4.is_deriv = step0.is_deriv = true;
  kind4.kind = static_cast<KelvoImgDeriv>(4);
  step0.step_x = 0;
  filter99.filter = static_cast<IplFilter>(99);
  const Case cases[] = {
      {kind4, "IDeriv: unknown type of derivative/or not yet implemented"},
      {step0, "CDeriv: stepX and stepY must be at least 1"},
      {filter99, "FixedFilter: unknown filter"},
  };
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_FALSE(kelvo::engine::run(c.op, never, stream_writer, {2, 1}, &reason));
    EXPECT_EQ(c.reason, reason);
  }
  EXPECT_EQ(0, stream_writer.rows_);
}

TEST(EngineFailures, AReadOrWriteFailureStopsTheRunWithItsReason) {
  std::mt19937 rng(9);
  const Picture in = random_picture(rng, 10, 50);
  Bytes out(in.rows.size());
  Operation op;
  for (int threads : {1, 3, 8}) {
    for (long long at : {0, 1, 17, 49}) {
      MemoryRowReader reader(in.rows.data(), 30, 10, 50);
      MemoryRowWriter writer(out.data(), 30, 10, 50);
      StreamReader failing_reader(reader, at);
      StreamWriter stream_writer(writer);
      std::string reason;
      EXPECT_FALSE(kelvo::engine::run(op, failing_reader, stream_writer, {threads, 2}, &reason));
      EXPECT_EQ("the file ends early", reason);
      EXPECT_FALSE(stream_writer.finished_);

      MemoryRowReader reader2(in.rows.data(), 30, 10, 50);
      StreamReader stream_reader(reader2);
      MemoryRowWriter writer2(out.data(), 30, 10, 50);
      StreamWriter failing_writer(writer2, at);
      EXPECT_FALSE(kelvo::engine::run(op, stream_reader, failing_writer, {threads, 2}, &reason));
      EXPECT_EQ("no space left on device", reason);
      EXPECT_FALSE(failing_writer.finished_);
    }
  }
}

TEST(EngineFailures, AnInterruptStopsTheRunBetweenBands) {
  std::mt19937 rng(11);
  const Picture in = random_picture(rng, 10, 60);
  Operation op;
  op.filter = iplGauss5x5;
  for (Path path : kAllPaths) {
    for (int threads : {1, 4}) {
      for (int after : {0, 1, 5}) {
        Bytes out(in.rows.size());
        MemoryRowReader reader(in.rows.data(), 30, 10, 60);
        MemoryRowWriter writer(out.data(), 30, 10, 60);
        StreamReader stream_reader(reader);
        StreamWriter stream_writer(writer);
        CopyingReader copying_reader(reader);
        CopyingWriter copying_writer(writer);
        RowReader& r = path == Path::kInPlace  ? static_cast<RowReader&>(reader)
                       : path == Path::kCopied ? static_cast<RowReader&>(copying_reader)
                                               : stream_reader;
        RowWriter& w = path == Path::kInPlace  ? static_cast<RowWriter&>(writer)
                       : path == Path::kCopied ? static_cast<RowWriter&>(copying_writer)
                                               : stream_writer;
        int asked = 0;
        RunOptions options{threads, 2};
        options.interrupted = [&] { return asked++ == after; };
        std::string reason;
        const bool ok = kelvo::engine::run(op, r, w, options, &reason);
        // In memory, other workers may take every band after the first
        // question, before the calling thread comes to one.
        if (!ok || path == Path::kStream || threads == 1 || after == 0) {
          EXPECT_FALSE(ok);
          EXPECT_EQ(kelvo::engine::kInterrupted, reason);
          EXPECT_EQ(after + 1, asked) << "asked once at the start and before each band";
          EXPECT_FALSE(stream_writer.finished_);
        } else {
          EXPECT_LE(asked, after);
        }
      }
      // Never interrupted: the bytes of a run without the question.
      RunOptions options{threads, 2};
      int asked = 0;
      options.interrupted = [&] { return ++asked < 0; };
      EXPECT_EQ(run_engine(op, in, {threads, 2}, path).rows,
                run_engine(op, in, options, path).rows);
      EXPECT_GE(asked, 1);
    }
  }
}

}  // namespace

namespace {

// A reader or writer (streamed or random access) whose call at some row
// throws std::bad_alloc, as a codec that could not allocate does.
class ThrowingReader : public kelvo::engine::RandomAccessRowReader {
 public:
  ThrowingReader(RowReader& in, int at, bool random) : in_(in), at_(at), random_(random) {}
  int width() const override { return in_.width(); }
  int height() const override { return in_.height(); }
  bool random_access() const override { return random_; }
  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override {
    return read_rows_at(next_, dst, stride, count, reason) && ((next_ += count), true);
  }
  bool read_rows_at(int first, unsigned char* dst, std::ptrdiff_t stride, int count,
                    std::string* reason) override {
    if (first <= at_ && at_ < first + count) throw std::bad_alloc();
    return in_.read_rows_at(first, dst, stride, count, reason);
  }

 private:
  RowReader& in_;
  int at_, next_ = 0;
  bool random_;
};

class ThrowingWriter : public kelvo::engine::RandomAccessRowWriter {
 public:
  ThrowingWriter(RowWriter& out, int at, bool random) : out_(out), at_(at), random_(random) {}
  bool random_access() const override { return random_; }
  bool begin(int w, int h, std::string* reason) override {
    if (at_ < 0) throw std::bad_alloc();
    return out_.begin(w, h, reason);
  }
  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) override {
    return write_rows_at(next_, src, stride, count, reason) && ((next_ += count), true);
  }
  bool write_rows_at(int first, const unsigned char* src, std::ptrdiff_t stride, int count,
                     std::string* reason) override {
    if (first <= at_ && at_ < first + count) throw std::bad_alloc();
    return out_.write_rows_at(first, src, stride, count, reason);
  }

 private:
  RowWriter& out_;
  int at_, next_ = 0;
  bool random_;
};

}  // namespace

// An allocation that fails in a reader or writer, on the calling thread or
// a worker, streamed or in memory, ends the run as a failure of kind out of
// memory with its one reason: nothing leaves a thread. Other failures keep
// the kind their reader or writer tells.
TEST(EngineFailures, AFailedAllocationIsAFailureOfItsKind) {
  std::mt19937 rng(13);
  const Picture in = random_picture(rng, 10, 60);
  Bytes out(in.rows.size());
  Operation op;
  for (bool random : {false, true}) {
    for (int threads : {1, 4}) {
      for (int at : {-1, 0, 29, 59}) {
        SCOPED_TRACE(std::to_string(random) + " " + std::to_string(threads) + " " +
                     std::to_string(at));
        MemoryRowReader reader(in.rows.data(), 30, 10, 60);
        MemoryRowWriter writer(out.data(), 30, 10, 60);
        ThrowingReader throwing_reader(reader, at, random);
        ThrowingWriter plain_writer(writer, 1000, random);
        kelvo::engine::Failure failure;
        if (at >= 0) {
          EXPECT_FALSE(kelvo::engine::run(op, throwing_reader, plain_writer, {threads, 2}, &failure));
          EXPECT_EQ(failure.kind, kelvo::engine::FailureKind::kOutOfMemory);
          EXPECT_EQ(failure.reason, kelvo::engine::kOutOfMemory);
        }
        ThrowingReader plain_reader(reader, 1000, random);
        ThrowingWriter throwing_writer(writer, at, random);
        failure = kelvo::engine::Failure();
        EXPECT_FALSE(kelvo::engine::run(op, plain_reader, throwing_writer, {threads, 2}, &failure));
        EXPECT_EQ(failure.kind, kelvo::engine::FailureKind::kOutOfMemory);
        EXPECT_EQ(failure.reason, kelvo::engine::kOutOfMemory);
      }
    }
  }
  // A short file: the reader's kind (damaged, by default); a full disk: the
  // writer's (I/O); a kind or step refused before anything is read.
  MemoryRowReader reader(in.rows.data(), 30, 10, 60);
  MemoryRowWriter writer(out.data(), 30, 10, 60);
  StreamReader short_reader(reader, 20);
  StreamWriter stream_writer(writer);
  kelvo::engine::Failure failure;
  EXPECT_FALSE(kelvo::engine::run(op, short_reader, stream_writer, {2, 2}, &failure));
  EXPECT_EQ(failure.kind, kelvo::engine::FailureKind::kDamaged);
  StreamReader stream_reader(reader);
  StreamWriter full_writer(writer, 20);
  EXPECT_FALSE(kelvo::engine::run(op, stream_reader, full_writer, {2, 2}, &failure));
  EXPECT_EQ(failure.kind, kelvo::engine::FailureKind::kIo);
  Operation refused;
  refused.is_deriv = true;
  refused.step_x = 0;
  EXPECT_FALSE(kelvo::engine::run(refused, reader, writer, {2, 2}, &failure));
  EXPECT_EQ(failure.kind, kelvo::engine::FailureKind::kRefused);
}

// What a piece's work throws on one of the writer's threads comes back on
// the writer's own thread, when that piece is taken back, the pieces before
// it written as encoded.
TEST(EngineFailures, AnOrderedJobThrowsWhereItIsTakenBack) {
  struct Job {
    int n = 0;
  };
  for (int threads : {1, 3}) {
    kelvo::engine::OrderedJobs<Job> jobs(threads, 4, [](Job& j, int) {
      if (j.n == 5) throw std::bad_alloc();
      j.n *= 10;
    });
    std::vector<int> taken;
    bool thrown = false;
    const auto emit = [&](Job& j) {
      taken.push_back(j.n);
      return true;
    };
    try {
      for (int i = 0; i < 8; ++i) {
        std::unique_ptr<Job> j = jobs.fresh();
        j->n = i;
        jobs.push(std::move(j), emit);
      }
      jobs.drain(emit);
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    // On the caller's thread the piece throws as it is given (the limit of
    // 4 had the first two written); on a worker, as it is taken back.
    const std::vector<int> want = threads == 1 ? std::vector<int>{0, 10}
                                               : std::vector<int>{0, 10, 20, 30, 40};
    EXPECT_EQ(taken, want);
  }
}
