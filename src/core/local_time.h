// The local time as ctime writes it, for the header that IWrite writes.
#ifndef KELVOIMG_SRC_CORE_LOCAL_TIME_H
#define KELVOIMG_SRC_CORE_LOCAL_TIME_H

#include <ctime>

namespace kelvo {
namespace detail {

// ctime's text of `when` in local time: 24 characters and a line feed, into
// text (room for 26 bytes). The time zone is looked up anew each time, as
// ctime itself would, so a zone that the host program set since is seen.
void local_time_text(std::time_t when, char* text);

}  // namespace detail
}  // namespace kelvo

#endif  // KELVOIMG_SRC_CORE_LOCAL_TIME_H
