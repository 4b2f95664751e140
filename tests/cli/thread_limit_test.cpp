// A system that gives fewer threads than asked for: the run goes on on the
// threads it has, to the same bytes, or fails with one line; it never ends
// the process. Thread stacks are made large and the address space small, so
// that only some threads, or none, can start.
#include <string>

#include "cli_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVOIMG_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELVOIMG_SANITIZED 1
#endif
#endif

namespace kelvo_cli_test {
namespace {

TEST(ThreadLimit, FewerThreadsGiveTheSameBytesAndNoneGivesOneLine) {
#ifdef KELVOIMG_SANITIZED
  GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
  TempDir dir;
  const std::string in = dir.file("in.ppm");
  {
    std::string ppm = "P6\n512 2048\n255\n";
    for (int i = 0; i < 512 * 2048 * 3; ++i) ppm += char((i * 131) >> 5);
    write_file(in, ppm);
  }
  ASSERT_EQ(run_cli({"filter", "gauss3", in, dir.file("want.png"), "--threads", "1"}).status, 0);
  const std::string want = read_file(dir.file("want.png"));
  // 256 MiB a stack: within 600 MB the tool starts some of its threads,
  // within 200 MB none.
  for (const char* limit : {"600000", "200000"}) {
    SCOPED_TRACE(limit);
    const std::string out = dir.file("out.png"), err = dir.file("err");
    const std::string cmd = std::string("ulimit -s 262144 && ulimit -v ") + limit + " && " +
                            KELVOIMG_CLI_PATH + " filter gauss3 '" + in + "' '" + out +
                            "' --threads 8 2> '" + err + "'";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
    if (WEXITSTATUS(status) == 0) {
      EXPECT_TRUE(read_file(out) == want);
      EXPECT_EQ(read_file(err), "");
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 1);
      EXPECT_EQ(read_file(err), "kelvoimg: " + in +
                                    ": cannot start a thread: Resource temporarily unavailable\n");
      EXPECT_EQ(access(out.c_str(), F_OK), -1);
    }
    unlink(out.c_str());
  }
}

}  // namespace
}  // namespace kelvo_cli_test
