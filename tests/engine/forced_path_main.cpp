// The engine's tests with the library's kernels held to one instruction set:
//   kelvoimg_engine_path_tests --simd-path=sse2|avx2|avx512 [gtest flags]
// A set that the processor lacks skips every test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "ipl/simd_path.h"

namespace {

using kelvo::detail::SimdPath;

class HeldToPath : public ::testing::Environment {
 public:
  explicit HeldToPath(SimdPath path) : path_(path) {}
  void SetUp() override {
    if (!kelvo::detail::simd_path_available(path_)) GTEST_SKIP() << "not on this processor";
    kelvo::detail::force_simd_path(path_);
  }
  void TearDown() override { kelvo::detail::undo_force_simd_path(); }

 private:
  SimdPath path_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const struct {
    const char* flag;
    SimdPath path;
  } kPaths[] = {{"--simd-path=sse2", SimdPath::kSse2},
                {"--simd-path=avx2", SimdPath::kAvx2},
                {"--simd-path=avx512", SimdPath::kAvx512}};
  for (int i = 1; i < argc; ++i) {
    bool known = false;
    for (const auto& p : kPaths) {
      if (std::strcmp(argv[i], p.flag) != 0) continue;
      ::testing::AddGlobalTestEnvironment(new HeldToPath(p.path));
      known = true;
    }
    if (!known) {
      std::fprintf(stderr, "usage: %s --simd-path=sse2|avx2|avx512 [gtest flags]\n", argv[0]);
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
