// Row copies for pictures in memory: past the caches for results larger than
// them, and two copies run together so that a read from memory and a write
// to it are under way at once.
#ifndef KELVOIMG_TOOLS_ENGINE_COPY_ROWS_H
#define KELVOIMG_TOOLS_ENGINE_COPY_ROWS_H

#include <cstddef>

namespace kelvo {
namespace engine {

// memcpy with streaming (non-temporal) stores: the destination's lines are
// not read before they are overwritten, nor kept in the caches. End a run of
// them with finish_streaming.
void stream_copy(unsigned char* dst, const unsigned char* src, size_t n);

// n bytes from in_src to in_dst (ordinary stores: a band's source, read again
// soon) and n bytes from out_src to out_dst (streaming stores when stream),
// one 64-byte line of each in turn. One thread then has the reads of the one
// and the writes of the other in flight together, where one copy after the
// other waits for each alone.
void copy_two(unsigned char* in_dst, const unsigned char* in_src, unsigned char* out_dst,
              const unsigned char* out_src, size_t n, bool stream);

// Orders the streaming stores before whatever the thread does next.
void finish_streaming();

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_TOOLS_ENGINE_COPY_ROWS_H
