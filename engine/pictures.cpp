/*
 * Steps a reader to its next picture, reading through an unread stream picture first and numbering
 * the failures met.
 */
#include "pictures.h"

#include <cstddef>
#include <vector>

namespace kelvo {
namespace engine {

std::string picture_name(int n, const std::string& page_option) {
  return "picture " + std::to_string(n) + " (" + page_option + std::to_string(n - 1) + ")";
}

bool next_picture_of(FileReader& reader, int n, bool unread, const std::string& page_option,
                     std::string* reason) {
  reason->clear();
  if (unread && reader.pictures() == Pictures::kStream) {
    // One row's buffer serves every read, since the pixels are thrown away.
    std::vector<unsigned char> row(size_t(reader.width()) * size_t(reader.channels()));
    for (int y = 0; y < reader.height(); ++y) {
      if (reader.read_rows(row.data(), 0, 1, reason)) continue;
      if (n > 1) *reason = picture_name(n, page_option) + ": " + *reason;
      return false;
    }
  }
  if (reader.next_picture(reason)) return true;
  // An empty reason means the pictures have ended, so it must stay empty.
  if (!reason->empty()) *reason = picture_name(n + 1, page_option) + ": " + *reason;
  return false;
}

}  // namespace engine
}  // namespace kelvo
