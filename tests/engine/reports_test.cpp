// The engine's capture of the library's text: a call's report as one line,
// nothing on the standard streams unless verbose, and with verbose the lines
// as the library writes them.
#include <gtest/gtest.h>
#include <kelvoimg.h>

#include <string>

#include "reports.h"
#include "support/capture.h"
#include "support/temp_file.h"

namespace {

// A path that must not exist, so that loading it fails; the expected reports below are built from
// it.
const std::string kMissing = "/nonexistent/kelvoimg-missing.ppm";

TEST(Reports, OneLineTakesOutTheMarkersAndJoinsTheLines) {
  const struct {
    // The marker goes wherever it stands, even in mid-line, and leaves no space behind:
    // "fileIerror: /a b.ppm" becomes "file/a b.ppm". A run of line ends, "\r\n" included, becomes
    // one space between texts and nothing at the end.
    const char* text;
    const char* line;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"KelvoImg::load cannot open fileIerror: /a b.ppm\n", "KelvoImg::load cannot open file/a b.ppm"},
      {"Ierror: one\r\nIerror: two\n\n\nthree", "one two three"},
      {"\n\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, kelvo::engine::one_line_report(c.text)) << c.text;
}

TEST(Reports, ACallsReportComesBackAndTheStreamsGetNothing) {
  // A header for 2 x 1 pixels needs 2 * 3 = 6 bytes of data, so this file loads.
  kelvo_test::TempFile good(std::string("P6\n2 1\n255\n") + std::string(6, '\7'));
  kelvo_test::OutputCapture cap;
  // Starts non-empty, so that the check after the successful load proves that a success clears it.
  std::string reason = "before";
  KelvoImg img;
  EXPECT_EQ(0, kelvo::engine::call_library([&] { return img.ILoad(good.path()); }, false, &reason));
  EXPECT_EQ("", reason);
  EXPECT_NE(0, kelvo::engine::call_library([&] { return img.ILoad(kMissing.c_str()); }, false,
                                           &reason));
  EXPECT_EQ("KelvoImg::load cannot open file" + kMissing, reason);
  // A failure with nothing said still has a reason.
  EXPECT_EQ(-1, kelvo::engine::call_library([] { return -1; }, false, &reason));
  EXPECT_EQ("failed", reason);
  EXPECT_EQ("", cap.out());
  EXPECT_EQ("", cap.err());
}

TEST(Reports, VerboseLetsTheLinesThroughUnchanged) {
  kelvo_test::TempFile good(std::string("P6\n2 1\n255\n") + std::string(6, '\7'));
  kelvo_test::OutputCapture cap;
  std::string reason;
  KelvoImg img;
  EXPECT_EQ(0, kelvo::engine::call_library([&] { return img.ILoad(good.path()); }, true, &reason));
  EXPECT_NE(0, kelvo::engine::call_library([&] { return img.ILoad(kMissing.c_str()); }, true,
                                           &reason));
  EXPECT_EQ("KelvoImg::load cannot open file" + kMissing, reason);
  // Only the successful load adds to standard output; a row's 6 bytes are reported with a step of
  // 8.
  EXPECT_EQ("format = 1\nwidth = 2 height = 1\nwidthStep = 8\nwidthStep = 8\n", cap.out());
  // The stream keeps the marker and the line end that the reason drops.
  EXPECT_EQ("KelvoImg::load cannot open fileIerror: " + kMissing + "\n", cap.err());
}

}  // namespace
