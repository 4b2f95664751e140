// Signals that interrupt system calls, for code that must retry them.
#ifndef KELVOIMG_TESTS_SUPPORT_SIGNAL_STORM_H
#define KELVOIMG_TESTS_SUPPORT_SIGNAL_STORM_H

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kelvo_test {

// While it lives, SIGUSR1 comes to the thread that made it every 100
// microseconds, through a handler installed without SA_RESTART, as Python
// installs its own: blocked system calls of that thread fail with EINTR.
class SignalStorm {
 public:
  SignalStorm() : target_(pthread_self()) {
    struct sigaction sa = {};
    sa.sa_handler = count;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, &old_);
    caught_counter() = 0;
    sender_ = std::thread([this] {
      while (!stop_) {
        pthread_kill(target_, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  ~SignalStorm() {
    stop_ = true;
    sender_.join();
    sigaction(SIGUSR1, &old_, nullptr);
  }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  // Signals the handler took so far.
  int caught() const { return caught_counter().load(); }

 private:
  static std::atomic<int>& caught_counter() {
    static std::atomic<int> n{0};
    return n;
  }
  static void count(int) { ++caught_counter(); }

  pthread_t target_;
  struct sigaction old_;
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

}  // namespace kelvo_test

#endif  // KELVOIMG_TESTS_SUPPORT_SIGNAL_STORM_H
