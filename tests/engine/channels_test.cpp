// Pictures of every channel count through the engine, in memory and
// streamed in short bands on several threads: the colour channels give the
// bytes of the RGB run (grey its one channel), alpha is copied or gives the
// bytes of the run on the alpha plane as a grey picture, and a writer of
// other channels gets the picture converted.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "memory_rows.h"

namespace {

using kelvo::engine::Alpha;
using kelvo::engine::MemoryRowReader;
using kelvo::engine::MemoryRowWriter;
using kelvo::engine::Operation;
using kelvo::engine::RowReader;
using kelvo::engine::RowWriter;
using kelvo::engine::RunOptions;
using kelvo::engine::kGrey;
using kelvo::engine::kGreyAlpha;
using kelvo::engine::kRgb;
using kelvo::engine::kRgba;

using Bytes = std::vector<unsigned char>;

// In-order views of the memory rows, so that the streaming path runs.
class InOrderReader : public RowReader {
 public:
  explicit InOrderReader(RowReader& in) : in_(in) {}
  int width() const override { return in_.width(); }
  int height() const override { return in_.height(); }
  int channels() const override { return in_.channels(); }
  bool read_rows(unsigned char* dst, std::ptrdiff_t stride, int count,
                 std::string* reason) override {
    return in_.read_rows(dst, stride, count, reason);
  }

 private:
  RowReader& in_;
};

class InOrderWriter : public RowWriter {
 public:
  explicit InOrderWriter(RowWriter& out) : out_(out) {}
  int channels() const override { return out_.channels(); }
  bool begin(int w, int h, std::string* reason) override { return out_.begin(w, h, reason); }
  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) override {
    return out_.write_rows(src, stride, count, reason);
  }
  bool finish(std::string* reason) override { return out_.finish(reason); }

 private:
  RowWriter& out_;
};

// The run of op on w x h rows of in_channels into rows of out_channels.
Bytes run(const Operation& op, const Bytes& in, int w, int h, int in_channels, int out_channels,
          Alpha alpha, bool streamed, int threads) {
  Bytes out(static_cast<size_t>(w) * h * out_channels, 0xA5);
  MemoryRowReader reader(in.data(), static_cast<std::ptrdiff_t>(w) * in_channels, w, h,
                         in_channels);
  MemoryRowWriter writer(out.data(), static_cast<std::ptrdiff_t>(w) * out_channels, w, h,
                         out_channels);
  InOrderReader in_order_reader(reader);
  InOrderWriter in_order_writer(writer);
  RunOptions options(threads, 3);
  options.alpha = alpha;
  std::string reason;
  const bool ok = streamed
                      ? kelvo::engine::run(op, in_order_reader, in_order_writer, options, &reason)
                      : kelvo::engine::run(op, reader, writer, options, &reason);
  EXPECT_TRUE(ok) << reason;
  return out;
}

// Channel c of every pixel of rows of n channels, as RGB of three equal
// channels, or (c = -1) the colour channels as RGB (grey as three equal).
Bytes plane_as_rgb(const Bytes& in, int n, int c) {
  const size_t pixels = in.size() / n;
  Bytes rgb(pixels * 3);
  for (size_t i = 0; i < pixels; ++i) {
    for (int k = 0; k < 3; ++k) {
      const int from = c >= 0 ? c : (n <= 2 ? 0 : k);
      rgb[3 * i + k] = in[i * n + from];
    }
  }
  return rgb;
}

TEST(EngineChannels, ColourAsTheRgbRunAlphaCopiedOrAsAGreyPicture) {
  std::mt19937 rng(20270104);
  std::uniform_int_distribution<int> byte(0, 255);
  const int w = 23, h = 31;
  Operation gauss5;
  gauss5.filter = iplGauss5x5;
  Operation mag;
  mag.is_deriv = true;
  mag.kind = DerivMag;
  mag.step_x = 2;
  mag.scale = 1.5f;
  for (const Operation& op : {gauss5, mag}) {
    for (int n : {kGrey, kGreyAlpha, kRgb, kRgba}) {
      Bytes in(static_cast<size_t>(w) * h * n);
      for (unsigned char& b : in) b = static_cast<unsigned char>(byte(rng));
      const Bytes colour = run(op, plane_as_rgb(in, n, -1), w, h, kRgb, kRgb, Alpha::kCopy,
                               false, 1);
      const bool alpha = n == kGreyAlpha || n == kRgba;
      const Bytes alpha_run =
          alpha ? run(op, plane_as_rgb(in, n, n - 1), w, h, kRgb, kRgb, Alpha::kCopy, false, 1)
                : Bytes();
      for (Alpha mode : {Alpha::kCopy, Alpha::kFilter}) {
        for (bool streamed : {false, true}) {
          for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "channels " << n << " filter alpha "
                                            << (mode == Alpha::kFilter) << " streamed "
                                            << streamed << " threads " << threads);
            const Bytes got = run(op, in, w, h, n, n, mode, streamed, threads);
            for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
              const unsigned char* p = got.data() + i * n;
              const unsigned char* want = colour.data() + 3 * i;
              if (n <= 2) {
                // Grey: the one channel of the RGB run, whose three are equal.
                ASSERT_EQ(want[0], want[1]);
                ASSERT_EQ(want[0], want[2]);
                ASSERT_EQ(p[0], want[0]) << i;
              } else {
                ASSERT_EQ(0, std::memcmp(p, want, 3)) << i;
              }
              if (!alpha) continue;
              const unsigned char a =
                  mode == Alpha::kFilter ? alpha_run[3 * i] : in[i * n + n - 1];
              ASSERT_EQ(p[n - 1], a) << i;
            }
          }
        }
      }
    }
  }
}

TEST(EngineChannels, AWriterOfOtherChannelsGetsThePictureConverted) {
  const int w = 4, h = 3;
  Operation op;
  op.filter = iplGauss3x3;
  // Flat pictures, which a 3 x 3 smoothing leaves as they are.
  const Bytes rgba = [] {
    Bytes b;
    for (int i = 0; i < w * h; ++i) b.insert(b.end(), {200, 100, 50, 77});
    return b;
  }();
  // RGBA to RGB drops the alpha; to grey as ppmtopgm makes it grey
  // (0.299 R + 0.587 G + 0.114 B: 124.25); to grey and alpha keeps it.
  EXPECT_EQ(run(op, rgba, w, h, kRgba, kRgb, Alpha::kCopy, true, 2),
            plane_as_rgb(rgba, kRgba, -1));
  EXPECT_EQ(run(op, rgba, w, h, kRgba, kGrey, Alpha::kCopy, false, 1), Bytes(w * h, 124));
  const Bytes ga = run(op, rgba, w, h, kRgba, kGreyAlpha, Alpha::kFilter, true, 1);
  for (int i = 0; i < w * h; ++i) {
    EXPECT_EQ(ga[2 * i], 124);
    EXPECT_EQ(ga[2 * i + 1], 77);
  }
  // Grey to RGBA: three equal channels, opaque.
  const Bytes grey(w * h, 9);
  const Bytes out = run(op, grey, w, h, kGrey, kRgba, Alpha::kFilter, false, 2);
  for (int i = 0; i < w * h; ++i) {
    EXPECT_EQ(0, std::memcmp(out.data() + 4 * i, "\x09\x09\x09\xff", 4));
  }
}

}  // namespace
