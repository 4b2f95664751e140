// What a shell command writes to its standard output, for tests that run the
// tool in pipelines and compare with other programs.
#ifndef KELVOIMG_TESTS_SUPPORT_COMMAND_OUTPUT_H
#define KELVOIMG_TESTS_SUPPORT_COMMAND_OUTPUT_H

#include <cstdio>
#include <string>

namespace kelvo_test {

// The command's standard output, whole; *status (when given) is pclose's
// result, -1 when the command could not be started.
inline std::string command_output(const std::string& command, int* status = nullptr) {
  std::string out;
  std::FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int s = pclose(p);
  if (status) *status = s;
  return out;
}

}  // namespace kelvo_test

#endif  // KELVOIMG_TESTS_SUPPORT_COMMAND_OUTPUT_H
