// Why an engine call failed: a kind, which callers act on (Python's
// MemoryError, the tool's out-of-memory line), beside the reason, which
// people read. No caller tells failures apart by their text.
#ifndef KELVOIMG_ENGINE_FAILURE_H
#define KELVOIMG_ENGINE_FAILURE_H

#include <string>

namespace kelvo {
namespace engine {

enum class FailureKind {
  kNone,
  kOutOfMemory,    // an allocation failed
  kMemoryLimit,    // decoding would take more than the caller's limit
  kNotThisFormat,  // no reader takes the input
  kDamaged,        // the file breaks its format's rules, or ends early
  kIo,             // reading or writing a file failed
  kInterrupted,    // the caller stopped the run
  kRefused,        // what the call asks for is refused (an option, a size)
};

struct Failure {
  FailureKind kind = FailureKind::kNone;
  std::string reason;
  // Never throws, so that the run's threads can record a failure when memory
  // is gone: a reason that cannot be copied is left empty, and the kind
  // still tells (an empty out-of-memory reason is worded by whoever reads it).
  void set(FailureKind k, const std::string& why) noexcept {
    kind = k;
    try {
      reason = why;
    } catch (...) {
      reason.clear();
    }
  }
};

// The reason of a failed allocation, which every face words alike.
extern const char kOutOfMemory[];

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_ENGINE_FAILURE_H
