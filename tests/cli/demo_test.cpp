// `kelvoimg demo`: every file it promises, pictures that decode.
#include <sstream>

#include "cli/cli_support.h"

namespace kelvo_cli_test {
namespace {

TEST(Demo, WritesEveryFileItPromises) {
  TempDir dir;
  const Result r = run_cli({"demo", "pictures"}, dir.path());
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  std::vector<std::string> names = {"input"};
  for (const char* k : {"dx", "dy", "magsqr", "mag", "lap"}) names.push_back(std::string("deriv-") + k);
  for (const char* f : {"prewitt-v", "prewitt-h", "sobel-v", "sobel-h", "laplace3", "laplace5",
                        "gauss3", "gauss5", "highpass3", "highpass5", "sharpen3"}) {
    names.push_back(std::string("filter-") + f);
  }
  std::string want;
  for (const std::string& n : names) want += "wrote pictures/" + n + ".png\nwrote pictures/" + n + ".ppm\n";
  want += "wrote pictures/contact-sheet.png\n35 files in pictures/\n";
  EXPECT_EQ(want, r.out);
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    const Picture png = read_png(dir.file("pictures/" + n + ".png"));
    EXPECT_EQ(512, png.w);
    EXPECT_EQ(384, png.h);
    // Both files of a result show the same picture, the same way up.
    EXPECT_EQ(png, read_ppm(dir.file("pictures/" + n + ".ppm")));
  }
  const Picture sheet = read_png(dir.file("pictures/contact-sheet.png"));
  EXPECT_EQ(1592, sheet.w);
  EXPECT_EQ(704, sheet.h);
}

TEST(Demo, TheInputShowsItsLabelAtTheTop) {
  TempDir dir;
  ASSERT_EQ(0, run_cli({"demo", dir.path()}).status);
  const Picture p = read_png(dir.file("input.png"));
  ASSERT_EQ(512, p.w);
  // The dark label is drawn from row 8 on, at x 232: a dark pixel there in the
  // picture's top rows, none in the matching bottom rows.
  auto dark_in_rows = [&](int first, int last) {
    for (int y = first; y <= last; ++y) {
      for (int x = 232; x < 420; ++x) {
        const unsigned char* px = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
        if (px[0] < 40 && px[1] < 40 && px[2] < 40) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(dark_in_rows(8, 36));
  EXPECT_FALSE(dark_in_rows(p.h - 37, p.h - 9));
}

}  // namespace
}  // namespace kelvo_cli_test
