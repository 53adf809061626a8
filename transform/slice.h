#pragma once

// A list of names, as the file-type data and the action tables hold them.

#include <string>
#include <string_view>
#include <vector>

namespace transform {

using Slice = std::vector<std::string>;

// An exact, case-sensitive linear test; the lists are a handful of names.
bool Contains(const Slice& slice, std::string_view name);

}  // namespace transform
