#include <stdexcept>
#include <string>

#include "transform/transform.h"

namespace transform {

// Not built yet: failing sends the value through the caller's default.
std::string JsonTransformFunc::AvFileTypesTransform(const std::string&, const std::string&,
                                                    const utils::Logger&) {
  throw std::runtime_error("AvFileTypesTransform: not available");
}

}  // namespace transform
