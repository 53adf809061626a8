#pragma once

// A list of names: the tag uids of a file type, and the action names that the
// transforms' tables allow.

#include <string>
#include <string_view>
#include <vector>

namespace utils {

using Slice = std::vector<std::string>;

// An exact, case-sensitive linear test; the lists are a handful of names.
bool Contains(const Slice& slice, std::string_view name);

}  // namespace utils
