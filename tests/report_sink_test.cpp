// The report sink of the embedding builds: a thread's library text goes to
// its own sink, whole and in order, and no other thread's does; without a
// sink the standard streams get it as ever. (Builds without the sink, such as
// the WebAssembly tests, have nothing here to test.)
#include <gtest/gtest.h>
#include <kelvoimg.h>

#ifdef KELVOIMG_EMBEDDED

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/diagnostics.h"
#include "support/capture.h"
#include "support/temp_file.h"

using kelvo::detail::ReportStream;
using kelvo::detail::ScopedReportSink;
using kelvo_test::OutputCapture;

namespace {

// Every piece with its stream, "o:" or "e:" in front.
class Recorder final : public kelvo::detail::ReportSink {
 public:
  void take(ReportStream stream, const char* text, size_t n) override {
    pieces.push_back((stream == ReportStream::kOut ? "o:" : "e:") + std::string(text, n));
  }
  std::vector<std::string> pieces;
};

const std::string kMissing = "/nonexistent/kelvoimg-missing.ppm";

}  // namespace

TEST(ReportSink, TakesEveryPieceInOrderAndTheStreamsGetNothing) {
  kelvo_test::TempFile good(std::string("P6\n2 1\n255\n") + std::string(6, '\7'));
  Recorder rec;
  OutputCapture cap;
  {
    const ScopedReportSink scope(&rec);
    KelvoImg img;
    EXPECT_EQ(0, img.ILoad(good.path()));
    EXPECT_EQ(-1, img.ILoad(kMissing.c_str()));
    EXPECT_EQ(nullptr, newKelvoImgArray(-1));
  }
  EXPECT_EQ("", cap.out());
  EXPECT_EQ("", cap.err());
  const std::vector<std::string> want = {
      "o:format = 1\n", "o:width = 2 height = 1\n", "o:widthStep = 8\n", "o:widthStep = 8\n",
      "e:KelvoImg::load cannot open file", "e:Ierror: " + kMissing + "\n",
      "o:memory problems with newKelvoImg\n"};
  EXPECT_EQ(want, rec.pieces);
}

TEST(ReportSink, LongTextArrivesWhole) {
  const std::string path = "/nonexistent/" + std::string(3000, 'x') + ".ppm";
  Recorder rec;
  {
    const ScopedReportSink scope(&rec);
    KelvoImg img;
    img.ILoad(path.c_str());
  }
  ASSERT_EQ(2u, rec.pieces.size());
  EXPECT_EQ("e:Ierror: " + path + "\n", rec.pieces[1]);
}

TEST(ReportSink, ScopesNestAndGiveTheSinkBeforeBack) {
  Recorder outer, inner;
  KelvoImg img;
  OutputCapture cap;
  {
    const ScopedReportSink a(&outer);
    img.ILoad("");
    {
      const ScopedReportSink b(&inner);
      img.IWrite("");
    }
    img.ILoad("");
  }
  img.ILoad("");  // no sink: the standard streams again
  EXPECT_EQ(4u, outer.pieces.size());
  EXPECT_EQ(std::vector<std::string>{"e:cannot open file\n"}, inner.pieces);
  EXPECT_EQ("KelvoImg::load cannot open fileIerror: \n", cap.err());
}

// Threads with and without sinks at once: each sink gets its own thread's
// reports only, and the thread without one writes on standard error.
TEST(ReportSink, EachThreadHasItsOwn) {
  constexpr int kThreads = 4, kCalls = 200;
  std::vector<Recorder> recs(kThreads);
  OutputCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &recs] {
      const ScopedReportSink scope(t == 0 ? nullptr : &recs[t]);
      const std::string path = "/nonexistent/thread-" + std::to_string(t);
      for (int i = 0; i < kCalls; ++i) {
        KelvoImg img;
        img.ILoad(path.c_str());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  cap.restore();
  std::string lone;
  for (int i = 0; i < kCalls; ++i) lone += "KelvoImg::load cannot open fileIerror: /nonexistent/thread-0\n";
  EXPECT_EQ(lone, cap.err());
  for (int t = 1; t < kThreads; ++t) {
    ASSERT_EQ(2u * kCalls, recs[t].pieces.size());
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_EQ("e:Ierror: /nonexistent/thread-" + std::to_string(t) + "\n", recs[t].pieces[2 * i + 1]);
    }
  }
}

#endif  // KELVOIMG_EMBEDDED
