// The local time's text. The C library looks the time zone up under a lock of
// its own, which a child process forked while another thread held it would
// find held for ever. Builds for programs that embed the library's code (and
// run it on several threads) therefore take the lookup under a lock that is
// held across fork() and given back on both sides of it: a fork waits for a
// lookup under way, and the child can look the time up at once.
#include "core/local_time.h"

#include <cstring>

#ifdef KELVOIMG_EMBEDDED
#include <pthread.h>
#endif

namespace kelvo {
namespace detail {
namespace {

void time_text(std::time_t when, char* text) {
  tzset();
  if (!ctime_r(&when, text)) std::strcpy(text, "Thu Jan  1 00:00:00 1970\n");
}

#ifdef KELVOIMG_EMBEDDED
pthread_mutex_t g_time_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_time_fork_handlers = PTHREAD_ONCE_INIT;

void lock_time() { pthread_mutex_lock(&g_time_lock); }
void unlock_time() { pthread_mutex_unlock(&g_time_lock); }
void add_time_fork_handlers() { pthread_atfork(lock_time, unlock_time, unlock_time); }
#endif

}  // namespace

void local_time_text(std::time_t when, char* text) {
#ifdef KELVOIMG_EMBEDDED
  pthread_once(&g_time_fork_handlers, add_time_fork_handlers);
  lock_time();
  time_text(when, text);
  unlock_time();
#else
  time_text(when, text);
#endif
}

}  // namespace detail
}  // namespace kelvo
