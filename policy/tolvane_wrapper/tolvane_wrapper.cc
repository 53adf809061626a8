#include "policy/tolvane_wrapper/tolvane_wrapper.h"

namespace tolvane_wrapper {

// No watcher runs yet: every set file is read afresh by its reader, so there
// is nothing to start.
utils::Error Update(const std::string& /*dir*/) { return {}; }

}  // namespace tolvane_wrapper
