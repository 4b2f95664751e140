// The one rule for what storage an image may have, shared by the library and
// the tool: rows of w * 3 bytes rounded up to a multiple of 8, times h, within
// INT_MAX bytes. Internal: built into the shared library with hidden
// visibility and linked into the tool's engine, so the two can never differ.
#ifndef KELVOIMG_SRC_RULES_STORAGE_RULE_H
#define KELVOIMG_SRC_RULES_STORAGE_RULE_H

namespace kelvo {
namespace detail {

// For w, h >= 1: bytes of storage. False when w or h is below 1 or the total
// would pass INT_MAX.
bool storage_bytes(int w, int h, int* out);

// The same rule for sizes that may not fit an int (a file header's).
bool storage_fits(long long w, long long h);

// The most rows of width w that storage may have; 0 when not even one.
long long max_storage_rows(long long w);

}  // namespace detail
}  // namespace kelvo

#endif  // KELVOIMG_SRC_RULES_STORAGE_RULE_H
