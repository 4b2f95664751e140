// The tool on JPEGs with restart markers: `info` names the interval, and
// every thread count, from a file or a pipe, writes the raster that djpeg's
// pixels give through the same filter.
#include "format_support.h"

namespace kelvo_format_test {
namespace {

TEST(ToolRestart, InfoNamesTheIntervalAndEveryThreadCountWritesTheSame) {
  TempDir dir;
  write_netpbm(dir.file("in.ppm"), pattern(301, 419, 3, 11));
  struct Case {
    const char* options;
    const char* line;
  };
  for (const Case& c : {Case{"-restart 1", "restart interval: 19 MCUs"},
                        Case{"-sample 1x1 -restart 3", "restart interval: 114 MCUs"},
                        Case{"-grayscale -restart 2", "restart interval: 76 MCUs"},
                        Case{"", nullptr}}) {
    SCOPED_TRACE(c.options);
    const std::string jpg = dir.file("r.jpg");
    ASSERT_EQ(sh(std::string("cjpeg ") + c.options + " " + dir.file("in.ppm") + " > " + jpg), 0);
    const ToolRun info = run_tool({"info", jpg});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out.find("restart interval:") != std::string::npos, c.line != nullptr) << info.out;
    if (c.line) {
      EXPECT_NE(info.out.find(std::string("\n") + c.line + "\n"), std::string::npos) << info.out;
    }
    // djpeg's pixels through the tool's filter are what every run must give.
    ASSERT_EQ(sh("djpeg -pnm " + jpg + " > " + dir.file("ref.pnm")), 0);
    const ToolRun want = run_tool({"filter", "gauss3", dir.file("ref.pnm"), "-", "--format", "ppm"});
    ASSERT_EQ(want.status, 0) << want.err;
    for (const char* threads : {"1", "2", "5"}) {
      for (bool piped : {false, true}) {
        SCOPED_TRACE(std::string(threads) + (piped ? " threads, from a pipe" : " threads"));
        const ToolRun r = run_tool({"filter", "gauss3", "-", "-", "--format", "ppm", "--threads", threads},
                                   jpg, piped);
        EXPECT_EQ(r.status, 0) << r.err;
        // The rasters (the header's second line holds the time of writing).
        const size_t raster = size_t(301) * 419 * 3;
        ASSERT_GE(r.out.size(), raster);
        ASSERT_GE(want.out.size(), raster);
        EXPECT_TRUE(r.out.substr(r.out.size() - raster) == want.out.substr(want.out.size() - raster));
      }
    }
  }
}

}  // namespace
}  // namespace kelvo_format_test
