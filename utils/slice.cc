/*
 * Tests for a name by exact linear search over the list.
 */
#include "utils/slice.h"

#include <algorithm>

namespace utils {

bool Contains(const Slice& slice, std::string_view name) {
  return std::find(slice.begin(), slice.end(), name) != slice.end();
}

}  // namespace utils
