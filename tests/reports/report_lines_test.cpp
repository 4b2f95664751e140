// The library's text, byte for byte and in order, as one pipe sees both
// standard streams: the shipped shared library, the embedding build with no
// sink set, and the embedding build with a sink that lets everything through
// must all write what the library always wrote.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/temp_file.h"
#include "support/command_output.h"

namespace {

std::string run(const std::string& command) { return kelvo_test::command_output(command); }

std::string expected(const std::string& dir) {
  return "[load good]\n"
         "format = 1\n"
         "width = 2 height = 1\n"
         "widthStep = 8\n"
         "widthStep = 8\n"
         "[load missing]\n"
         "KelvoImg::load cannot open fileIerror: " + dir + "/missing.ppm\n"
         "[load bad]\n"
         "format = 1\n"
         "Ierror: Error in PGM/PPM Header!\n"
         "\n"
         "[write]\n"
         "cannot open file" + dir + "/no-such-folder/out.ppm\n"
         "[array]\n"
         "memory problems with newKelvoImg\n"
         "[null]\n"
         "[deriv]\n"
         "Ierror:  IDeriv: unknown type of derivative/or not yet implemented\n"
         "[filter]\n"
         "Ierror: FixedFilter: unknown filter\n"
         "[end]\n";
}

}  // namespace

TEST(ReportLines, EveryBuildWritesTheLibrarysBytesInTheLibrarysOrder) {
  const struct {
    const char* build;
    std::string command;
  } cases[] = {
      {"shared library", KELVOIMG_REPORT_LINES_SHARED},
      {"embedded, no sink", KELVOIMG_REPORT_LINES_EMBEDDED},
      {"embedded, pass-through sink", std::string(KELVOIMG_REPORT_LINES_EMBEDDED) + " {} --pass-through"},
  };
  for (const auto& c : cases) {
    kelvo_test::TempDir dir;
    std::string command = c.command;
    const size_t at = command.find(" {}");
    if (at == std::string::npos) {
      command += " '" + dir.path() + "'";
    } else {
      command.replace(at, 3, " '" + dir.path() + "'");
    }
    EXPECT_EQ(expected(dir.path()), run(command + " 2>&1")) << c.build;
  }
}
